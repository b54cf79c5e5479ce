#include "inference/forward.h"

#include <absl/cleanup/cleanup.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>

#include "core/json.h"
#include "core/text.h"
#include "core/texts.h"
#include "httpclient/client.h"
#include "inference/sse.h"

namespace veldrin::inference {
namespace {

constexpr auto kDefaultTimeout = std::chrono::seconds(120);
constexpr size_t kMaxBody = 4 << 20;
// A quoted error body is cut to this many bytes after invalid UTF-8 was replaced (each bad byte
// grows to three), so that the error still fits in one relay message.
constexpr size_t kMaxQuotedError = 64 << 10;
// Longer limits are taken as this one: the deadline must stay inside the clock's range.
constexpr std::chrono::milliseconds kMaxTimeout{int64_t{100} * 365 * 24 * 3600 * 1000};

Result fail(std::string code, std::string message) {
  Result r;
  r.ErrorCode = std::move(code);
  r.ErrorMessage = std::move(message);
  return r;
}

std::chrono::milliseconds callTimeout(const Call& call) {
  if (call.Timeout.count() <= 0) return std::chrono::duration_cast<std::chrono::milliseconds>(kDefaultTimeout);
  return std::min(call.Timeout, kMaxTimeout);
}

// The length of `s` escaped as a JSON string's inside, as the JSON library writes it; 0 with
// `valid` false when `s` is not UTF-8 (the library then decides what to write).
size_t escapedSize(std::string_view s, bool& valid) {
  valid = true;
  size_t n = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    unsigned char c = *p;
    if (c < 0x80) {
      if (c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t') n += 2;
      else if (c < 0x20) n += 6;
      else n += 1;
      ++p;
      continue;
    }
    size_t len;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) len = 2;
    else if (c == 0xE0) len = 3, lo = 0xA0;
    else if (c == 0xED) len = 3, hi = 0x9F;
    else if (c >= 0xE1 && c <= 0xEF) len = 3;
    else if (c == 0xF0) len = 4, lo = 0x90;
    else if (c == 0xF4) len = 4, hi = 0x8F;
    else if (c >= 0xF1 && c <= 0xF3) len = 4;
    else return valid = false, 0;
    if (static_cast<size_t>(end - p) < len || p[1] < lo || p[1] > hi) return valid = false, 0;
    for (size_t i = 2; i < len; ++i)
      if (p[i] < 0x80 || p[i] > 0xBF) return valid = false, 0;
    n += len;
    p += len;
  }
  return n;
}

void appendEscaped(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  size_t run = 0;  // bytes copied as they are, in one append
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
  }
  out.append(s.data() + run, s.size() - run);
}

// One JSON string. Text that is not UTF-8 (rare: the relay's strings are checked) goes through the
// JSON library, which replaces the bad bytes.
void appendString(std::string& out, std::string_view s) {
  bool valid;
  escapedSize(s, valid);
  if (valid) {
    out += '"';
    appendEscaped(out, s);
    out += '"';
  } else {
    out += json::Dump(json::OrderedJson(std::string(s)));
  }
}

// Escaped sizes of what the body will hold, so that it is allocated once.
size_t bodySize(const Call& call) {
  size_t n = 64;
  auto add = [&n](std::string_view s) {
    bool valid;
    size_t e = escapedSize(s, valid);
    n += (valid ? e : s.size() * 3) + 2;
  };
  for (const auto& m : call.Messages) {
    add(m.Role);
    add(m.Content);
    n += 24;
  }
  add(call.Model);
  return n;
}

}  // namespace

veldrin::Result<std::string> requestBody(Call& call, bool stream) {
  std::string body;
  try {
    body.reserve(bodySize(call));
    body += "{\"messages\":";
    if (call.Messages.empty()) {
      body += "null";
    } else {
      body += '[';
      for (size_t i = 0; i < call.Messages.size(); ++i) {
        auto& m = call.Messages[i];
        if (i) body += ',';
        body += "{\"role\":";
        appendString(body, m.Role);
        body += ",\"content\":";
        appendString(body, m.Content);
        body += '}';
        // The body is now the prompt's one copy.
        std::string().swap(m.Content);
      }
      body += ']';
    }
    body += ",\"model\":";
    appendString(body, call.Model);
    body += stream ? ",\"stream\":true}" : ",\"stream\":false}";
  } catch (const std::exception&) {
    return Fail("encode");
  }
  return body;
}

