#include "httpclient/client.h"

#include <curl/curl.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include "core/round.h"
#include "core/text.h"
#include "core/texts.h"
#include "core/thread_name.h"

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

// After an answer that was whole before its body ended: how long and how much of the rest is read
// (and dropped) to keep the connection, before it is closed after all.
constexpr auto kDrainTime = std::chrono::seconds(1);
constexpr size_t kMaxDrainBytes = 64 << 10;

struct Transfer {
  const Client::StreamHandlers* handlers = nullptr;  // null: collect the body
  // Set when a handler stopped on an answered transfer: its rest is dropped, handlers are not
  // called again. `answeredEarly` is told of it once.
  bool draining = false;
  size_t drained = 0;
  std::vector<uint64_t>* answeredEarly = nullptr;
  uint64_t id = 0;
  bool held = false;                              // paused by holdBack
  const std::function<void()>* resume = nullptr;  // given to holdBack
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
  if (t->draining) {
    t->drained += len;
    return t->drained <= kMaxDrainBytes ? len : CURL_WRITEFUNC_ERROR;
  }
  if (!t->follow.empty()) return len;  // the body of a redirect being followed
  if (!t->deliverHeaders()) return CURL_WRITEFUNC_ERROR;
  if (t->handlers && t->handlers->holdBack && t->handlers->holdBack(*t->resume)) {
    t->held = true;  // curl keeps this piece and hands it over again once resumed
    return CURL_WRITEFUNC_PAUSE;
  }
  if (t->handlers) {
    if (t->handlers->onData && !t->handlers->onData(std::string_view(data, len))) {
      t->stopped = true;
      if (t->handlers->answered && t->answeredEarly && t->handlers->answered()) {
        t->draining = true;
        t->answeredEarly->push_back(t->id);
        return len;
      }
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

// How a failure names its request: `Get "http://host/path": `, any password masked.
std::string requestPrefix(const Request& req) { return titleMethod(req.method) + " \"" + RedactURL(req.url) + "\": "; }

// Sets `e` up for one exchange of `req` reported into `t`; returns the header list, to be freed
// once the exchange is over.
curl_slist* configure(CURL* e, const Request& req, Transfer& t, char (&errbuf)[CURL_ERROR_SIZE], bool mayFollow,
                      const std::string& noProxy) {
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

constexpr int kMaxRedirects = 10;

// One request on the loop, across its redirects. Owned by the loop from Start to `done`.
struct Job {
  uint64_t id = 0;
  Context ctx = Context::Background();
  Request req;
  Client::StreamHandlers handlers;
  Client::DoneFunc done;
  CURL* easy = nullptr;
  curl_slist* hdrs = nullptr;
  Transfer t;
  char errbuf[CURL_ERROR_SIZE] = {0};
  int hops = 0;
  CancelRegistration onCancel;
  std::function<void()> resume;
};

}  // namespace

// An event loop: one thread drives its transfers through curl's socket interface over epoll.
// Other threads only queue work for it (under mu) and wake it through an eventfd.
struct Client::Loop {
  using Clock = std::chrono::steady_clock;
  size_t maxIdle;
  std::string noProxy = noProxyList();

  std::mutex mu;
  std::vector<std::function<void()>> posted;  // run on the loop, in order
  std::thread thread;
  bool started = false;
  bool stopping = false;
  TransferID nextID = 1;

  // Loop thread only from here on.
  int epfd = -1;
  int wakefd = -1;
  CURLM* multi = nullptr;
  CURLSH* share = nullptr;
  std::optional<Clock::time_point> timer;  // when curl wants its timeout action
  bool timerTold = false;                  // curl set or cleared the timer since this was reset
  std::unordered_map<TransferID, std::unique_ptr<Job>> jobs;
  std::vector<CURL*> spare;               // reset easy handles; connections live in the share, not in them
  std::vector<TransferID> answeredEarly;  // stopped on a whole answer during the last curl call
  std::deque<std::pair<Clock::time_point, TransferID>> draining;  // their rest being read, oldest first

  // Transfers given to this loop and not yet done; read by any thread to place the next one.
  std::atomic<size_t> load{0};

  ~Loop();
  void post(std::function<void()> fn);
  void ensureStarted();
  void run();
  void drainPosted();
  void begin(std::unique_ptr<Job> job);
  void startHop(Job& job);
  void finishHop(Job& job, CURLcode result);
  void cancel(TransferID id);
  void resume(TransferID id);
  void complete(TransferID id, Result<Response> r);
  void collectDone();
  void answerEarly();
  void endDrains(bool all);
  CURL* takeEasy();
  void giveBack(CURL* e, bool reusable);

  static int onSocket(CURL*, curl_socket_t s, int what, void* user, void* socketp);
  static int onTimer(CURLM*, long ms, void* user);
};

Client::Loop::~Loop() {
  {
    std::lock_guard lk(mu);
    stopping = true;
  }
  if (wakefd >= 0) {
    uint64_t one = 1;
    (void)!::write(wakefd, &one, sizeof one);
  }
  if (thread.joinable()) thread.join();
  if (multi) curl_multi_cleanup(multi);
  for (CURL* e : spare) curl_easy_cleanup(e);
  if (share) curl_share_cleanup(share);
  if (epfd >= 0) ::close(epfd);
  if (wakefd >= 0) ::close(wakefd);
}

void Client::Loop::ensureStarted() {
  // Under mu.
  if (started) return;
  started = true;
  // Not before the first transfer: the TLS library's set-up touches megabytes that an agent
  // serving nothing yet does not need.
  globalInit();
  epfd = ::epoll_create1(EPOLL_CLOEXEC);
  wakefd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = wakefd;
  ::epoll_ctl(epfd, EPOLL_CTL_ADD, wakefd, &ev);
  multi = curl_multi_init();
  curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Loop::onSocket);
  curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Loop::onTimer);
  curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
  curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, static_cast<long>(std::max<size_t>(maxIdle, 1)));
  // One cache of connections and DNS answers for every request of this loop, whichever handle it
  // runs on. Only the loop thread touches it, so it needs no locks (curl does not support sharing
  // connections between threads).
  share = curl_share_init();
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  thread = std::thread([this] {
    NameThisThread("veldrin-http");
    run();
  });
}

