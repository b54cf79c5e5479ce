/*
 * Builds errors as shared nodes linked to their causes, so wrapping shares the existing chain
 * instead of copying it, and recognition walks those links comparing node addresses, not texts.
 */
#include "core/error.h"

namespace veldrin {

Error::Error(std::shared_ptr<const Node> n) : node_(std::move(n)) {}

std::optional<Error> Error::Cause() const {
  if (!node_->cause) return std::nullopt;
  return Error(node_->cause);
}

Error Error::New(std::string text) {
  auto n = std::make_shared<Node>();
  n->text = std::move(text);
  return Error(std::move(n));
}

Error Error::Wrap(std::string_view step, const Error& cause) {
  const std::string& rest = cause.Text();
  // Filled with colons, then overwritten around the separator: "open" and "denied" give 4 + 2 + 6
  // = 12 characters, and the colon at index 4 stays, making "open: denied".
  std::string text(step.size() + 2 + rest.size(), ':');
  step.copy(text.data(), step.size());
  text[step.size() + 1] = ' ';
  rest.copy(text.data() + step.size() + 2, rest.size());
  return WithCause(std::move(text), cause);
}

Error Error::WithCause(std::string text, const Error& cause) {
  auto n = std::make_shared<Node>();
  n->text = std::move(text);
  n->cause = cause.node_;
  return Error(std::move(n));
}

const std::string& Error::Text() const { return node_->text; }

bool Error::Is(const Error& target) const {
  for (const Node* n = node_.get(); n; n = n->cause.get()) {
    if (n == target.node_.get()) return true;
  }
  return false;
}

}  // namespace veldrin
