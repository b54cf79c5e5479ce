#pragma once
// An in-memory credential store for tests, able to refuse reads or writes on demand.
#include <map>
#include <mutex>

#include "keychain/keychain.h"

namespace veldrin::keychain {

class MemoryKeychain : public Keychain {
 public:
  Status Store(std::string_view item, std::string_view secret) override;
  Result<std::optional<std::string>> Read(std::string_view item) override;
  Status Remove(std::string_view item) override;

  // From now on every read (or every write: Store and Remove) fails with `err`; nullopt heals.
  void FailReads(std::optional<Error> err);
  void FailWrites(std::optional<Error> err);

  std::map<std::string, std::string> Items() const;
  // Number of successful Store and Remove calls so far.
  int Writes() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string, std::less<>> items_;
  std::optional<Error> readErr_;
  std::optional<Error> writeErr_;
  int writes_ = 0;
};

}  // namespace veldrin::keychain