void Client::Loop::post(std::function<void()> fn) {
  bool wake;
  {
    std::lock_guard lk(mu);
    ensureStarted();
    wake = posted.empty();
    posted.push_back(std::move(fn));
  }
  if (wake) {
    uint64_t one = 1;
    (void)!::write(wakefd, &one, sizeof one);
  }
}

int Client::Loop::onSocket(CURL*, curl_socket_t s, int what, void* user, void* socketp) {
  auto* self = static_cast<Loop*>(user);
  if (what == CURL_POLL_REMOVE) {
    ::epoll_ctl(self->epfd, EPOLL_CTL_DEL, s, nullptr);
    curl_multi_assign(self->multi, s, nullptr);
    return 0;
  }
  epoll_event ev{};
  ev.data.fd = s;
  if (what & CURL_POLL_IN) ev.events |= EPOLLIN;
  if (what & CURL_POLL_OUT) ev.events |= EPOLLOUT;
  if (!socketp) {
    if (::epoll_ctl(self->epfd, EPOLL_CTL_ADD, s, &ev) != 0 && errno == EEXIST)
      ::epoll_ctl(self->epfd, EPOLL_CTL_MOD, s, &ev);
    curl_multi_assign(self->multi, s, self);
  } else if (::epoll_ctl(self->epfd, EPOLL_CTL_MOD, s, &ev) != 0 && errno == ENOENT) {
    ::epoll_ctl(self->epfd, EPOLL_CTL_ADD, s, &ev);
  }
  return 0;
}

int Client::Loop::onTimer(CURLM*, long ms, void* user) {
  auto* self = static_cast<Loop*>(user);
  self->timerTold = true;
  if (ms < 0) self->timer.reset();
  else self->timer = Clock::now() + std::chrono::milliseconds(ms);
  return 0;
}

