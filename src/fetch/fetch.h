#pragma once
// One request whose reply body is read whole up to a cap, telling a server that never answered
// from one whose answer broke off. Local model servers are read this way: listing their models,
// and (for the inference forwarding to adopt) whole chat answers.
#include <cstddef>
#include <optional>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "httpclient/client.h"

namespace veldrin::fetch {

struct Reply {
  bool answered = false;  // a status line arrived
  long status = 0;
  std::string body;     // at most the cap; the rest was not read
  bool capped = false;  // the body was longer than the cap
  // The transfer failed, before an answer (answered == false) or while reading it. Reaching the
  // cap is not a failure.
  std::optional<Error> failure;
};

Reply Capped(const Context& ctx, http::Client& client, const http::Request& req, size_t maxBody);

}  // namespace veldrin::fetch
