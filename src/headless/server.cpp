#include "headless/server.h"

#include <httplib.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstdlib>

#include "assets/assets.h"
#include "core/text.h"

namespace veldrin::headless {
namespace {

bool isLoopbackName(std::string_view host) {
  return host == "127.0.0.1" || host == "localhost" || host == "::1" || host == "[::1]";
}

// The Host header without its port: "127.0.0.1:34115" -> "127.0.0.1", "[::1]:80" -> "[::1]".
std::string_view hostOnly(std::string_view h) {
  if (!h.empty() && h[0] == '[') {
    auto close = h.find(']');
    return close == std::string_view::npos ? h : h.substr(0, close + 1);
  }
  auto colon = h.find(':');
  return colon == std::string_view::npos ? h : h.substr(0, colon);
}

bool tokenMatches(std::string_view header, const std::string& token) {
  constexpr std::string_view kPrefix = "Bearer ";
  if (!text::hasPrefix(header, kPrefix)) return false;
  std::string_view got = header.substr(kPrefix.size());
  if (got.size() != token.size() || token.empty()) return false;
  return CRYPTO_memcmp(got.data(), token.data(), token.size()) == 0;
}

void sendJSON(httplib::Response& res, int status, const json::OrderedJson& body) {
  res.status = status;
  res.set_content(json::Dump(body), "application/json");
}

}  // namespace

Result<Options> ParseListen(std::string_view value) {
  Options o;
  std::string_view host, port;
  if (!value.empty() && value[0] == '[') {
    auto close = value.find("]:");
    if (close == std::string_view::npos) return Fail("--listen: expected HOST:PORT");
    host = value.substr(1, close - 1);
    port = value.substr(close + 2);
  } else {
    auto colon = value.rfind(':');
    if (colon == std::string_view::npos) return Fail("--listen: expected HOST:PORT");
    host = value.substr(0, colon);
    port = value.substr(colon + 1);
  }
  if (!isLoopbackName(host)) return Fail("--listen: only loopback addresses are allowed");
  if (port.empty() || port.size() > 5) return Fail("--listen: bad port");
  int p = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return Fail("--listen: bad port");
    p = p * 10 + (c - '0');
  }
  if (p > 65535) return Fail("--listen: bad port");
  o.host = host == "localhost" ? "127.0.0.1" : std::string(host);
  o.port = p;
  return o;
}

std::string TokenFromEnvOrRandom() {
  if (const char* t = std::getenv("VELDRIN_BRIDGE_TOKEN"); t && *t) return t;
  unsigned char buf[24];
  if (RAND_bytes(buf, sizeof buf) != 1) std::abort();  // no safe token without randomness
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : buf) {
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  return out;
}

struct Server::Impl {
  const bridge::Table& table;
  Context ctx;
  Options opts;
  httplib::Server http;
  int port = 0;

  Impl(const bridge::Table& t, Context c, Options o) : table(t), ctx(std::move(c)), opts(std::move(o)) {}

  void routes() {
    http.set_tcp_nodelay(true);
    http.set_keep_alive_timeout(2);  // bounds how long Stop waits for idle connections
    http.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      if (!isLoopbackName(hostOnly(req.get_header_value("Host")))) {
        res.status = 421;
        res.set_content("misdirected request\n", "text/plain");
        return httplib::Server::HandlerResponse::Handled;
      }
      res.set_header("Cache-Control", "no-store");
      res.set_header("X-Content-Type-Options", "nosniff");
      res.set_header("Referrer-Policy", "no-referrer");
      return httplib::Server::HandlerResponse::Unhandled;
    });
    http.Post(R"(/bridge/([A-Za-z0-9_]+))", [this](const httplib::Request& req, httplib::Response& res) {
      if (!tokenMatches(req.get_header_value("Authorization"), opts.token)) {
        sendJSON(res, 401, {{"error", "unauthorized"}});
        return;
      }
      auto reply = table.Call(ctx, req.matches[1].str(), req.body);
      switch (reply.kind) {
        case bridge::Reply::Kind::Ok:
          sendJSON(res, 200, {{"result", reply.result}});
          break;
        case bridge::Reply::Kind::Failed:
          sendJSON(res, 200, {{"error", reply.error}});
          break;
        case bridge::Reply::Kind::UnknownMethod:
          sendJSON(res, 404, {{"error", reply.error}});
          break;
        case bridge::Reply::Kind::BadArguments:
          sendJSON(res, 400, {{"error", reply.error}});
          break;
      }
    });
    http.Post(R"(/bridge/.*)", [](const httplib::Request&, httplib::Response& res) {
      sendJSON(res, 404, {{"error", "unknown method"}});
    });
    http.Get(R"(/.*)", [](const httplib::Request& req, httplib::Response& res) {
      auto a = assets::Find(req.path);
      if (!a) {
        res.status = 404;
        res.set_content("not found\n", "text/plain");
        return;
      }
      res.set_content(std::string(a->data), std::string(a->mimeType));
    });
  }
};

Server::Server(const bridge::Table& table, Context ctx, Options opts)
    : impl_(std::make_unique<Impl>(table, std::move(ctx), std::move(opts))) {
  impl_->routes();
}

Server::~Server() { Stop(); }

Status Server::Bind() {
  if (impl_->opts.port == 0) {
    int p = impl_->http.bind_to_any_port(impl_->opts.host);
    if (p < 0) return Fail("cannot listen on " + impl_->opts.host);
    impl_->port = p;
  } else {
    if (!impl_->http.bind_to_port(impl_->opts.host, impl_->opts.port))
      return Fail("cannot listen on " + impl_->opts.host + ":" + std::to_string(impl_->opts.port));
    impl_->port = impl_->opts.port;
  }
  return {};
}

int Server::Port() const { return impl_->port; }

std::string Server::URL() const {
  std::string host = impl_->opts.host == "::1" ? "[::1]" : impl_->opts.host;
  return "http://" + host + ":" + std::to_string(impl_->port) + "/#token=" + impl_->opts.token;
}

void Server::Serve() { impl_->http.listen_after_bind(); }

void Server::Stop() { impl_->http.stop(); }

}  // namespace veldrin::headless
