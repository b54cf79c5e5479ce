#pragma once
// Checks that a model identifier is really offered by a local server. Only the model list is
// asked for: no chat request is sent and no model is loaded.
#include <string>
#include <string_view>

#include "core/context.h"

namespace veldrin::detect {

// OK with an empty message when the server lists the model, else false and a text for the user.
struct Probe {
  bool OK = false;
  std::string Message;
};

// The model identifier and the base address are trimmed; the provider id and key are used as passed.
Probe ProbeModel(const Context& ctx, std::string_view providerID, std::string_view baseURL, std::string_view apiKey,
                 std::string_view modelID);

}  // namespace veldrin::detect
