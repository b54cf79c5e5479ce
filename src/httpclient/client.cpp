#include "httpclient/client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "core/text.h"
#include "core/texts.h"

namespace veldrin::http {

const Error& ErrTimeout() {
  static const Error e = Error::New(texts::RequestTimedOut);
  return e;
}
const Error& ErrStopped() {
  static const Error e = Error::New(texts::TransferStopped);
  return e;
}

std::string Response::Header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (text::equalFoldASCII(k, name)) return v;
  return "";
}

std::string URLProblem(const std::string& url) {
  CURLU* u = curl_url();
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), 0);
  curl_url_cleanup(u);
  if (rc == CURLUE_OK) return "";
  return texts::URLUnparsable(RedactURL(url), curl_url_strerror(rc));
}

std::string RedactURL(std::string_view url) {
  auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  size_t hostStart = scheme + 3;
  size_t authorityEnd = url.find_first_of("/?#", hostStart);
  if (authorityEnd == std::string_view::npos) authorityEnd = url.size();
  size_t at = url.substr(0, authorityEnd).rfind('@');
  if (at == std::string_view::npos || at < hostStart) return std::string(url);
  size_t colon = url.find(':', hostStart);
  if (colon == std::string_view::npos || colon > at) return std::string(url);
  return std::string(url.substr(0, colon + 1)) + "xxxxx" + std::string(url.substr(at));
}

namespace {

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// A multi handle with one easy handle. The multi handle owns the connection cache, so keeping the
// pair keeps its live connections for the next request.
struct Conn {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  Conn() {
    multi = curl_multi_init();
    easy = curl_easy_init();
  }
  ~Conn() {
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
};

// Loopback hosts never go through a proxy taken from the environment.
std::string noProxyList() {
  std::string list = "localhost,127.0.0.0/8,::1";
  for (const char* var : {"no_proxy", "NO_PROXY"}) {
    const char* v = std::getenv(var);
    if (v && *v) {
      list += ',';
      list += v;
      break;
    }
  }
  return list;
}

bool isRedirect(long code) { return code == 301 || code == 302 || code == 303 || code == 307 || code == 308; }

// scheme://host:port, lower case, with the scheme's default port filled in; "" when unparsable.
std::string originOf(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return "";
  char *scheme = nullptr, *host = nullptr, *port = nullptr;
  std::string out;
  if (curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
      curl_url_get(u.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK &&
      curl_url_get(u.get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK)
    out = text::toLowerASCII(scheme) + "://" + text::toLowerASCII(host) + ":" + port;
  curl_free(scheme);
  curl_free(host);
  curl_free(port);
  return out;
}

// `location` resolved against `base`; "" when it cannot be.
std::string resolveURL(const std::string& base, const std::string& location) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK) return "";
  if (curl_url_set(u.get(), CURLUPART_URL, location.c_str(), 0) != CURLUE_OK) return "";
  char* out = nullptr;
  if (curl_url_get(u.get(), CURLUPART_URL, &out, 0) != CURLUE_OK) return "";
  std::string s(out);
  curl_free(out);
  return s;
}

bool isHTTPS(const std::string& origin) { return text::hasPrefix(origin, "https://"); }

struct Transfer {
  const Client::StreamHandlers* handlers = nullptr;  // null: collect the body
  size_t maxBody = 0;
  Response resp;
  bool headersDelivered = false;
  bool capped = false;   // stopped at maxBody
  bool stopped = false;  // a handler returned false
  CURL* easy = nullptr;
  // Redirects are followed by the client itself, so that each hop can be checked first.
  bool mayFollow = false;
  bool sendsBody = false;
  std::string url;
  std::string follow;  // set at the end of a redirect's headers when it will be followed

  // A body never goes to another origin (307, 308 keep it), and nothing goes from https to http.
  bool allowedRedirect(long code, const std::string& target) const {
    std::string from = originOf(url), to = originOf(target);
    if (from.empty() || to.empty()) return false;
    if (!text::hasPrefix(to, "http://") && !isHTTPS(to)) return false;
    if (isHTTPS(from) && !isHTTPS(to)) return false;
    if ((code == 307 || code == 308) && sendsBody && from != to) return false;
    return true;
  }

  void decideFollow(long code) {
    follow.clear();
    if (!mayFollow || !isRedirect(code)) return;
    std::string loc = resp.Header("Location");
    if (loc.empty()) return;
    std::string target = resolveURL(url, loc);
    if (!target.empty() && allowedRedirect(code, target)) follow = std::move(target);
  }

