#include "devstack/util.h"

#include <openssl/rand.h>

#include <charconv>

namespace veldrin::devstack {

Result<HostPort> ParseListen(std::string_view text) {
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return Fail("address must be HOST:PORT: " + std::string(text));
  HostPort hp;
  std::string_view host = text.substr(0, colon), port = text.substr(colon + 1);
  if (host.empty() || host == "localhost") host = "127.0.0.1";
  hp.host = std::string(host);
  auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), hp.port);
  if (ec != std::errc() || p != port.data() + port.size() || hp.port < 0 || hp.port > 65535)
    return Fail("bad port in address: " + std::string(text));
  if (!hp.host.starts_with("127.")) return Fail("only loopback addresses are allowed: " + std::string(text));
  return hp;
}

std::string RandomHex(size_t bytes) {
  std::string raw(bytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes)) != 1) std::abort();
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes * 2);
  for (unsigned char c : raw) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

OJson TimeJson(const std::optional<Time>& t) {
  if (!t) return nullptr;
  auto s = t->FormatRFC3339();
  return s ? OJson(*s) : OJson(nullptr);
}

std::string NowText() { return TimeJson(Time::Now()).get<std::string>(); }

void ReplyJson(httplib::Response& res, int status, const OJson& body) {
  res.status = status;
  res.set_content(body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), "application/json");
}

HttpRunner::HttpRunner(size_t workers) : srv_(std::make_unique<httplib::Server>()) {
  // The default pool of 8 runs out quickly (see kDefaultWorkers).
  srv_->new_task_queue = [workers] { return new httplib::ThreadPool(workers); };
  // Idle keep-alive connections hold a worker until they time out, which also delays Stop.
  srv_->set_keep_alive_timeout(2);
  // httplib's default is SO_REUSEPORT, which lets a second server bind a taken port silently;
  // a taken port must be an error (the demo relies on it to find a model server already there).
  srv_->set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  });
}

HttpRunner::~HttpRunner() { Stop(); }

Status HttpRunner::Start(const HostPort& at) {
  if (at.port == 0) {
    port_ = srv_->bind_to_any_port(at.host);
    if (port_ <= 0) return Fail("cannot listen on " + at.host);
  } else {
    if (!srv_->bind_to_port(at.host, at.port)) return Fail("cannot listen on " + at.str());
    port_ = at.port;
  }
  thread_ = std::thread([this] { srv_->listen_after_bind(); });
  return {};
}

void HttpRunner::Stop() {
  if (!thread_.joinable()) return;
  srv_->stop();
  thread_.join();
}

}  // namespace veldrin::devstack
