// The agent's relay hot path as its own process, for bench_relay: the relay manager with a handler
// that forwards each request to the local model server, the way the application does once it has
// found the model's route (the model name picks a path under the base URL), counting each request
// per model as the application does (BENCH_AGENT_METER=0 leaves the counting out, to measure it).
//
//   relay_agent_host RELAY_ADDR MODEL_BASE_URL
//
// Reads one-byte commands on stdin: 'u' answers on stdout with "<cpu us> <rss KiB> <threads> <sys us>",
// 'q' (or end of input) stops the manager and exits.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include "inference/forward.h"
#include "relay/manager.h"
#include "traffic/meter.h"

using namespace veldrin;

namespace {

class ModelPathHandler : public veldrin::relay::InferenceHandler {
 public:
  ModelPathHandler(std::string base, bool metered) : base_(std::move(base)), metered_(metered) {}
  // Not used: the manager starts every call through StartInference.
  inference::Result HandleInference(const Context& ctx, const inference::Call& c) override {
    std::string url = base_ + "/" + c.Model;
    const inference::Endpoint to{url, ""};
    return c.Stream ? inference::ForwardChatCompletionStream(ctx, client_, to, c)
                    : inference::ForwardChatCompletion(ctx, client_, to, c);
  }
  // As the application does (app/inference_handler.cpp): every call on the client's loop, no
  // thread per request, counted per model until the relay hears its end.
  bool StartInference(const Context& ctx, inference::Call& c, DoneFunc& done) override {
    std::string url = base_ + "/" + c.Model;
    if (!metered_) {
      inference::StartChatCompletion(ctx, client_, {url, ""}, std::move(c), std::move(done));
      return true;
    }
    auto metered = std::make_shared<traffic::Meter::Request>(meter_.Begin(c.Model));
    if (c.Stream && c.OnDelta) {
      c.OnDelta = [onDelta = std::move(c.OnDelta), m = metered.get()](std::string_view piece) -> Status {
        auto st = onDelta(piece);
        if (st) m->Chunk();
        return st;
      };
    }
    inference::StartChatCompletion(ctx, client_, {url, ""}, std::move(c),
                                   [metered, relayDone = std::move(done)](inference::Result r) {
                                     metered->End(r.ErrorCode, r.ErrorMessage, Time::Now());
                                     relayDone(std::move(r));
                                   });
    return true;
  }

 private:
  std::string base_;
  bool metered_;
  traffic::Meter meter_;
  http::Client client_{64, 0};  // as the application keeps one
};

long statusField(const char* name) {
  std::ifstream f("/proc/self/status");
  std::string line;
  size_t n = std::strlen(name);
  while (std::getline(f, line))
    if (line.compare(0, n, name) == 0 && line.size() > n && line[n] == ':') return std::atol(line.c_str() + n + 1);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: relay_agent_host RELAY_ADDR MODEL_BASE_URL\n");
    return 2;
  }
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  ::signal(SIGPIPE, SIG_IGN);
  {
    veldrin::relay::Manager m(argv[1], "bench-device");
    const char* meter = std::getenv("BENCH_AGENT_METER");
    m.SetInferenceHandler(std::make_shared<ModelPathHandler>(argv[2], !(meter && std::strcmp(meter, "0") == 0)));
    m.EnsureRunning(Context::Background(), {"bench-agent", "bench-token"});
    char c;
    while (::read(0, &c, 1) == 1 && c != 'q') {
      if (c != 'u') continue;
      rusage ru{};
      ::getrusage(RUSAGE_SELF, &ru);
      long long user = ru.ru_utime.tv_sec * 1'000'000LL + ru.ru_utime.tv_usec;
      long long sys = ru.ru_stime.tv_sec * 1'000'000LL + ru.ru_stime.tv_usec;
      std::string reply = std::to_string(user + sys) + " " + std::to_string(statusField("VmRSS")) + " " +
                          std::to_string(statusField("Threads")) + " " + std::to_string(sys) + "\n";
      if (::write(1, reply.data(), reply.size()) < 0) break;
    }
  }
  return 0;
}