void Client::Loop::run() {
  epoll_event events[64];
  round::Loop round;
  for (;;) {
    int waitMs = -1;
    std::optional<Clock::time_point> due = timer;
    if (!draining.empty() && (!due || draining.front().first < *due)) due = draining.front().first;
    if (due) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*due - Clock::now()).count();
      waitMs = static_cast<int>(std::clamp<int64_t>(left, 0, 60'000));
    }
    int n = ::epoll_wait(epfd, events, 64, waitMs);
    int running = 0;
    bool woken = false;
    for (int i = 0; i < n; ++i) {
      int fd = events[i].data.fd;
      if (fd == wakefd) {
        woken = true;
        continue;
      }
      int flags = 0;
      if (events[i].events & (EPOLLIN | EPOLLHUP)) flags |= CURL_CSELECT_IN;
      if (events[i].events & EPOLLOUT) flags |= CURL_CSELECT_OUT;
      if (events[i].events & EPOLLERR) flags |= CURL_CSELECT_ERR;
      curl_multi_socket_action(multi, fd, flags, &running);
    }
    if (timer && Clock::now() >= *timer) {
      timerTold = false;
      curl_multi_socket_action(multi, CURL_SOCKET_TIMEOUT, 0, &running);
      // curl tells a timer only when it differs from the last one told. It rounds its timeouts
      // down, so the action may come before its timer is due: then nothing is told, and the
      // timer must be tried again rather than forgotten, or a transfer waiting on it (one just
      // resumed) would wait for ever.
      if (!timerTold) timer = Clock::now() + std::chrono::milliseconds(1);
    }
    collectDone();
    endDrains(false);
    // A post made after the wait left the counter set: the next wait returns at once for it.
    uint64_t count;
    if (woken) (void)!::read(wakefd, &count, sizeof count);
    drainPosted();
    collectDone();
    round.End();
    std::lock_guard lk(mu);
    if (stopping && posted.empty()) break;
  }
  endDrains(true);
  // Whatever still runs ends as cancelled.
  std::vector<TransferID> left;
  for (auto& [id, job] : jobs) left.push_back(id);
  for (TransferID id : left) complete(id, Fail(ErrCanceled()));
}

void Client::Loop::drainPosted() {
  std::vector<std::function<void()>> batch;
  {
    std::lock_guard lk(mu);
    batch.swap(posted);
  }
  for (auto& fn : batch) fn();
}

CURL* Client::Loop::takeEasy() {
  if (spare.empty()) return curl_easy_init();
  CURL* e = spare.back();
  spare.pop_back();
  return e;
}

void Client::Loop::giveBack(CURL* e, bool reusable) {
  if (reusable && spare.size() < maxIdle) {
    curl_easy_reset(e);
    spare.push_back(e);
  } else {
    curl_easy_cleanup(e);
  }
}

void Client::Loop::begin(std::unique_ptr<Job> job) {
  Job& j = *job;
  const TransferID id = j.id;
  jobs.emplace(id, std::move(job));
  if (auto err = j.ctx.Err()) {
    const std::string prefix = requestPrefix(j.req);
    complete(id, Fail(Error::WithCause(prefix + err->Text(), *err)));
    return;
  }
  // The callback only queues the cancellation: it may run on any thread.
  j.onCancel = j.ctx.OnCancel([this, id] { post([this, id] { cancel(id); }); });
  if (j.handlers.holdBack) j.resume = [this, id] { post([this, id] { resume(id); }); };
  startHop(j);
}

void Client::Loop::startHop(Job& j) {
  j.t = Transfer();
  j.t.handlers = (j.handlers.onData || j.handlers.onResponse || j.handlers.holdBack) ? &j.handlers : nullptr;
  j.t.maxBody = j.req.maxBody;
  j.t.resume = &j.resume;
  j.t.answeredEarly = &answeredEarly;
  j.t.id = j.id;
  j.easy = takeEasy();
  j.t.easy = j.easy;
  j.errbuf[0] = 0;
  j.hdrs = configure(j.easy, j.req, j.t, j.errbuf, true, noProxy);
  curl_easy_setopt(j.easy, CURLOPT_SHARE, share);
  curl_easy_setopt(j.easy, CURLOPT_PRIVATE, reinterpret_cast<void*>(static_cast<uintptr_t>(j.id)));
  curl_multi_add_handle(multi, j.easy);
}

void Client::Loop::collectDone() {
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    void* priv = nullptr;
    curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &priv);
    auto it = jobs.find(static_cast<TransferID>(reinterpret_cast<uintptr_t>(priv)));
    if (it == jobs.end()) continue;
    finishHop(*it->second, msg->data.result);
  }
  answerEarly();
}

