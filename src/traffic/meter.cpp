#include "traffic/meter.h"

#include "core/text.h"

namespace veldrin::traffic {

Meter::Request::~Request() {
  if (c_) c_->inFlight.fetch_sub(1, std::memory_order_relaxed);
}

void Meter::Request::End(std::string_view errorCode, std::string_view errorMessage, const Time& at) {
  counters* c = std::exchange(c_, nullptr);
  if (!c) return;
  if (!errorCode.empty()) {
    std::string text(errorCode);
    if (!errorMessage.empty()) text.append(": ").append(errorMessage);
    text = text::cappedUTF8(text, kMaxErrorBytes);
    std::lock_guard lk(c->errorMu);
    c->lastError = std::move(text);
  }
  // Requests end out of order: keep the latest end.
  int64_t ms = at.UnixMilli();
  int64_t seen = c->lastEndMs.load(std::memory_order_relaxed);
  while (seen < ms && !c->lastEndMs.compare_exchange_weak(seen, ms, std::memory_order_relaxed)) {
  }
  // In this order, with Snapshot reading in the opposite one: whoever sees the request counted
  // also sees its time and error, whoever sees its failure also sees it counted (failures never
  // exceed requests), and one that is no longer in flight is always seen finished.
  c->requests.fetch_add(1, std::memory_order_release);
  if (!errorCode.empty()) c->failures.fetch_add(1, std::memory_order_release);
  c->inFlight.fetch_sub(1, std::memory_order_release);
}

Meter::counters* Meter::find(std::string_view model) const {
  std::shared_lock lk(mu_);
  auto it = byModel_.find(model);
  return it == byModel_.end() ? nullptr : it->second.get();
}

Meter::Request Meter::Begin(std::string_view model) {
  counters* c = find(model);
  if (!c) {
    if (model.size() > kMaxModelBytes) return Request();
    std::unique_lock lk(mu_);
    // Another thread may have added the model between the two locks. Looking before the limit
    // check also keeps known models counting in a full table.
    auto it = byModel_.find(model);
    if (it != byModel_.end()) {
      c = it->second.get();
    } else {
      if (byModel_.size() >= kMaxModels) return Request();
      auto fresh = std::make_unique<counters>(std::string(model));
      c = fresh.get();
      byModel_.emplace(c->model, std::move(fresh));
    }
  }
  c->inFlight.fetch_add(1, std::memory_order_relaxed);
  return Request(c);
}

std::vector<ModelTraffic> Meter::Snapshot() const {
  std::vector<counters*> all;
  {
    std::shared_lock lk(mu_);
    all.reserve(byModel_.size());
    for (const auto& [model, c] : byModel_) all.push_back(c.get());
  }
  std::vector<ModelTraffic> out;
  out.reserve(all.size());
  for (counters* c : all) {
    ModelTraffic t;
    t.model = c->model;
    t.inFlight = c->inFlight.load(std::memory_order_acquire);
    t.failures = c->failures.load(std::memory_order_acquire);
    t.requests = c->requests.load(std::memory_order_acquire);
    t.chunks = c->chunks.load(std::memory_order_relaxed);
    if (int64_t ms = c->lastEndMs.load(std::memory_order_relaxed); ms != counters::kNever)
      t.lastRequestAt = Time::FromUnixMilli(ms);
    {
      std::lock_guard lk(c->errorMu);
      t.lastError = c->lastError;
    }
    out.push_back(std::move(t));
  }
  return out;
}

}  // namespace veldrin::traffic
