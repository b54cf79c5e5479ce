#pragma once
// Forwarding of one chat-completion call to a local model server's OpenAI-compatible endpoint.
// Every outcome is a Result: failures travel as an error code and a user-facing message.
#include <string>
#include <string_view>

#include "core/context.h"
#include "inference/types.h"

namespace veldrin::inference {

// The five route values, in the route's field order; only baseURL and apiKey are used.
Result ForwardChatCompletion(const Context& ctx, std::string_view registryID, std::string_view modelID,
                             std::string_view providerID, std::string_view baseURL, std::string_view apiKey,
                             const Call& call);

// Hands each piece to call.OnDelta as soon as it arrives; the Result has no Content.
Result ForwardChatCompletionStream(const Context& ctx, std::string_view registryID, std::string_view modelID,
                                   std::string_view providerID, std::string_view baseURL, std::string_view apiKey,
                                   const Call& call);

std::string chatCompletionsURL(std::string_view baseURL);

}  // namespace veldrin::inference