void Client::Loop::answerEarly() {
  // Those whose body ended in the same curl call were finished above, their connection kept.
  std::vector<TransferID> ids;
  ids.swap(answeredEarly);
  for (TransferID id : ids) {
    auto it = jobs.find(id);
    if (it == jobs.end() || !it->second->easy) continue;
    Job& j = *it->second;
    // The caller is done with the transfer: neither its context nor its handlers are used again.
    j.onCancel = CancelRegistration();
    j.ctx = Context::Background();
    const std::string prefix = requestPrefix(j.req);
    DoneFunc done = std::move(j.done);
    j.done = nullptr;
    draining.emplace_back(Clock::now() + kDrainTime, id);
    if (done) done(Fail(Error::WithCause(prefix + ErrStopped().Text(), ErrStopped())));
  }
}

void Client::Loop::endDrains(bool all) {
  const auto now = Clock::now();
  while (!draining.empty() && (all || draining.front().first <= now)) {
    TransferID id = draining.front().second;
    draining.pop_front();
    // Still reading: the server kept the body open. The connection goes with the handle.
    if (auto it = jobs.find(id); it != jobs.end()) complete(id, Fail(ErrStopped()));
  }
}

void Client::Loop::finishHop(Job& j, CURLcode result) {
  // Only a failure names the request (most transfers succeed; the text costs a copy of the URL).
  auto prefix = [&j] { return requestPrefix(j.req); };
  CURL* e = j.easy;
  curl_multi_remove_handle(multi, e);
  curl_slist_free_all(j.hdrs);
  j.hdrs = nullptr;
  Transfer& t = j.t;
  const bool following = result == CURLE_OK && !t.stopped && !t.follow.empty();
  const bool headersOK = result != CURLE_OK || t.stopped || following || t.deliverHeaders();
  long followCode = 0;
  if (following) curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &followCode);
  j.easy = nullptr;
  giveBack(e, true);

  if (t.stopped) return complete(j.id, Fail(Error::WithCause(prefix() + ErrStopped().Text(), ErrStopped())));
  if (result == CURLE_WRITE_ERROR && t.capped) result = CURLE_OK;
  if (result != CURLE_OK) {
    std::string detail = j.errbuf[0] ? std::string(j.errbuf) : std::string(curl_easy_strerror(result));
    if (result == CURLE_OPERATION_TIMEDOUT)
      return complete(j.id, Fail(Error::WithCause(prefix() + detail, ErrTimeout())));
    return complete(j.id, Fail(Error::New(prefix() + detail)));
  }
  if (!headersOK) return complete(j.id, Fail(Error::WithCause(prefix() + ErrStopped().Text(), ErrStopped())));
  if (!following) return complete(j.id, std::move(t.resp));

  std::string next = t.follow;
  if (j.hops == kMaxRedirects) {
    return complete(j.id, Fail(texts::TooManyRedirects(titleMethod(j.req.method), RedactURL(next), kMaxRedirects)));
  }
  ++j.hops;
  Request& req = j.req;
  // POST turns into a GET without its body after 301, 302 and 303, as browsers do.
  if (followCode != 307 && followCode != 308 && req.method == "POST") {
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
  if (auto err = j.ctx.Err()) {
    const std::string p2 = requestPrefix(req);
    return complete(j.id, Fail(Error::WithCause(p2 + err->Text(), *err)));
  }
  startHop(j);
}

void Client::Loop::cancel(TransferID id) {
  auto it = jobs.find(id);
  if (it == jobs.end()) return;
  Job& j = *it->second;
  const std::string prefix = requestPrefix(j.req);
  if (j.easy) {
    curl_multi_remove_handle(multi, j.easy);
    curl_slist_free_all(j.hdrs);
    j.hdrs = nullptr;
    // An aborted transfer leaves its connection in an unknown state; the handle goes with it.
    giveBack(j.easy, false);
    j.easy = nullptr;
  }
  Error why = j.ctx.Err().value_or(ErrCanceled());
  complete(id, Fail(Error::WithCause(prefix + why.Text(), why)));
}