  bool deliverHeaders() {
    if (headersDelivered) return true;
    headersDelivered = true;
    long code = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    resp.status = code;
    if (handlers && handlers->onResponse && !handlers->onResponse(resp)) {
      stopped = true;
      return false;
    }
    return true;
  }
};

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  if (text::hasPrefix(line, "HTTP/")) {
    // A new response (after a redirect or an interim 1xx): start over.
    t->resp.headers.clear();
    return size * n;
  }
  if (text::trimSpace(line).empty()) {
    // End of a header block: whether it is a redirect to follow is known now. A streaming reader
    // learns of the final response now rather than with the first body byte, which a slow
    // server may send much later.
    long code = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
    t->decideFollow(code);
    if (t->handlers && code >= 200 && t->follow.empty() && !t->deliverHeaders()) return 0;
    return size * n;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    auto name = line.substr(0, colon);
    auto value = text::trimSpace(line.substr(colon + 1));
    t->resp.headers.emplace_back(std::string(name), std::string(value));
  }
  return size * n;
}

size_t onWrite(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  if (!t->follow.empty()) return len;  // the body of a redirect being followed
  if (!t->deliverHeaders()) return CURL_WRITEFUNC_ERROR;
  if (t->handlers) {
    if (t->handlers->onData && !t->handlers->onData(std::string_view(data, len))) {
      t->stopped = true;
      return CURL_WRITEFUNC_ERROR;
    }
    return len;
  }
  if (t->maxBody > 0 && t->resp.body.size() + len > t->maxBody) {
    t->resp.body.append(data, t->maxBody - t->resp.body.size());
    t->resp.truncated = true;
    t->capped = true;
    return CURL_WRITEFUNC_ERROR;  // stop reading; not an error for the caller
  }
  t->resp.body.append(data, len);
  return len;
}

std::string titleMethod(const std::string& m) {
  std::string out = text::toLowerASCII(m);
  if (!out.empty()) out[0] = static_cast<char>(out[0] - 'a' + 'A');
  return out;
}

// Sets `e` up for one exchange of `req` reported into `t`; returns the header list, to be freed
// once the exchange is over.
curl_slist* configure(CURL* e, const Request& req, Transfer& t, char (&errbuf)[CURL_ERROR_SIZE], bool mayFollow) {
  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onWrite);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  // A method other than GET, HEAD and POST is only a string to curl: on a redirect it would be
  // sent again unchanged, even after a 303 that asks for a GET, and without its body. Such
  // requests get the redirect itself as their answer.
  const bool sendsBody = !req.body.empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH";
  const bool customMethod = !(req.method == "HEAD" || req.method == "POST" || (req.method == "GET" && !sendsBody));
  t.mayFollow = mayFollow && !customMethod;
  t.sendsBody = sendsBody;
  t.url = req.url;
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  const std::string noProxy = noProxyList();  // curl keeps its own copy
  curl_easy_setopt(e, CURLOPT_NOPROXY, noProxy.c_str());
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
  if (req.timeout.count() > 0) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));

  if (req.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (customMethod) {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else if (req.method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  }
  // POST goes through curl's own POST, which turns into a GET after a 301, 302 or 303.
  if (sendsBody) {
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  }

  curl_slist* hdrs = nullptr;
  for (const auto& [k, v] : req.headers) hdrs = curl_slist_append(hdrs, (k + ": " + v).c_str());
  hdrs = curl_slist_append(hdrs, "Expect:");  // no 100-continue round trip
  // No form Content-Type the caller did not ask for; a Content-Type given above still goes out.
  hdrs = curl_slist_append(hdrs, "Content-Type:");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, hdrs);
  return hdrs;
}

struct Performed {
  CURLcode result = CURLE_OK;
  bool cancelled = false;  // `ctx` ended first; the transfer was left where it stood
};

// Drives the one transfer of `m` until it ends or `ctx` is cancelled.
Performed perform(CURLM* m, const Context& ctx, char (&errbuf)[CURL_ERROR_SIZE]) {
  Performed out;
  auto reg = ctx.OnCancel([m] { curl_multi_wakeup(m); });
  for (;;) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(m, &running);
    if (mc != CURLM_OK) {
      out.result = CURLE_FAILED_INIT;
      std::snprintf(errbuf, sizeof errbuf, "%s", curl_multi_strerror(mc));
      return out;
    }
    if (running == 0) {
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
        if (msg->msg == CURLMSG_DONE) out.result = msg->data.result;
      }
      return out;
    }
    if (ctx.Done()) {
      out.cancelled = true;
      return out;
    }
    curl_multi_poll(m, nullptr, 0, 1000, nullptr);
  }
}

}  // namespace

struct Client::Impl {
  size_t maxIdle;
  std::mutex mu;
  std::vector<std::unique_ptr<Conn>> idle;

  std::unique_ptr<Conn> acquire() {
    {
      std::lock_guard lk(mu);
      if (!idle.empty()) {
        auto c = std::move(idle.back());
        idle.pop_back();
        return c;
      }
    }
    return std::make_unique<Conn>();
  }

