/*
 * Serves canned chat completions over HTTP, with failures that can be switched on while requests
 * are in flight. The constructor registers the routes. A chat request copies the options under
 * mu_, checks the body, and then either fails as the mode says or builds the answer pieces, which
 * go out whole or as a stream. Apply swaps in a checked set of options and wakes cv_, where
 * hanging and stalled requests wait for the mode to change. Stop raises stopping_ and wakes the
 * same waiters before it stops the HTTP server.
 */
#include "devstack/mockmodel.h"

#include <charconv>

#include "core/json.h"

namespace veldrin::devstack {

namespace {

// The prefix is only removed when present, so "status:503" and a bare "503" both give 503. The
// digits must be used up and lie in 400..599: "status:50x" and "status:200" give nullopt, as do
// named modes such as "drop".
std::optional<int> failStatus(const std::string& mode) {
  std::string_view digits = mode;
  if (digits.starts_with("status:")) digits.remove_prefix(7);
  int code = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), code);
  if (ec != std::errc() || p != digits.data() + digits.size() || code < 400 || code > 599) return std::nullopt;
  return code;
}

OJson mockError(std::string_view message, std::string_view type, std::string_view code) {
  return OJson{{"error", {{"message", message}, {"type", type}, {"code", code}}}};
}

// The replace handler turns invalid UTF-8 into U+FFFD; the default one would throw while an answer
// is being built.
std::string dumpJson(const OJson& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

}  // namespace

Status ValidateFailMode(const std::string& mode) {
  if (mode == "none" || mode == "drop" || mode == "stall" || mode == "hang" || failStatus(mode)) return {};
  return Fail("unknown failure mode \"" + mode + "\" (none, status:NNN, drop, stall, hang)");
}

MockModel::MockModel(MockModelOptions opts) : opts_(std::move(opts)) { routes(); }

MockModel::~MockModel() { Stop(); }

Status MockModel::Start(const HostPort& at) { return http_.Start(at); }