void Client::Loop::resume(TransferID id) {
  auto it = jobs.find(id);
  if (it == jobs.end() || !it->second->easy || !it->second->t.held) return;
  Job& j = *it->second;
  j.t.held = false;
  // The held piece is handed over inside this call. When a handler stops there (the reader saw
  // the end of the answer), curl reports it here and nowhere else: the transfer ends now.
  if (CURLcode rc = curl_easy_pause(j.easy, CURLPAUSE_CONT); rc != CURLE_OK) finishHop(j, rc);
}

void Client::Loop::complete(TransferID id, Result<Response> r) {
  auto it = jobs.find(id);
  if (it == jobs.end()) return;
  std::unique_ptr<Job> job = std::move(it->second);
  jobs.erase(it);
  load.fetch_sub(1, std::memory_order_relaxed);
  if (job->easy) {
    curl_multi_remove_handle(multi, job->easy);
    curl_slist_free_all(job->hdrs);
    giveBack(job->easy, false);
  }
  // Unregistered before `done`, which may end the context's owner.
  job->onCancel = CancelRegistration();
  DoneFunc done = std::move(job->done);
  job.reset();
  if (done) done(std::move(r));
}

namespace {

// The cores this process may run on (a CPU set or container limits them), not those the machine has.
size_t usableCores() {
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<size_t>(CPU_COUNT(&set));
  return std::thread::hardware_concurrency();
}

}  // namespace

struct Client::Impl {
  std::vector<std::unique_ptr<Loop>> loops;
};

Client::Client(size_t maxIdle, size_t loops) : impl_(std::make_unique<Impl>()) {
  if (loops == 0) loops = std::clamp<size_t>(usableCores(), 1, kMaxLoops);
  for (size_t i = 0; i < loops; ++i) {
    impl_->loops.push_back(std::make_unique<Loop>());
    impl_->loops.back()->maxIdle = maxIdle;
  }
}

Client::~Client() = default;

void Client::Start(const Context& ctx, Request req, StreamHandlers handlers, DoneFunc done) {
  auto job = std::make_unique<Job>();
  job->ctx = ctx;
  job->req = std::move(req);
  job->handlers = std::move(handlers);
  job->done = std::move(done);
  // The loop with the fewest transfers, the first on a tie: a further loop (and its thread) comes
  // into use only once transfers overlap, and sequential requests keep one connection cache.
  Loop* loop = impl_->loops.front().get();
  size_t least = loop->load.load(std::memory_order_relaxed);
  for (size_t i = 1; i < impl_->loops.size() && least > 0; ++i) {
    size_t l = impl_->loops[i]->load.load(std::memory_order_relaxed);
    if (l < least) {
      least = l;
      loop = impl_->loops[i].get();
    }
  }
  loop->load.fetch_add(1, std::memory_order_relaxed);
  {
    std::lock_guard lk(loop->mu);
    job->id = loop->nextID++;
  }
  // Posted work always runs, also while the client stops, so the job is never left behind.
  loop->post([loop, j = job.release()] { loop->begin(std::unique_ptr<Job>(j)); });
}

namespace {

Result<Response> waitFor(Client& c, const Context& ctx, const Request& req, Client::StreamHandlers handlers) {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Result<Response>> out;
  c.Start(ctx, req, std::move(handlers), [&](Result<Response> r) {
    std::lock_guard lk(mu);
    out.emplace(std::move(r));
    cv.notify_all();
  });
  std::unique_lock lk(mu);
  cv.wait(lk, [&] { return out.has_value(); });
  return std::move(*out);
}

}  // namespace

Result<Response> Client::Do(const Context& ctx, const Request& req) { return waitFor(*this, ctx, req, {}); }

Result<Response> Client::Stream(const Context& ctx, const Request& req, const StreamHandlers& handlers) {
  // The caller's handlers run on the loop while this thread waits for them.
  StreamHandlers h;
  h.onResponse = [&handlers](const Response& r) { return !handlers.onResponse || handlers.onResponse(r); };
  h.onData = [&handlers](std::string_view piece) { return !handlers.onData || handlers.onData(piece); };
  if (handlers.holdBack) h.holdBack = [&handlers](const std::function<void()>& r) { return handlers.holdBack(r); };
  if (handlers.answered) h.answered = [&handlers] { return handlers.answered(); };
  return waitFor(*this, ctx, req, std::move(h));
}

}  // namespace veldrin::http
