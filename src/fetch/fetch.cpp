#include "fetch/fetch.h"

namespace veldrin::fetch {

Reply Capped(const Context& ctx, http::Client& client, const http::Request& req, size_t maxBody) {
  Reply out;
  http::Client::StreamHandlers h;
  h.onResponse = [&](const http::Response& r) {
    out.answered = true;
    out.status = r.status;
    return true;
  };
  h.onData = [&](std::string_view piece) {
    size_t room = maxBody - out.body.size();
    if (piece.size() > room) {
      out.body.append(piece.substr(0, room));
      out.capped = true;
      return false;
    }
    out.body.append(piece);
    return true;
  };
  auto res = client.Stream(ctx, req, h);
  // Stopping at the cap ends the transfer with ErrStopped; the body read so far is the answer.
  if (!res && !(out.capped && res.error().Is(http::ErrStopped()))) out.failure = res.error();
  return out;
}

}  // namespace veldrin::fetch