void MockModel::Stop() {
  {
    // Set under mu_, so that a waiter cannot find the flag down, miss the notify and then go to
    // sleep.
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  // Waiters go first: a handler blocked in waitWhileMode would otherwise keep its worker busy
  // while the HTTP server shuts down.
  cv_.notify_all();
  http_.Stop();
}

// Edits a copy and stores it once every member has passed, so a patch with one bad member changes
// nothing. {"chunks": 3} alone keeps the mode, delay and models as they were.
Status MockModel::Apply(const nlohmann::json& patch) {
  if (!patch.is_object()) return Fail("expected a JSON object");
  MockModelOptions next;
  {
    std::lock_guard lk(mu_);
    next = opts_;
  }
  try {
    if (patch.contains("fail")) next.fail = patch.at("fail").get<std::string>();
    // get<int>() converts any JSON number, so 2.5 becomes 2; a string throws and is refused below.
    if (patch.contains("chunks")) next.chunks = patch.at("chunks").get<int>();
    if (patch.contains("chunkDelayMs")) next.chunkDelayMs = patch.at("chunkDelayMs").get<int>();
    if (patch.contains("models")) next.models = patch.at("models").get<std::vector<std::string>>();
  } catch (const nlohmann::json::exception&) {
    return Fail("fail must be a string, chunks and chunkDelayMs numbers, models a list of strings");
  }
  if (auto st = ValidateFailMode(next.fail); !st) return st;
  if (next.chunks < 1 || next.chunkDelayMs < 0) return Fail("chunks must be at least 1 and chunkDelayMs not negative");
  {
    std::lock_guard lk(mu_);
    opts_ = std::move(next);
  }
  // Requests parked in waitWhileMode look at the new mode now; if it is still theirs, they go back
  // to waiting.
  cv_.notify_all();
  return {};
}

OJson MockModel::State() {
  std::lock_guard lk(mu_);
  return OJson{{"fail", opts_.fail},
               {"chunks", opts_.chunks},
               {"chunkDelayMs", opts_.chunkDelayMs},
               {"models", opts_.models},
               {"chatRequests", chatRequests_}};
}

bool MockModel::waitWhileMode(const std::string& mode) {
  std::unique_lock lk(mu_);
  // Tests the live opts_, not the snapshot the request works with, or a change made by Apply would
  // go unseen. If the mode has already moved on, the call returns at once.
  cv_.wait(lk, [&] { return stopping_ || opts_.fail != mode; });
  return !stopping_;
}

bool MockModel::pause(int ms) {
  std::unique_lock lk(mu_);
  // wait_for returns the predicate's value: true once stopping_ is set, false when the time has
  // run out, hence the negation. A change of mode also wakes it, but it then waits out the time
  // left.
  return !cv_.wait_for(lk, std::chrono::milliseconds(ms), [&] { return stopping_; });
}

void MockModel::routes() {
  auto& s = http_.server();
  auto openaiModels = [this](const Req&, Res& res) {
    OJson data = OJson::array();
    // Kept in a local because, before C++23, looping over State()["models"] directly would refer
    // into a destroyed temporary.
    const OJson state = State();
    for (const auto& m : state["models"])
      data.push_back({{"id", m}, {"object", "model"}, {"created", 0}, {"owned_by", "mockmodel"}});
    ReplyJson(res, 200, OJson{{"object", "list"}, {"data", data}});
  };
  s.Get("/v1/models", openaiModels);
  s.Get("/models", openaiModels);
  s.Get("/api/tags", [this](const Req&, Res& res) {
    OJson list = OJson::array();
    const OJson state = State();
    for (const auto& m : state["models"])
      list.push_back({{"name", m}, {"model", m}, {"modified_at", "2024-01-01T00:00:00Z"}, {"size", 0}});
    ReplyJson(res, 200, OJson{{"models", list}});
  });
  s.Post("/v1/chat/completions", [this](const Req& q, Res& r) { chat(q, r); });
  s.Get("/admin/mode", [this](const Req&, Res& res) { ReplyJson(res, 200, State()); });
  s.Post("/admin/mode", [this](const Req& req, Res& res) {
    auto body = json::Parse(req.body);
    Status st = body ? Apply(*body) : Status(Fail("body is not JSON"));
    if (!st) return ReplyJson(res, 400, mockError(st.error().Text(), "invalid_request_error", "bad_mode"));
    ReplyJson(res, 200, State());
  });
}

namespace {

// The content of the last user message given as a plain string; "" when there is none.
std::string lastUserText(const json::Json& body) {
  // Overwritten by each match, so the latest one wins. User messages whose content is a list are
  // passed over, and an earlier plain one may be echoed instead.
  std::string last;
  if (body.contains("messages") && body["messages"].is_array())
    for (const auto& m : body["messages"])
      if (m.is_object() && m.value("role", "") == "user" && m.contains("content") && m["content"].is_string())
        last = m["content"].get<std::string>();
  return last;
}

// "echo: <text>", then " 2" ... " N" for N chunks.
std::vector<std::string> answerPieces(const std::string& last, int chunks) {
  // The first piece carries the whole echo: "hi" with 3 chunks gives "echo: hi", " 2", " 3".
  std::vector<std::string> pieces{"echo: " + last};
  for (int i = 2; i <= chunks; ++i) pieces.push_back(" " + std::to_string(i));
  return pieces;
}

}  // namespace

void MockModel::chat(const Req& req, Res& res) {
  MockModelOptions o;
  {
    std::lock_guard lk(mu_);
    // One snapshot serves the whole request, so an Apply in the meantime cannot change the piece
    // count or delay halfway.
    o = opts_;
    // Counted before any check, so refused and failing requests show up in chatRequests too.
    ++chatRequests_;
  }
  auto body = json::Parse(req.body);
  if (!body || !body->is_object() || !body->contains("model") || !(*body)["model"].is_string())
    return ReplyJson(res, 400,
                     mockError("a JSON body with a model is required", "invalid_request_error", "bad_request"));
  const std::string model = (*body)["model"].get<std::string>();
  if (std::find(o.models.begin(), o.models.end(), model) == o.models.end())
    return ReplyJson(res, 404,
                     mockError("model '" + model + "' not found", "invalid_request_error", "model_not_found"));
  const bool stream = body->value("stream", false);

  // Comes after the body and model checks: an unlisted model gets its 404 even in mode
  // "status:503".
  if (auto code = failStatus(o.fail))
    return ReplyJson(res, *code, mockError("mock failure", "server_error", "mock_failure"));
  if (o.fail == "hang") {
    // The result is not needed, since a change of mode and a stop get the same 503.
    waitWhileMode("hang");
    return ReplyJson(res, 503, mockError("released from hang", "server_error", "released"));
  }

  auto pieces = answerPieces(lastUserText(*body), o.chunks);
  std::string id = "chatcmpl-mock-" + RandomHex(6);
  if (stream) return answerStream(res, o, std::move(pieces), std::move(id), model);
  answerWhole(res, o, pieces, id, model);
}

void MockModel::answerWhole(Res& res, const MockModelOptions& o, const std::vector<std::string>& pieces,
                            const std::string& id, const std::string& model) {
  std::string text;
  for (const auto& p : pieces) text += p;
  // Shared with the content provider, which runs after this method has returned.
  auto answer = std::make_shared<std::string>(dumpJson(
      OJson{{"id", id},
            {"object", "chat.completion"},
            {"created", Time::Now().UnixSec()},
            {"model", model},
            {"choices",
             OJson::array(
                 {{{"index", 0}, {"message", {{"role", "assistant"}, {"content", text}}}, {"finish_reason", "stop"}}})},
            {"usage", {{"prompt_tokens", 1}, {"completion_tokens", o.chunks}, {"total_tokens", 1 + o.chunks}}}}));
  const bool drop = o.fail == "drop";
  // The full size is announced even for "drop", so a client that receives half the bytes can tell
  // that the body was cut short.
  res.set_content_provider(answer->size(), "application/json",
                           [answer, drop](size_t offset, size_t length, httplib::DataSink& sink) {
                             if (drop) {  // half the promised body, then the connection goes
                               sink.write(answer->data(), answer->size() / 2);
                               return false;
                             }
                             return sink.write(answer->data() + offset, length);
                           });
}

void MockModel::answerStream(Res& res, const MockModelOptions& o, std::vector<std::string> pieces, std::string id,
                             std::string model) {
  res.set_header("Cache-Control", "no-cache");
  // Captures copies because chat has returned by the time this runs. One call writes the whole
  // stream, pauses included.
  res.set_chunked_content_provider("text/event-stream", [this, o, pieces, id, model](size_t, httplib::DataSink& sink) {
    auto event = [&](OJson delta, OJson finish) {
      std::string s = "data: " +
                      dumpJson(OJson{
                          {"id", id},
                          {"object", "chat.completion.chunk"},
                          {"created", Time::Now().UnixSec()},
                          {"model", model},
                          {"choices", OJson::array({{{"index", 0}, {"delta", delta}, {"finish_reason", finish}}})}}) +
                      "\n\n";
      return sink.write(s.data(), s.size());
    };
    // The cut comes after at least one piece, even in a one-piece answer.
    const size_t half = std::max<size_t>(1, (pieces.size() + 1) / 2);
    // Runs one step past the last piece so that the cut is also tested there: one piece gives half
    // = 1, reached at i = 1. Five pieces give half = 3, so pieces 0, 1 and 2 go out first.
    for (size_t i = 0; i <= pieces.size(); ++i) {
      if (i == half && o.fail == "drop") return false;
      if (i == half && o.fail == "stall") {
        // Whatever ends the wait, the stream closes without a finish chunk or [DONE].
        waitWhileMode("stall");
        return false;
      }
      if (i == pieces.size()) break;
      if (i > 0 && !pause(o.chunkDelayMs)) return false;
      OJson delta{{"content", pieces[i]}};
      if (i == 0) delta["role"] = "assistant";
      if (!event(delta, nullptr)) return false;
    }
    // 14 is the length of the literal: 12 characters and two newlines.
    if (!event(OJson::object(), "stop") || !sink.write("data: [DONE]\n\n", 14)) return false;
    sink.done();
    return true;
  });
}

}  // namespace veldrin::devstack
