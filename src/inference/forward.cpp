#include "inference/forward.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <optional>

#include "core/json.h"
#include "core/text.h"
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

// Ends the derived context on every way out, so its deadline entry and callbacks go with it.
struct CancelOnExit {
  CancelFunc cancel;
  ~CancelOnExit() { cancel(); }
};

std::chrono::milliseconds callTimeout(const Call& call) {
  if (call.Timeout.count() <= 0) return std::chrono::duration_cast<std::chrono::milliseconds>(kDefaultTimeout);
  return std::min(call.Timeout, kMaxTimeout);
}

std::string quotedError(std::string_view body) {
  std::string out = text::validUTF8(text::trimUnicodeSpace(body));
  if (out.size() <= kMaxQuotedError) return out;
  size_t n = kMaxQuotedError;
  while (n > 0 && (static_cast<unsigned char>(out[n]) & 0xC0) == 0x80) --n;
  out.resize(n);
  return out;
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
    p.early = fail("MODEL_NOT_CONFIGURED", "本地模型地址未配置");
    return p;
  }
  auto body = requestBody(call, stream);
  if (!body) {
    p.early = fail("ENCODE_FAILED", "构造本地请求失败");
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

veldrin::Result<json::Json> parseLenient(std::string_view body) {
  auto doc = json::Parse(body);
  if (doc) return doc;
  std::string fixed = text::validUTF8(body);
  if (fixed == body) return doc;
  return json::Parse(fixed);
}

// The first choice of a whole answer into content and reason; `found` is false when there is none.
// False when the body is not the expected shape.
bool decodeAnswer(std::string_view body, bool& found, std::string& content, std::string& reason) {
  auto doc = parseLenient(body);
  if (!doc) return false;
  found = false;
  if (doc->is_null()) return true;
  if (!doc->is_object()) return false;
  const json::Json* choices = json::Member(*doc, "choices");
  if (!choices || choices->is_null()) return true;
  if (!choices->is_array()) return false;
  for (const auto& c : *choices) {
    std::string cContent, cReason;
    if (!c.is_null()) {
      if (!c.is_object()) return false;
      if (const json::Json* msg = json::Member(c, "message"); msg && !msg->is_null()) {
        if (!msg->is_object() || !json::ReadString(*msg, "content", cContent)) return false;
      }
      if (!json::ReadString(c, "finish_reason", cReason)) return false;
    }
    if (!found) {
      content = std::move(cContent);
      reason = std::move(cReason);
      found = true;
    }
  }
  return true;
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
  CancelOnExit guard{cancel};

  long status = 0;
  bool answered = false, capped = false;
  std::string body;
  http::Client::StreamHandlers h;
  h.onResponse = [&](const http::Response& r) {
    answered = true;
    status = r.status;
    return true;
  };
  h.onData = [&](std::string_view piece) {
    size_t room = kMaxBody - body.size();
    if (piece.size() > room) {
      body.append(piece.substr(0, room));
      capped = true;
      return false;
    }
    body.append(piece);
    return true;
  };
  auto res = client.Stream(dctx, p.req, h);
  if (!res && !(capped && res.error().Is(http::ErrStopped()))) {
    if (!answered) return fail("PROVIDER_UNREACHABLE", "本地模型请求失败: " + res.error().Text());
    return fail("READ_FAILED", "读取本地模型响应失败");
  }
  if (!is2xx(status)) return fail("PROVIDER_ERROR", "本地模型返回 HTTP " + std::to_string(status));

  bool found = false;
  std::string content, reason;
  if (!decodeAnswer(body, found, content, reason)) return fail("DECODE_FAILED", "解析本地模型响应失败");
  if (!found) return fail("EMPTY_RESPONSE", "本地模型未返回内容");
  Result r;
  r.Content = std::move(content);
  r.FinishReason = reason.empty() ? "stop" : std::move(reason);
  return r;
}

Result ForwardChatCompletionStream(const Context& ctx, http::Client& client, const Endpoint& to, const Call& call) {
  if (!call.OnDelta) return fail("INVALID_STREAM", "流式回调未配置");
  Prepared p = prepare(to.BaseURL, to.APIKey, call, true);
  if (p.early) return *p.early;
  auto [dctx, cancel] = Context::WithTimeout(ctx, callTimeout(call));
  CancelOnExit guard{cancel};

  ProviderSSEReader reader(dctx, call.OnDelta);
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
  if (!answered) return fail("PROVIDER_UNREACHABLE", "本地模型请求失败: " + (res ? "no response" : res.error().Text()));

  if (!is2xx(status)) {
    std::string text = quotedError(errBody);
    return fail("PROVIDER_ERROR", "本地模型返回 HTTP " + std::to_string(status) + ": " + text);
  }
  if (res) {
    reader.End();
  } else if (!reader.Ended()) {
    // The context's own error reads better than the transfer's when it ended the exchange.
    if (auto err = dctx.Err())
      reader.Fail(*err);
    else
      reader.Fail(res.error());
  }
  const auto& outcome = reader.Outcome();
  if (!outcome) return fail("STREAM_FAILED", outcome.error().Text());
  Result r;
  r.FinishReason = outcome->empty() ? "stop" : *outcome;
  return r;
}

}  // namespace veldrin::inference
