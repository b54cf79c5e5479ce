#include "controlplane/controlplane.h"

#include <functional>
#include <memory>
#include <utility>

#include "core/json.h"
#include "core/text.h"
#include "core/texts.h"

namespace veldrin::controlplane {

using json::Json;

const Error& ErrUnauthorized() {
  static const Error e = Error::New("unauthorized");
  return e;
}
const Error& ErrConflict() {
  static const Error e = Error::New("conflict");
  return e;
}
const Error& ErrNotFound() {
  static const Error e = Error::New("not found");
  return e;
}

std::string APIError::Text() const {
  if (!Message.empty()) return Message;
  return "control plane error: " + Code;
}

const Error& ErrEmptyID() {
  // Read as a "not found": an empty id names no record, and the user sees that text.
  static const Error e = Error::WithPayload("empty id", APIError{"NOT_FOUND", "", 0}, &ErrNotFound());
  return e;
}

std::string UserMessage(const std::optional<Error>& err) {
  if (!err) return "";
  if (const APIError* api = err->As<APIError>()) {
    if (api->Code == "CONFLICT") return texts::ControlPlaneConflict;
    if (api->Code == "NOT_FOUND") return texts::ControlPlaneNotFound;
    if (api->Code == "UNAUTHORIZED") return texts::ControlPlaneUnauthorized;
    if (api->Code == "SERVICE_UNAVAILABLE") return texts::ControlPlaneUnavailable;
    if (!api->Message.empty()) return api->Message;
  }
  if (err->Is(ErrUnauthorized())) return texts::SessionExpired;
  return texts::ControlPlaneFailed;
}

namespace {

// Decodes a successful reply body into the caller's record.
using Target = std::function<Status(const Json&)>;

Error parseAPIError(long status, std::string_view body) {
  APIError api;
  api.Status = static_cast<int>(status);
  // A body of another shape is not an error of its own: code and message stay empty.
  if (auto doc = json::Parse(body)) {
    if (const Json* env = json::Member(*doc, "error"); env && env->is_object()) {
      if (const Json* c = json::Member(*env, "code"); c && c->is_string()) api.Code = c->get<std::string>();
      if (const Json* m = json::Member(*env, "message"); m && m->is_string()) api.Message = m->get<std::string>();
    }
  }
  const Error* fixed = nullptr;
  if (api.Code == "CONFLICT") fixed = &ErrConflict();
  else if (api.Code == "NOT_FOUND") fixed = &ErrNotFound();
  else if (api.Code == "UNAUTHORIZED") fixed = &ErrUnauthorized();
  if (fixed) return Error::WithPayload(fixed->Text(), std::move(api), fixed);
  if (api.Code.empty() && status == 401) return ErrUnauthorized();
  std::string text = api.Text();
  return Error::WithPayload(std::move(text), std::move(api));
}

bool isAlnumASCII(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool isTokenChar(unsigned char c) {
  if (isAlnumASCII(c)) return true;
  // clang-format off
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
  // clang-format on
}

// First letter and every letter after a hyphen upper case, the rest lower case. A name that is
// not a valid header name stays as it is (and is refused later).
std::string canonicalHeaderKey(std::string_view name) {
  std::string out(name);
  for (unsigned char c : name)
    if (!isTokenChar(c)) return out;
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    else if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

// A value with a line break would let its text start another header. The error names the header
// only: the value may be a token.
Status checkHeader(std::string_view name, std::string_view value) {
  bool nameOK = !name.empty();
  for (unsigned char c : name) nameOK = nameOK && isTokenChar(c);
  if (!nameOK) return Fail("invalid header name \"" + std::string(name) + "\"");
  for (unsigned char c : value)
    if (c == '\r' || c == '\n' || c == '\0') return Fail("invalid header value for \"" + std::string(name) + "\"");
  return {};
}

// Only an absolute http or https URL is sent anywhere; curl would otherwise guess a scheme.
// Texts show the URL with any password masked.
Status checkURL(const std::string& url) {
  if (auto problem = http::URLProblem(url); !problem.empty()) return Fail(problem);
  // curl parsed it, so it starts with a scheme and a colon; curl compares schemes in lower case.
  std::string scheme = text::toLowerASCII(std::string_view(url).substr(0, url.find(':')));
  if (scheme != "http" && scheme != "https")
    return Fail("unsupported protocol scheme \"" + scheme + "\" in \"" + http::RedactURL(url) + "\"");
  return {};
}

http::Headers bearer(std::string_view token) { return {{"Authorization", "Bearer " + std::string(token)}}; }

// "/" + the id as one path segment: everything but unreserved characters is escaped, and a
// segment of dots only is escaped too, so that no id can climb to another path.
std::string segment(std::string_view id) {
  bool dotsOnly = !id.empty() && id.find_first_not_of('.') == std::string_view::npos;
  std::string out = "/";
  for (unsigned char c : id) {
    bool keep = isAlnumASCII(c) || c == '-' || c == '_' || c == '~' || (c == '.' && !dotsOnly);
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      text::appendHex(out, c, /*upper=*/true);
    }
  }
  return out;
}

std::string notObject(const Json& j, std::string_view record) {
  return "json: cannot read " + std::string(j.type_name()) + " into " + std::string(record);
}

// Null reads as the empty record; the first failure in member order is the one reported.
constexpr json::ReadStyle kReplyStyle{notObject, /*nestedFirst=*/false};

// Members of the record read from a JSON object; null reads as the empty record.
Status requireObject(const Json& j, std::string_view record) {
  if (j.is_null() || j.is_object()) return {};
  return Fail(notObject(j, record));
}

template <const char* Name, class T>
Status decode(const Json& j, T& out) {
  return json::Read(j, out, kReplyStyle, Name);
}

constexpr char kSession[] = "session", kAgent[] = "agent", kModel[] = "model", kRelayStatus[] = "relay status";
constexpr auto decodeSession = decode<kSession, SessionDTO>;
constexpr auto decodeAgent = decode<kAgent, AgentDTO>;
constexpr auto decodeModel = decode<kModel, ModelDTO>;
constexpr auto decodeRelayStatus = decode<kRelayStatus, RelayStatusDTO>;

Status decodeModels(const Json& j, std::vector<ModelDTO>& out) {
  if (auto st = requireObject(j, "models reply"); !st) return st;
  const Json* list = json::Member(j, "models");
  if (!list || list->is_null()) return {};
  if (!list->is_array()) return Fail("json: member \"models\" is not an array");
  out.reserve(list->size());
  for (const Json& item : *list) {
    ModelDTO m;
    if (auto st = decodeModel(item, m); !st) return st;
    out.push_back(std::move(m));
  }
  return {};
}

Status decodeLogout(const Json& j) {
  if (auto st = requireObject(j, "logout reply"); !st) return st;
  bool ok = false;
  return json::ReadBool(j, "ok", ok);
}

// A compact object; nlohmann's object keeps its members in ascending name order.
std::string encode(Json body) { return json::Dump(body); }

// A request record as a body. Its members are strings only, so writing cannot fail.
template <class R>
Json body(const R& in) {
  return *json::Write<Json>(in);
}

// Runs one operation with a fresh record as its target and returns the record on success.
template <class T, class Call>
Result<T> into(Status (*decode)(const Json&, T&), Call&& call) {
  T out;
  Target target = [&](const Json& j) { return decode(j, out); };
  if (auto st = call(target); !st) return Fail(st.error());
  return out;
}

}  // namespace

Status DecodeReply(std::string_view kind, long status, std::string_view body) {
  if (status < 200 || status >= 300) {
    Error e = parseAPIError(status, body);
    // Only run, for the fuzzer: the text of any failure must be computable without a fault.
    (void)UserMessage(e);
    return Fail(e);
  }
  auto doc = json::Parse(body);
  if (!doc) return Fail(doc.error());
  if (kind == "session") {
    SessionDTO s;
    return decodeSession(*doc, s);
  }
  if (kind == "agent") {
    AgentDTO a;
    return decodeAgent(*doc, a);
  }
  if (kind == "model") {
    ModelDTO m;
    return decodeModel(*doc, m);
  }
  if (kind == "models") {
    std::vector<ModelDTO> ms;
    return decodeModels(*doc, ms);
  }
  if (kind == "relayStatus") {
    RelayStatusDTO r;
    return decodeRelayStatus(*doc, r);
  }
  if (kind == "logout") return decodeLogout(*doc);
  return Fail("unknown reply kind");
}

struct Client::Transport {
  const std::string& baseURL;
  std::chrono::milliseconds limit;
  http::Client& http;

