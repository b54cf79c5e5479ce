#include "app/app.h"
#include "inference/forward.h"

namespace veldrin::app {

inference::Result App::HandleInference(const Context& ctx, const inference::Call& call) {
  auto route = routeCache_.FindByModelID(call.Model);
  if (!route) {
    inference::Result r;
    r.ErrorCode = kRouteNotFoundCode;
    r.ErrorMessage = kRouteNotFoundMessage;
    return r;
  }
  const inference::Endpoint to{route->URL, route->APIKey};
  if (call.Stream) return inference::ForwardChatCompletionStream(ctx, forwardClient_, to, call);
  return inference::ForwardChatCompletion(ctx, forwardClient_, to, call);
}

}  // namespace veldrin::app
