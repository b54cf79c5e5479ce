#pragma once
// Errors are cheap values: a text, an optional cause and an optional typed payload. Fixed errors
// are created once and recognised by identity, also through a chain of wrappers.
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>

namespace veldrin {

class Error {
 public:
  // A new error with its own identity.
  static Error New(std::string text);
  // "<step>: <cause text>", keeping the cause reachable for Is/As.
  static Error Wrap(std::string_view step, const Error& cause);
  // A free text that still unwraps to `cause` (the text is the caller's).
  static Error WithCause(std::string text, const Error& cause);
  // An error carrying a typed payload (found by As<T>), optionally unwrapping to `cause`.
  template <class T>
  static Error WithPayload(std::string text, T payload, const Error* cause = nullptr) {
    auto n = std::make_shared<Node>();
    n->text = std::move(text);
    if (cause) n->cause = cause->node_;
    n->payload = std::make_shared<const T>(std::move(payload));
    n->payloadType = std::type_index(typeid(T));
    return Error(std::move(n));
  }

  const std::string& Text() const;
  // The directly wrapped error, if any.
  std::optional<Error> Cause() const;

  // Identity through the chain: true when `target` is this error or any error it wraps.
  bool Is(const Error& target) const;
  // The first payload of type T in the chain, or nullptr.
  template <class T>
  const T* As() const {
    for (const Node* n = node_.get(); n; n = n->cause.get()) {
      if (n->payload && n->payloadType == std::type_index(typeid(T))) return static_cast<const T*>(n->payload.get());
    }
    return nullptr;
  }

  // Same identity (not same text).
  bool SameAs(const Error& other) const { return node_ == other.node_; }

 private:
  struct Node {
    std::string text;
    std::shared_ptr<const Node> cause;
    std::shared_ptr<const void> payload;
    std::type_index payloadType = std::type_index(typeid(void));
  };
  explicit Error(std::shared_ptr<const Node> n);

  std::shared_ptr<const Node> node_;
};

inline bool Is(const Error& err, const Error& target) { return err.Is(target); }
template <class T>
const T* As(const Error& err) {
  return err.As<T>();
}

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string text) { return std::unexpected<Error>(Error::New(std::move(text))); }

}  // namespace veldrin
