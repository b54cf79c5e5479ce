#pragma once
// Inference traffic per model identifier since start: finished requests, failures, requests in
// flight, streamed pieces, when the last request ended and its last error. Kept in memory only.
//
// Made for the relay's hot path: a request finds its model's counters once (a shared lock, taken
// exclusively only the first time an identifier is seen) and then counts with atomics; the one
// lock it may take at its end is its model's own, and only when it failed.
#include <atomic>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/time.h"

namespace veldrin::traffic {

// One model identifier's figures at the moment of asking.
struct ModelTraffic {
  std::string model;
  int64_t requests = 0;  // finished, failed ones included
  int64_t failures = 0;
  int64_t inFlight = 0;
  int64_t chunks = 0;                 // streamed pieces handed on
  std::optional<Time> lastRequestAt;  // end of the last finished request (UTC, milliseconds)
  std::string lastError;              // the last failure's code and message; "" when none yet
};

class Meter {
  struct counters;

 public:
  // A relay that sends any identifier it likes must not make the table grow without bound: at most
  // this many identifiers are counted, each at most this long. Others go uncounted.
  static constexpr size_t kMaxModels = 1024;
  static constexpr size_t kMaxModelBytes = 1024;
  // A failure's text is kept up to this many bytes (a local server's quoted answer can be long).
  static constexpr size_t kMaxErrorBytes = 4096;

  // One request from Begin to End. Counts as in flight until End, or until destroyed without it
  // (then it counts as neither finished nor failed).
  class Request {
   public:
    Request() = default;
    Request(Request&& o) noexcept : c_(std::exchange(o.c_, nullptr)) {}
    Request& operator=(Request&&) = delete;
    ~Request();

    // One streamed piece was handed on.
    void Chunk() {
      if (c_) c_->chunks.fetch_add(1, std::memory_order_relaxed);
    }
    // Ends the request: failed when `errorCode` is not empty. `at` is when it ended.
    void End(std::string_view errorCode, std::string_view errorMessage, const Time& at);

   private:
    friend class Meter;
    explicit Request(counters* c) : c_(c) {}
    counters* c_ = nullptr;
  };

  Meter() = default;
  Meter(const Meter&) = delete;
  Meter& operator=(const Meter&) = delete;

  // Counts a request for `model` as in flight. The Meter must outlive the request.
  Request Begin(std::string_view model);

  // Every identifier seen since start, in byte order.
  std::vector<ModelTraffic> Snapshot() const;

 private:
  struct counters {
    explicit counters(std::string m) : model(std::move(m)) {}
    const std::string model;
    std::atomic<int64_t> requests{0}, failures{0}, inFlight{0}, chunks{0};
    std::atomic<int64_t> lastEndMs{kNever};
    std::mutex errorMu;
    std::string lastError;  // under errorMu
    static constexpr int64_t kNever = std::numeric_limits<int64_t>::min();
  };

  counters* find(std::string_view model) const;

  mutable std::shared_mutex mu_;
  // Entries are never removed, so a pointer found under the lock stays good without it.
  std::map<std::string, std::unique_ptr<counters>, std::less<>> byModel_;
};

}  // namespace veldrin::traffic