  Result<http::Request> build(std::string method, std::string_view path, const http::Headers& headers) const {
    http::Request req;
    req.method = std::move(method);
    req.url = baseURL + std::string(path);
    req.timeout = limit;
    req.maxBody = kMaxReplyBytes;
    if (auto st = checkURL(req.url); !st) return Fail(st.error());
    for (const auto& [name, value] : headers) {
      if (auto st = checkHeader(name, value); !st) return Fail(st.error());
      req.headers.emplace_back(canonicalHeaderKey(name), value);
    }
    return req;
  }

  Status send(const Context& ctx, const http::Request& req, const Target* target) const {
    auto resp = http.Do(ctx, req);
    if (!resp) return Fail(resp.error());
    // A redirect the client would not follow (a body to another origin, https to http) is no answer.
    if (resp->status >= 300) return Fail(parseAPIError(resp->status, resp->body));
    if (!target || resp->body.empty()) return {};
    auto doc = json::Parse(resp->body);
    if (!doc) return Fail(Error::Wrap("decode control plane response", doc.error()));
    if (auto st = (*target)(*doc); !st) return Fail(Error::Wrap("decode control plane response", st.error()));
    return {};
  }

  Status getJSON(const Context& ctx, std::string_view path, const http::Headers& headers, const Target& target) const {
    auto req = build("GET", path, headers);
    if (!req) return Fail(req.error());
    return send(ctx, *req, &target);
  }

