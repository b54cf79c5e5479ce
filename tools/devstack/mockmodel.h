#pragma once
// A mock local model server speaking the OpenAI-compatible API (/v1/models, /models,
// /v1/chat/completions whole and streamed) and Ollama's /api/tags, with settable models, chunk
// count, chunk delay and failure modes that /admin/mode can change at run time.
//
// The answer to a chat is "echo: <last user message>" followed by " 2", " 3", ... " N"; a
// stream sends exactly those N pieces, in that order.
//
// Failure modes (chat completions only; listing keeps working):
//   none        normal answers
//   status:NNN  every chat answers HTTP NNN with an error body
//   drop        the connection is cut after half the answer (streams: after ceil(N/2) pieces)
//   stall       streams send half the pieces, then nothing more until the mode changes
//   hang        no answer at all until the mode changes or the server stops
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "devstack/util.h"

namespace veldrin::devstack {

struct MockModelOptions {
  std::vector<std::string> models{"mock-small", "mock-large"};
  int chunks = 5;
  int chunkDelayMs = 20;
  std::string fail = "none";
};

// Checks a failure mode text ("none", "status:503", "drop", "stall", "hang").
Status ValidateFailMode(const std::string& mode);

class MockModel {
 public:
  explicit MockModel(MockModelOptions opts);
  ~MockModel();

  Status Start(const HostPort& at);
  void Stop();
  int Port() const { return http_.Port(); }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(Port()); }

  // Applies the members present in `patch` ("fail", "chunks", "chunkDelayMs", "models").
  Status Apply(const nlohmann::json& patch);
  OJson State();

 private:
  using Req = httplib::Request;
  using Res = httplib::Response;
  void routes();
  void chat(const Req&, Res&);
  // The two ways an answer goes out, both honouring the "drop" and "stall" modes of `o`.
  static void answerWhole(Res& res, const MockModelOptions& o, const std::vector<std::string>& pieces,
                          const std::string& id, const std::string& model);
  void answerStream(Res& res, const MockModelOptions& o, std::vector<std::string> pieces, std::string id,
                    std::string model);
  // Waits until the mode is no longer `mode` or the server stops; false when it stops.
  bool waitWhileMode(const std::string& mode);
  // Waits `ms`, cut short by Stop; false when stopping.
  bool pause(int ms);

  HttpRunner http_{HttpRunner::kStreamWorkers};  // every stream of the agent at once
  std::mutex mu_;
  std::condition_variable cv_;
  MockModelOptions opts_;
  int64_t chatRequests_ = 0;
  bool stopping_ = false;
};

}  // namespace veldrin::devstack
