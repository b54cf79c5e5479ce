#pragma once
// One method table for both transports (the desktop webview and the headless HTTP host): a method
// name and a JSON array of arguments in, a JSON result or an error text out.
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"

namespace veldrin::bridge {

using json::Json;
using json::OrderedJson;

struct Reply {
  enum class Kind { Ok, Failed, UnknownMethod, BadArguments };
  Kind kind = Kind::Ok;
  OrderedJson result;  // Ok: the method's result (null for methods without one), members in record order
  std::string error;   // Failed: the user-facing text; BadArguments/UnknownMethod: what was wrong
};

class Table {
 public:
  // Receives the arguments already checked to be an array of `argc` elements.
  using Handler = std::function<Result<OrderedJson>(const Context& ctx, const Json& args)>;

  void Add(std::string name, size_t argc, Handler h);
  bool Has(std::string_view name) const;

  // `argsJSON` is the request body: a JSON array of the arguments ("" is read as []).
  Reply Call(const Context& ctx, std::string_view method, std::string_view argsJSON) const;

 private:
  struct Entry {
    size_t argc;
    Handler handler;
  };
  std::map<std::string, Entry, std::less<>> methods_;
};

// Deeper messages are refused before they are parsed: dumping, copying or comparing a JSON value
// recurses once per level, and a page can post a message nested 100,000 deep.
inline constexpr size_t kMaxNesting = 64;

// Parses a message from the page with at most `maxNesting` levels of arrays and objects. The
// error names no part of the input.
Result<Json> ParseMessage(std::string_view text, size_t maxNesting = kMaxNesting);

// Argument readers for handlers: a clear error for a wrong type, never an exception.
Result<std::string> StringArg(const Json& args, size_t i);

// Thrown by nothing; handlers return this for malformed records so the caller answers 400.
const Error& ErrBadArguments();

}  // namespace veldrin::bridge
