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
  if (!route) return routeNotFound();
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

bool App::StartInference(const Context& ctx, inference::Call& call, DoneFunc& done) {
  // Counted from here to the moment before the relay hears the end, so a caller that waits for
  // the answer sees the request finished.
  auto metered = std::make_shared<traffic::Meter::Request>(traffic_.Begin(call.Model));
  auto finish = [this, metered, relayDone = std::move(done)](inference::Result r) {
    metered->End(r.ErrorCode, r.ErrorMessage, now());
    relayDone(std::move(r));
  };
  auto route = routeCache_.FindByModelID(call.Model);
  if (!route) {
    finish(routeNotFound());
    return true;
  }
  if (call.Stream && call.OnDelta) {
    call.OnDelta = [onDelta = std::move(call.OnDelta), m = metered.get()](std::string_view piece) -> Status {
      auto st = onDelta(piece);
      if (st) m->Chunk();
      return st;
    };
  }
  // The route's texts are copied into the request when it starts; the endpoint only lends them.
  const inference::Endpoint to{route->URL, route->APIKey};
  inference::StartChatCompletion(ctx, forwardClient_, to, std::move(call), std::move(finish));
  return true;
}

inference::Result App::routeNotFound() {
  inference::Result r;
  r.ErrorCode = kRouteNotFoundCode;
  r.ErrorMessage = kRouteNotFoundMessage;
  return r;
}

}  // namespace veldrin::app