namespace {

// Everything both operations do before sending: checks, body, URL and headers.
struct Prepared {
  http::Request req;
  std::optional<Result> early;  // set when the call ends before sending
};

Prepared prepare(std::string_view baseURL, std::string_view apiKey, Call& call, bool stream) {
  Prepared p;
  if (baseURL.empty()) {
    p.early = fail("MODEL_NOT_CONFIGURED", texts::ModelNotConfigured);
    return p;
  }
  auto body = requestBody(call, stream);
  if (!body) {
    p.early = fail("ENCODE_FAILED", texts::ModelRequestEncodeFailed);
    return p;
  }
  p.req.method = "POST";
  p.req.url = chatCompletionsURL(baseURL);
  if (auto problem = http::URLProblem(p.req.url); !problem.empty()) {
    p.early = fail("REQUEST_FAILED", problem);
    return p;
  }
  p.req.body = std::move(*body);
  p.req.timeout = callTimeout(call);
  p.req.headers.emplace_back("Content-Type", "application/json");
  if (stream) p.req.headers.emplace_back("Accept", "text/event-stream");
  if (!apiKey.empty()) p.req.headers.emplace_back("Authorization", "Bearer " + std::string(apiKey));
  return p;
}

// The first choice of a whole answer into content and reason; `found` is false when there is none.
// False when the body is not the expected shape.
bool decodeAnswer(std::string_view body, bool& found, std::string& content, std::string& reason) {
  auto doc = json::ParseLenient(body);
  if (!doc) return false;
  found = false;
  if (doc->is_null()) return true;
  if (!doc->is_object()) return false;
  const json::Json* choices = json::Member(*doc, "choices");
  if (!choices || choices->is_null()) return true;
  if (!choices->is_array()) return false;
  return firstChoice(*choices, "message", found, content, reason);
}

bool is2xx(long status) { return status >= 200 && status <= 299; }

}  // namespace

std::string chatCompletionsURL(std::string_view baseURL) {
  std::string_view base = text::trimUnicodeSpace(baseURL);
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  std::string url(base);
  url += text::hasSuffix(base, "/v1") ? "/chat/completions" : "/v1/chat/completions";
  return url;
}

namespace {

// One call in flight on the loop: what its handlers and its end share.
struct Exchange {
  Call call;
  DoneFunc done;
  Context::WithCancelResult deadline;
  bool stream = false;
  // Streamed.
  std::optional<ProviderSSEReader> reader;
  std::string errBody;
  // Whole.
  std::string body;
  bool capped = false;
  bool answered = false;
  long status = 0;

  Exchange(const Context& ctx, Call c, DoneFunc d)
      : call(std::move(c)), done(std::move(d)), deadline(Context::WithTimeout(ctx, callTimeout(call))) {}

  void finish(Result r) {
    deadline.cancel();  // its deadline entry and callbacks go with it
    DoneFunc d = std::move(done);
    d(std::move(r));
  }

  Result wholeOutcome(const veldrin::Result<http::Response>& res) {
    // Stopping at the cap ends the transfer with ErrStopped; the body read so far is the answer.
    if (!res && !(capped && res.error().Is(http::ErrStopped()))) {
      if (!answered) return fail("PROVIDER_UNREACHABLE", texts::ModelRequestFailed(res.error().Text()));
      return fail("READ_FAILED", texts::ModelResponseReadFailed);
    }
    if (!is2xx(status)) return fail("PROVIDER_ERROR", texts::ModelStatus(status));
    bool found = false;
    std::string content, reason;
    if (!decodeAnswer(body, found, content, reason)) return fail("DECODE_FAILED", texts::ModelResponseUnreadable);
    if (!found) return fail("EMPTY_RESPONSE", texts::ModelResponseEmpty);
    Result r;
    r.Content = std::move(content);
    r.FinishReason = reason.empty() ? "stop" : std::move(reason);
    return r;
  }

