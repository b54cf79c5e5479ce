// The agent's handling of whatever a relay sends once the stream is live: a sequence of server
// messages (each a length-prefixed protobuf) read by the receive loop, inference requests answered
// by a handler that echoes, streams and fails. Every answer written must stay below the send limit,
// be valid UTF-8 where it is text, and every request gets exactly one final answer.
#include <google/protobuf/stubs/logging.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/text.h"
#include "relay/session.h"

using namespace veldrin;
namespace v1 = ::relay::v1;
namespace vr = veldrin::relay;

namespace {

// Takes each write and completes it when pumped, as a transport would on its own thread.
class ScriptedWire : public vr::wire {
 public:
  void startWrite(const v1::RelayClientMessage* msg, bool) override {
    if (msg->ByteSizeLong() > vr::kMaxSendMessageBytes) std::abort();
    std::lock_guard lk(mu_);
    out_.push_back(*msg);
    pending_ = true;
    cv_.notify_all();
  }
  // Completes the write in flight, waiting a little for one; false when there was none.
  bool pump(vr::outbox& out) {
    {
      std::unique_lock lk(mu_);
      if (!cv_.wait_for(lk, std::chrono::milliseconds(1), [&] { return pending_; })) return false;
      pending_ = false;
    }
    out.written(true);
    return true;
  }

  std::vector<v1::RelayClientMessage> Out() {
    std::lock_guard lk(mu_);
    return out_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool pending_ = false;
  std::vector<v1::RelayClientMessage> out_;
};

class Handler : public vr::InferenceHandler {
 public:
  inference::Result HandleInference(const Context&, const inference::Call& call) override {
    inference::Result r;
    std::string text;
    for (const auto& m : call.Messages) text += m.Content;
    if (!call.Model.empty() && call.Model[0] == 'e') {
      r.ErrorCode = call.Model;
      r.ErrorMessage = text;
      return r;
    }
    if (call.Stream) {
      // Pieces as the text gives them: split at '|'.
      size_t start = 0;
      while (start <= text.size()) {
        size_t bar = std::min(text.find('|', start), text.size());
        if (bar > start && !call.OnDelta(std::string_view(text).substr(start, bar - start))) break;
        start = bar + 1;
      }
      r.FinishReason = call.Model;
      return r;
    }
    r.Content = text;
    r.FinishReason = "stop";
    return r;
  }
};

bool validText(const std::string& s) { return text::validUTF8(s) == s; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  google::protobuf::SetLogHandler(nullptr);  // invalid UTF-8 in a string field is expected here
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<v1::RelayServerMessage> msgs;
  size_t off = 0;
  while (off + 2 <= size && msgs.size() < 64) {
    size_t len = (size_t(data[off]) << 8 | data[off + 1]);
    off += 2;
    len = std::min(len, size - off);
    v1::RelayServerMessage m;
    if (m.ParseFromArray(data + off, static_cast<int>(len))) msgs.push_back(std::move(m));
    off += len;
  }
  // Texts larger than any input, so that the size limits are reached: a first message whose
  // content starts with "**" becomes 5 MiB of its third byte.
  for (auto& m : msgs)
    if (m.has_inference_request() && m.inference_request().messages_size() > 0) {
      auto* c = m.mutable_inference_request()->mutable_messages(0)->mutable_content();
      if (c->size() > 2 && c->starts_with("**")) *c = std::string(5 << 20, (*c)[2]);
    }

  ScriptedWire stream;
  auto out = std::make_shared<vr::outbox>(&stream);
  vr::TaskGroup tasks;
  auto cfg = std::make_shared<vr::sessionConfig>();
  cfg->Tasks = &tasks;
  cfg->MaxInferences = 4;
  cfg->Handler = std::make_shared<Handler>();
  std::atomic<bool> served{false};
  std::thread transport([&] {
    while (!served) stream.pump(*out);
    while (stream.pump(*out)) {
    }
  });
  for (auto& m : msgs)
    if (vr::receive(Context::Background(), m, out, cfg)) break;
  // Every request is answered before the stream ends, so that none is lost.
  tasks.Wait();
  served = true;
  transport.join();
  out->close();

  std::map<std::string, int> finals;
  for (const auto& m : stream.Out()) {
    if (m.has_inference_response()) {
      const auto& r = m.inference_response();
      if (!validText(r.request_id()) || !validText(r.content()) || !validText(r.error().message())) std::abort();
      finals[r.request_id()]++;
    } else if (m.has_inference_response_complete()) {
      const auto& r = m.inference_response_complete();
      if (!validText(r.request_id()) || !validText(r.error().message())) std::abort();
      finals[r.request_id()]++;
    } else if (m.has_inference_response_chunk()) {
      if (m.inference_response_chunk().delta().empty() || !validText(m.inference_response_chunk().delta()))
        std::abort();
    }
  }
  size_t requests = 0;
  for (const auto& m : msgs) {
    if (m.has_error()) break;  // the relay ended the stream there
    requests += m.has_inference_request() ? 1 : 0;
  }
  // Ids may repeat, so compare totals: exactly one final answer per request.
  size_t total = 0;
  for (auto& [id, n] : finals) total += n;
  if (total != requests) std::abort();
  return 0;
}
