#include "inference/forward.h"

#include <absl/cleanup/cleanup.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <optional>

#include "core/json.h"
#include "core/text.h"
#include "core/texts.h"
#include "fetch/fetch.h"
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

// Keys in the order the local servers' request documents give; no messages is a null.
veldrin::Result<std::string> requestBody(const Call& call, bool stream) {
  try {
    json::OrderedJson body = json::OrderedJson::object();
    if (call.Messages.empty()) {
      body["messages"] = nullptr;
    } else {
      auto& msgs = body["messages"] = json::OrderedJson::array();
      for (const auto& m : call.Messages) {
        json::OrderedJson o = json::OrderedJson::object();
        o["role"] = m.Role;
        o["content"] = m.Content;
        msgs.push_back(std::move(o));
      }
    }
    body["model"] = call.Model;
    body["stream"] = stream;
    return json::Dump(body);
  } catch (const std::exception&) {
    return Fail("encode");
  }
}

// Everything both operations do before sending: checks, body, URL and headers.
struct Prepared {
  http::Request req;
  std::optional<Result> early;  // set when the call ends before sending
};

Prepared prepare(std::string_view baseURL, std::string_view apiKey, const Call& call, bool stream) {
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

Result ForwardChatCompletion(const Context& ctx, http::Client& client, const Endpoint& to, const Call& call) {
  Prepared p = prepare(to.BaseURL, to.APIKey, call, false);
  if (p.early) return *p.early;
  auto [dctx, cancel] = Context::WithTimeout(ctx, callTimeout(call));
  // Ends the derived context on every way out, so its deadline entry and callbacks go with it.
  absl::Cleanup endCall = [&cancel] { cancel(); };

  fetch::Reply reply = fetch::Capped(dctx, client, p.req, kMaxBody);
  if (reply.failure) {
    if (!reply.answered) return fail("PROVIDER_UNREACHABLE", texts::ModelRequestFailed(reply.failure->Text()));
    return fail("READ_FAILED", texts::ModelResponseReadFailed);
  }
  if (!is2xx(reply.status)) return fail("PROVIDER_ERROR", texts::ModelStatus(reply.status));

  bool found = false;
  std::string content, reason;
  if (!decodeAnswer(reply.body, found, content, reason)) return fail("DECODE_FAILED", texts::ModelResponseUnreadable);
  if (!found) return fail("EMPTY_RESPONSE", texts::ModelResponseEmpty);
  Result r;
  r.Content = std::move(content);
  r.FinishReason = reason.empty() ? "stop" : std::move(reason);
  return r;
}

Result ForwardChatCompletionStream(const Context& ctx, http::Client& client, const Endpoint& to, const Call& call) {
  return ForwardChatCompletionStream(ctx, client, to, call, call.OnDelta);
}

Result ForwardChatCompletionStream(const Context& ctx, http::Client& client, const Endpoint& to, const Call& call,
                                   const DeltaFunc& onDelta) {
  if (!onDelta) return fail("INVALID_STREAM", texts::StreamCallbackMissing);
  Prepared p = prepare(to.BaseURL, to.APIKey, call, true);
  if (p.early) return *p.early;
  auto [dctx, cancel] = Context::WithTimeout(ctx, callTimeout(call));
  absl::Cleanup endCall = [&cancel] { cancel(); };  // as above

  ProviderSSEReader reader(dctx, onDelta);
  long status = 0;
  bool answered = false;
  std::string errBody;
  http::Client::StreamHandlers h;
  h.onResponse = [&](const http::Response& r) {
    answered = true;
    status = r.status;
    return true;
  };
  h.onData = [&](std::string_view piece) {
    if (is2xx(status)) return reader.Feed(piece);
    size_t room = kMaxBody - errBody.size();
    errBody.append(piece.substr(0, std::min(room, piece.size())));
    return piece.size() <= room;
  };
  auto res = client.Stream(dctx, p.req, h);
  if (!answered) {
    return fail("PROVIDER_UNREACHABLE",
                texts::ModelRequestFailed(res ? std::string(texts::NoResponse) : res.error().Text()));
  }
  if (!is2xx(status)) {
    const std::string quoted = text::cappedUTF8(text::trimUnicodeSpace(errBody), kMaxQuotedError);
    return fail("PROVIDER_ERROR", texts::ModelStatusQuoting(status, quoted));
  }
  if (res) {
    reader.End();
  } else if (!reader.Ended()) {
    // The context's own error reads better than the transfer's when it ended the exchange.
    if (auto err = dctx.Err()) reader.Abort(*err);
    else reader.Abort(res.error());
  }
  const auto& outcome = reader.Outcome();
  if (!outcome) return fail("STREAM_FAILED", outcome.error().Text());
  Result r;
  r.FinishReason = outcome->empty() ? "stop" : *outcome;
  return r;
}

}  // namespace veldrin::inference
