/*
 * Keeps items in a map, with one mutex guarding the items, the injected errors and the write
 * counter together.
 */
#include "keychain/memory.h"

namespace veldrin::keychain {

Status MemoryKeychain::Store(std::string_view item, std::string_view secret) {
  std::lock_guard lk(mu_);
  // Tested before any change, so a refused write leaves the old secret in place and is not
  // counted.
  if (writeErr_) return Fail(*writeErr_);
  items_.insert_or_assign(std::string(item), std::string(secret));
  ++writes_;
  return {};
}

Result<std::optional<std::string>> MemoryKeychain::Read(std::string_view item) {
  std::lock_guard lk(mu_);
  if (readErr_) return Fail(*readErr_);
  auto it = items_.find(item);
  // A missing item is a success holding nullopt, distinct from the failure above.
  if (it == items_.end()) return std::optional<std::string>();
  return std::optional<std::string>(it->second);
}

Status MemoryKeychain::Remove(std::string_view item) {
  std::lock_guard lk(mu_);
  if (writeErr_) return Fail(*writeErr_);
  if (auto it = items_.find(item); it != items_.end()) items_.erase(it);
  // Counts even when there was nothing to erase.
  ++writes_;
  return {};
}

void MemoryKeychain::FailReads(std::optional<Error> err) {
  std::lock_guard lk(mu_);
  readErr_ = std::move(err);
}

void MemoryKeychain::FailWrites(std::optional<Error> err) {
  std::lock_guard lk(mu_);
  writeErr_ = std::move(err);
}

std::map<std::string, std::string> MemoryKeychain::Items() const {
  std::lock_guard lk(mu_);
  // Returns a copy, which later writes do not affect.
  return {items_.begin(), items_.end()};
}

int MemoryKeychain::Writes() const {
  std::lock_guard lk(mu_);
  return writes_;
}

}  // namespace veldrin::keychain