  Status postJSON(const Context& ctx, std::string_view path, const http::Headers& headers,
                  const std::optional<Json>& body, const Target* target) const {
    http::Headers all = headers;
    all.emplace_back("Content-Type", "application/json");
    auto req = build("POST", path, all);
    if (!req) return Fail(req.error());
    if (body) req->body = encode(*body);
    return send(ctx, *req, target);
  }

  Status deleteJSON(const Context& ctx, std::string_view path, const http::Headers& headers) const {
    auto req = build("DELETE", path, headers);
    if (!req) return Fail(req.error());
    return send(ctx, *req, nullptr);
  }
};

Client::Client(std::string_view baseURL, std::chrono::milliseconds limit) : baseURL_(baseURL), limit_(limit) {
  while (!baseURL_.empty() && baseURL_.back() == '/') baseURL_.pop_back();
}

Client::Transport Client::transport() const { return Transport{baseURL_, limit_, http_}; }

Result<SessionDTO> Client::Login(const Context& ctx, std::string_view username, std::string_view password) const {
  Json body = {{"username", std::string(username)}, {"password", std::string(password)}};
  return into<SessionDTO>(decodeSession,
                          [&](const Target& t) { return transport().postJSON(ctx, "/api/auth/login", {}, body, &t); });
}

Status Client::Logout(const Context& ctx, std::string_view accessToken) const {
  Target t = decodeLogout;
  return transport().postJSON(ctx, "/api/auth/logout", bearer(accessToken), std::nullopt, &t);
}

Result<SessionDTO> Client::Me(const Context& ctx, std::string_view accessToken) const {
  return into<SessionDTO>(
      decodeSession, [&](const Target& t) { return transport().getJSON(ctx, "/api/auth/me", bearer(accessToken), t); });
}

Result<AgentDTO> Client::RegisterAgent(const Context& ctx, std::string_view accessToken,
                                       const RegisterAgentInput& in) const {
  return into<AgentDTO>(decodeAgent, [&](const Target& t) {
    return transport().postJSON(ctx, "/api/agents/register", bearer(accessToken), body(in), &t);
  });
}

Result<std::vector<ModelDTO>> Client::ListModels(const Context& ctx, std::string_view accessToken) const {
  return into<std::vector<ModelDTO>>(
      decodeModels, [&](const Target& t) { return transport().getJSON(ctx, "/api/models", bearer(accessToken), t); });
}

Result<ModelDTO> Client::GetModel(const Context& ctx, std::string_view accessToken, std::string_view id) const {
  if (id.empty()) return Fail(ErrEmptyID());
  return into<ModelDTO>(decodeModel, [&](const Target& t) {
    return transport().getJSON(ctx, "/api/models" + segment(id), bearer(accessToken), t);
  });
}

Result<ModelDTO> Client::SaveModelDraft(const Context& ctx, std::string_view accessToken,
                                        const SaveModelInput& in) const {
  return into<ModelDTO>(decodeModel, [&](const Target& t) {
    return transport().postJSON(ctx, "/api/models", bearer(accessToken), body(in), &t);
  });
}

Result<ModelDTO> Client::ReportDetection(const Context& ctx, std::string_view accessToken, std::string_view id,
                                         bool passed, std::string_view message) const {
  if (id.empty()) return Fail(ErrEmptyID());
  Json body = {{"ok", passed}, {"message", std::string(message)}};
  return into<ModelDTO>(decodeModel, [&](const Target& t) {
    return transport().postJSON(ctx, "/api/models" + segment(id) + "/detect-result", bearer(accessToken), body, &t);
  });
}

Result<ModelDTO> Client::PublishModel(const Context& ctx, std::string_view accessToken, std::string_view id,
                                      const PublishModelInput& in) const {
  if (id.empty()) return Fail(ErrEmptyID());
  return into<ModelDTO>(decodeModel, [&](const Target& t) {
    return transport().postJSON(ctx, "/api/models" + segment(id) + "/publish", bearer(accessToken), body(in), &t);
  });
}

Result<ModelDTO> Client::DelistModel(const Context& ctx, std::string_view accessToken, std::string_view id) const {
  if (id.empty()) return Fail(ErrEmptyID());
  return into<ModelDTO>(decodeModel, [&](const Target& t) {
    return transport().postJSON(ctx, "/api/models" + segment(id) + "/delist", bearer(accessToken), Json::object(), &t);
  });
}

Status Client::DeleteModel(const Context& ctx, std::string_view accessToken, std::string_view id) const {
  if (id.empty()) return Fail(ErrEmptyID());
  return transport().deleteJSON(ctx, "/api/models" + segment(id), bearer(accessToken));
}

Result<RelayStatusDTO> Client::GetRelayStatus(const Context& ctx, std::string_view accessToken,
                                              std::string_view agentID) const {
  if (agentID.empty()) return Fail(ErrEmptyID());
  return into<RelayStatusDTO>(decodeRelayStatus, [&](const Target& t) {
    return transport().getJSON(ctx, "/api/agents" + segment(agentID) + "/relay-status", bearer(accessToken), t);
  });
}

}  // namespace veldrin::controlplane