  void release(std::unique_ptr<Conn> c) {
    curl_easy_reset(c->easy);  // keeps live connections in the multi handle's cache
    std::lock_guard lk(mu);
    if (idle.size() < maxIdle) idle.push_back(std::move(c));
  }

  Result<Response> run(const Context& ctx, const Request& req, const StreamHandlers* handlers);
  // One exchange; `next` is set (and the redirect not delivered) when it is to be followed.
  Result<Response> runOnce(const Context& ctx, const Request& req, const StreamHandlers* handlers, bool mayFollow,
                           std::string& next);
};

Client::Client(size_t maxIdle) : impl_(std::make_unique<Impl>()) {
  globalInit();
  impl_->maxIdle = maxIdle;
}

Client::~Client() = default;

Result<Response> Client::Do(const Context& ctx, const Request& req) { return impl_->run(ctx, req, nullptr); }

Result<Response> Client::Stream(const Context& ctx, const Request& req, const StreamHandlers& handlers) {
  return impl_->run(ctx, req, &handlers);
}

constexpr int kMaxRedirects = 10;

Result<Response> Client::Impl::run(const Context& ctx, const Request& first, const StreamHandlers* handlers) {
  Request req = first;
  for (int hops = 0;; ++hops) {
    std::string next;
    auto r = runOnce(ctx, req, handlers, true, next);
    if (!r || next.empty()) return r;
    if (hops == kMaxRedirects)
      return Fail(texts::TooManyRedirects(titleMethod(req.method), RedactURL(next), kMaxRedirects));
    // POST turns into a GET without its body after 301, 302 and 303, as browsers do.
    if (r->status != 307 && r->status != 308 && req.method == "POST") {
      req.method = "GET";
      req.body.clear();
      std::erase_if(req.headers, [](const auto& h) { return text::equalFoldASCII(h.first, "Content-Type"); });
    }
    // Credentials stay with the origin they were meant for.
    if (originOf(next) != originOf(req.url))
      std::erase_if(req.headers, [](const auto& h) {
        return text::equalFoldASCII(h.first, "Authorization") || text::equalFoldASCII(h.first, "Cookie");
      });
    req.url = std::move(next);
  }
}

Result<Response> Client::Impl::runOnce(const Context& ctx, const Request& req, const StreamHandlers* handlers,
                                       bool mayFollow, std::string& next) {
  const std::string prefix = titleMethod(req.method) + " \"" + RedactURL(req.url) + "\": ";
  if (auto err = ctx.Err()) return Fail(Error::WithCause(prefix + err->Text(), *err));

  auto conn = acquire();
  CURL* e = conn->easy;
  Transfer t;
  t.handlers = handlers;
  t.maxBody = req.maxBody;
  t.easy = e;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_slist* hdrs = configure(e, req, t, errbuf, mayFollow);

  curl_multi_add_handle(conn->multi, e);
  const Performed done = perform(conn->multi, ctx, errbuf);
  const bool cancelled = done.cancelled;
  CURLcode result = done.result;
  curl_multi_remove_handle(conn->multi, e);
  curl_slist_free_all(hdrs);
  // The error buffer and callbacks point into this frame; clear them before the handle is reused.
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, nullptr);
  // Status and headers are read while this thread still owns the handle: once released, another
  // thread may take it, and the reset clears the response code anyway.
  const bool following = !cancelled && result == CURLE_OK && !t.stopped && !t.follow.empty();
  const bool headersOK = cancelled || result != CURLE_OK || t.stopped || following || t.deliverHeaders();
  long followCode = 0;
  if (following) curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &followCode);

  if (cancelled) {
    // An aborted transfer leaves its connection in an unknown state; drop the whole pair.
    conn.reset();
    Error why = ctx.Err().value_or(ErrCanceled());
    return Fail(Error::WithCause(prefix + why.Text(), why));
  }
  release(std::move(conn));

  if (t.stopped) return Fail(Error::WithCause(prefix + ErrStopped().Text(), ErrStopped()));
  if (result == CURLE_WRITE_ERROR && t.capped) result = CURLE_OK;
  if (result != CURLE_OK) {
    std::string detail = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(result));
    if (result == CURLE_OPERATION_TIMEDOUT) return Fail(Error::WithCause(prefix + detail, ErrTimeout()));
    return Fail(Error::New(prefix + detail));
  }
  if (!headersOK) return Fail(Error::WithCause(prefix + ErrStopped().Text(), ErrStopped()));
  if (following) {
    next = t.follow;
    t.resp.status = followCode;
  }
  return std::move(t.resp);
}

}  // namespace veldrin::http