  Result streamOutcome(const veldrin::Result<http::Response>& res) {
    if (!answered) {
      return fail("PROVIDER_UNREACHABLE",
                  texts::ModelRequestFailed(res ? std::string(texts::NoResponse) : res.error().Text()));
    }
    if (!is2xx(status)) {
      const std::string quoted = text::cappedUTF8(text::trimUnicodeSpace(errBody), kMaxQuotedError);
      return fail("PROVIDER_ERROR", texts::ModelStatusQuoting(status, quoted));
    }
    if (res) {
      reader->End();
    } else if (!reader->Ended()) {
      // The context's own error reads better than the transfer's when it ended the exchange.
      if (auto err = deadline.ctx.Err()) reader->Abort(*err);
      else reader->Abort(res.error());
    }
    const auto& outcome = reader->Outcome();
    if (!outcome) return fail("STREAM_FAILED", outcome.error().Text());
    Result r;
    r.FinishReason = outcome->empty() ? "stop" : *outcome;
    return r;
  }
};

}  // namespace

void StartChatCompletion(const Context& ctx, http::Client& client, const Endpoint& to, Call call, DoneFunc done) {
  const bool stream = call.Stream;
  if (stream && !call.OnDelta) return done(fail("INVALID_STREAM", texts::StreamCallbackMissing));
  Prepared p = prepare(to.BaseURL, to.APIKey, call, stream);
  if (p.early) return done(std::move(*p.early));

  auto x = std::make_shared<Exchange>(ctx, std::move(call), std::move(done));
  x->stream = stream;
  http::Client::StreamHandlers h;
  h.onResponse = [x = x.get()](const http::Response& r) {
    x->answered = true;
    x->status = r.status;
    return true;
  };
  if (stream) {
    x->reader.emplace(x->deadline.ctx, x->call.OnDelta);
    h.onData = [x = x.get()](std::string_view piece) {
      if (is2xx(x->status)) return x->reader->Feed(piece);
      size_t room = kMaxBody - x->errBody.size();
      x->errBody.append(piece.substr(0, std::min(room, piece.size())));
      return piece.size() <= room;
    };
    // After [DONE] the connection is worth keeping for the next request.
    h.answered = [x = x.get()] { return is2xx(x->status) && x->reader->Ended() && x->reader->Outcome().has_value(); };
    // Only while the answer is being read: an error body is short and read whole.
    if (x->call.HoldBack)
      h.holdBack = [x = x.get()](const std::function<void()>& resume) {
        return is2xx(x->status) && x->call.HoldBack(resume);
      };
  } else {
    h.onData = [x = x.get()](std::string_view piece) {
      size_t room = kMaxBody - x->body.size();
      if (piece.size() > room) {
        x->body.append(piece.substr(0, room));
        x->capped = true;
        return false;
      }
      x->body.append(piece);
      return true;
    };
  }
  // The handlers point into the exchange, which the completion keeps alive until the end.
  client.Start(x->deadline.ctx, std::move(p.req), std::move(h), [x](veldrin::Result<http::Response> res) {
    x->finish(x->stream ? x->streamOutcome(res) : x->wholeOutcome(res));
  });
}

namespace {

Result waitFor(const Context& ctx, http::Client& client, const Endpoint& to, Call call) {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Result> out;
  StartChatCompletion(ctx, client, to, std::move(call), [&](Result r) {
    std::lock_guard lk(mu);
    out.emplace(std::move(r));
    cv.notify_all();
  });
  std::unique_lock lk(mu);
  cv.wait(lk, [&] { return out.has_value(); });
  return std::move(*out);
}

}  // namespace

Result ForwardChatCompletion(const Context& ctx, http::Client& client, const Endpoint& to, const Call& call) {
  Call c = call;
  c.Stream = false;
  return waitFor(ctx, client, to, std::move(c));
}

Result ForwardChatCompletionStream(const Context& ctx, http::Client& client, const Endpoint& to, const Call& call) {
  return ForwardChatCompletionStream(ctx, client, to, call, call.OnDelta);
}

Result ForwardChatCompletionStream(const Context& ctx, http::Client& client, const Endpoint& to, const Call& call,
                                   const DeltaFunc& onDelta) {
  // The loop consumes its call; a caller that must keep its own pays one copy here (the
  // asynchronous start above takes the call by value and copies nothing).
  Call c = call;
  c.Stream = true;
  c.OnDelta = onDelta;
  return waitFor(ctx, client, to, std::move(c));
}

}  // namespace veldrin::inference
