#pragma once
// JSON helpers over nlohmann::json: parsing without exceptions, output that never throws on bad
// UTF-8 from a peer, and member lookup that falls back to a case-insensitive name.
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/time.h"

namespace veldrin::json {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Parses a whole document. The error text names what went wrong, never the input.
Result<Json> Parse(std::string_view text);
Result<OrderedJson> ParseOrdered(std::string_view text);
// Like Parse, for peers not trusted to send valid UTF-8: a text that fails to parse is tried
// again with each bad byte replaced by U+FFFD, instead of losing the whole document.
Result<Json> ParseLenient(std::string_view text);

// Compact (indent < 0) or indented output; invalid UTF-8 in strings becomes U+FFFD.
std::string Dump(const Json& v, int indent = -1);
std::string Dump(const OrderedJson& v, int indent = -1);

// The member `name` of an object: an exact match wins, else one whose name differs only in
// ASCII letter case. nullptr when absent or `obj` is not an object.
const Json* Member(const Json& obj, std::string_view name);

// Typed readers for decoding records. A missing member or JSON null leaves the default; a member
// of the wrong type is an error naming the member.
Status ReadString(const Json& obj, std::string_view name, std::string& out);
Status ReadBool(const Json& obj, std::string_view name, bool& out);
Status ReadInt(const Json& obj, std::string_view name, int64_t& out);
// RFC 3339 text; null or absent leaves `out` unset.
Status ReadTime(const Json& obj, std::string_view name, std::optional<Time>& out);

}  // namespace veldrin::json
