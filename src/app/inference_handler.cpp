#include "app/app.h"
#include "inference/forward.h"

namespace veldrin::app {

inference::Result App::HandleInference(const Context& ctx, const inference::Call& call) {
  auto metered = traffic_.Begin(call.Model);
  inference::Result r = forward(ctx, call, metered);
  metered.End(r.ErrorCode, r.ErrorMessage, now());
  return r;
}

inference::Result App::forward(const Context& ctx, const inference::Call& call, traffic::Meter::Request& metered) {
  auto route = routeCache_.FindByModelID(call.Model);
  if (!route) {
    inference::Result r;
    r.ErrorCode = kRouteNotFoundCode;
    r.ErrorMessage = kRouteNotFoundMessage;
    return r;
  }
  const inference::Endpoint to{route->URL, route->APIKey};
  if (!call.Stream) return inference::ForwardChatCompletion(ctx, forwardClient_, to, call);
  if (!call.OnDelta) return inference::ForwardChatCompletionStream(ctx, forwardClient_, to, call);
  // A piece counts once the relay has taken it.
  const inference::DeltaFunc counted = [&call, &metered](std::string_view piece) -> Status {
    auto st = call.OnDelta(piece);
    if (st) metered.Chunk();
    return st;
  };
  return inference::ForwardChatCompletionStream(ctx, forwardClient_, to, call, counted);
}

}  // namespace veldrin::app
