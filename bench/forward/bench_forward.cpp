// Streamed forwarding against a plain libcurl read of the same event stream, from a fast local
// server. Prints throughput and time per piece for both, the forwarding's overhead per piece and
// the throughput ratio, measured in one run.
//
//   bench_forward [pieces]   (default 200000)
#include <curl/curl.h>
#include <httplib.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "inference/forward.h"

using namespace veldrin;
using Clock = std::chrono::steady_clock;

namespace {

// A chunk shaped like the ones real servers send, a few bytes of text each.
std::string eventStream(size_t pieces) {
  std::string body;
  // An event comes to 190 to 192 bytes with its counter of one to three digits, so 200 per piece
  // keeps the string from reallocating while the loop appends.
  body.reserve(pieces * 200);
  for (size_t i = 0; i < pieces; ++i) {
    body +=
        "data: {\"id\":\"chatcmpl-bench\",\"object\":\"chat.completion.chunk\",\"created\":1772423572,"
        "\"model\":\"bench\",\"choices\":[{\"index\":0,\"delta\":{\"content\":\" tok";
    body += std::to_string(i % 1000);
    body += "\"},\"logprobs\":null,\"finish_reason\":null}]}\n\n";
  }
  // The closing event has empty content. The exit status compares delivered pieces with the
  // requested count, so this event must not reach OnDelta as a piece.
  body +=
      "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"\"},\"finish_reason\":\"stop\"}]}\n\ndata: [DONE]\n\n";
  return body;
}

// For the plain read, bytes counts the whole event stream and pieces stays 0. For forwarding,
// bytes counts just the text handed to OnDelta.
struct Run {
  double seconds = 0;
  size_t bytes = 0;
  size_t pieces = 0;
};

// libcurl ends the transfer with a write error if the callback returns anything but the size it
// was given, so the full count goes back.
size_t countBytes(char*, size_t size, size_t n, void* user) {
  *static_cast<size_t*>(user) += size * n;
  return size * n;
}

Run plainCurl(const std::string& url, const std::string& body) {
  Run r;
  CURL* e = curl_easy_init();
  curl_slist* hdrs = nullptr;
  hdrs = curl_slist_append(hdrs, "Content-Type: application/json");
  hdrs = curl_slist_append(hdrs, "Accept: text/event-stream");
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, hdrs);
  // Setting this makes the request a POST. libcurl keeps the pointer without copying, so body has
  // to outlive the perform call.
  curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, countBytes);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &r.bytes);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  auto start = Clock::now();
  CURLcode rc = curl_easy_perform(e);
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (rc != CURLE_OK) std::fprintf(stderr, "plain read failed: %s\n", curl_easy_strerror(rc));
  curl_slist_free_all(hdrs);
  curl_easy_cleanup(e);
  return r;
}

Run forwarded(const std::string& base) {
  Run r;
  inference::Call call;
  call.Model = "bench";
  call.Messages = {{"user", "go"}};
  call.Stream = true;
  // Captures r by reference, which works because the call below finishes before r goes out of
  // scope.
  call.OnDelta = [&](std::string_view d) -> Status {
    r.pieces++;
    r.bytes += d.size();
    return {};
  };
  http::Client client;
  auto start = Clock::now();
  auto res = inference::ForwardChatCompletionStream(Context::Background(), client, {base, ""}, call);
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (!res.ErrorCode.empty())
    std::fprintf(stderr, "forwarding failed: %s %s\n", res.ErrorCode.c_str(), res.ErrorMessage.c_str());
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  size_t pieces = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 200000;
  const std::string stream = eventStream(pieces);

  httplib::Server svr;
  svr.Post("/v1/chat/completions", [&](const httplib::Request&, httplib::Response& res) {
    // httplib calls the provider again with the grown offset until done() is called. The default
    // 200000 pieces make about 38.4 MB, sent in 586 writes of at most 64 KiB.
    res.set_chunked_content_provider("text/event-stream", [&](size_t offset, httplib::DataSink& sink) {
      // Large writes: the server should be the cheapest part of the exchange.
      size_t n = std::min<size_t>(64 << 10, stream.size() - offset);
      if (!sink.write(stream.data() + offset, n)) return false;
      if (offset + n == stream.size()) sink.done();
      return true;
    });
  });
  // Binding here, before the thread starts, makes the port known for the URLs below.
  int port = svr.bind_to_any_port("127.0.0.1");
  std::thread th([&] { svr.listen_after_bind(); });
  while (!svr.is_running()) std::this_thread::yield();
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  const std::string reqBody = R"({"messages":[{"role":"user","content":"go"}],"model":"bench","stream":true})";

  curl_global_init(CURL_GLOBAL_DEFAULT);
  // Warm up both paths, then alternate and keep each one's best round.
  plainCurl(base + "/v1/chat/completions", reqBody);
  forwarded(base);
  // The huge starting time lets the first measured round replace it. A Run is copied whole, so its
  // time and counts come from the same round.
  Run plain{1e9}, fwd{1e9};
  for (int round = 0; round < 5; ++round) {
    Run p = plainCurl(base + "/v1/chat/completions", reqBody);
    Run f = forwarded(base);
    if (p.seconds < plain.seconds) plain = p;
    if (f.seconds < fwd.seconds) fwd = f;
  }
  svr.stop();
  th.join();

  const double mib = 1024.0 * 1024.0;
  std::printf("stream: %zu pieces, %.1f MiB of events\n", pieces, stream.size() / mib);
  std::printf("plain libcurl read : %8.1f ms  %8.1f MiB/s  %10.0f pieces/s  %7.3f us/piece\n", plain.seconds * 1e3,
              plain.bytes / mib / plain.seconds, pieces / plain.seconds, plain.seconds * 1e6 / pieces);
  // The MiB/s here divides the size of the event stream, not fwd.bytes, so both lines compare the
  // same input.
  std::printf("forwarding (stream): %8.1f ms  %8.1f MiB/s  %10.0f pieces/s  %7.3f us/piece  (%zu pieces delivered)\n",
              fwd.seconds * 1e3, stream.size() / mib / fwd.seconds, fwd.pieces / fwd.seconds,
              fwd.seconds * 1e6 / pieces, fwd.pieces);
  // For example, 100 ms forwarded against 60 ms plain over 200000 pieces is 40000 us / 200000 =
  // 0.2 us per piece.
  std::printf("overhead per piece : %.3f us\n", (fwd.seconds - plain.seconds) * 1e6 / pieces);
  std::printf("throughput ratio (forwarding / plain read): %.3f\n", plain.seconds / fwd.seconds);
  // The exit status reflects the delivered count of the best forwarding round, not its speed.
  return fwd.pieces == pieces ? 0 : 1;
}
