/*
 * Keeps the commands by name and runs one from a method name and a JSON text of arguments. Call
 * checks in order that the name is known, the text is a JSON array and the count fits, and only
 * then runs the handler. Its Reply carries either the result or a kind and an error text.
 */
#include "bridge/table.h"

#include "core/text.h"

namespace veldrin::bridge {

const Error& ErrBadArguments() {
  static const Error e = Error::New("bad arguments");
  return e;
}

// Scans for depth before the parser sees the text. Brackets inside strings do not count: with a
// limit of 2, "[[[" fails at the third bracket, while ["[["] only reaches depth 1.
Result<Json> ParseMessage(std::string_view text, size_t maxNesting) {
  size_t depth = 0;
  bool inString = false, escaped = false;
  for (char c : text) {
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > maxNesting) return Fail("JSON nested too deeply");
    } else if ((c == ']' || c == '}') && depth > 0) {
      // Only depth matters here; unmatched or mixed brackets are left for the parser to judge.
      --depth;
    }
  }
  return json::Parse(text);
}

void Table::Add(std::string name, size_t argc, Handler h) { methods_[std::move(name)] = Entry{argc, std::move(h)}; }

bool Table::Has(std::string_view name) const { return methods_.find(name) != methods_.end(); }

Reply Table::Call(const Context& ctx, std::string_view method, std::string_view argsJSON) const {
  Reply r;
  auto it = methods_.find(method);
  if (it == methods_.end()) {
    r.kind = Reply::Kind::UnknownMethod;
    r.error = "unknown method " + std::string(method);
    return r;
  }
  Json args = Json::array();
  // Blank text counts as an empty array, so a command without arguments can be called with none.
  if (!text::trimSpace(argsJSON).empty()) {
    auto parsed = ParseMessage(argsJSON);
    if (!parsed || !parsed->is_array()) {
      r.kind = Reply::Kind::BadArguments;
      r.error = "arguments must be a JSON array";
      return r;
    }
    args = std::move(*parsed);
  }
  // A null still counts as an argument: [null] has size 1.
  if (args.size() != it->second.argc) {
    r.kind = Reply::Kind::BadArguments;
    r.error = std::string(method) + " takes " + std::to_string(it->second.argc) + " argument(s), got " +
              std::to_string(args.size());
    return r;
  }
  auto out = it->second.handler(ctx, args);
  if (!out) {
    // The cause decides the kind; the error text is passed on in both cases.
    if (Is(out.error(), ErrBadArguments())) {
      r.kind = Reply::Kind::BadArguments;
    } else {
      r.kind = Reply::Kind::Failed;
    }
    r.error = out.error().Text();
    return r;
  }
  r.result = std::move(*out);
  return r;
}

Result<std::string> StringArg(const Json& args, size_t i) {
  if (i >= args.size())
    return Fail(Error::WithCause("argument " + std::to_string(i + 1) + " is missing", ErrBadArguments()));
  const Json& v = args[i];
  if (v.is_null()) return std::string();
  if (!v.is_string())
    return Fail(Error::WithCause("argument " + std::to_string(i + 1) + " must be a string", ErrBadArguments()));
  return v.get<std::string>();
}

}  // namespace veldrin::bridge
