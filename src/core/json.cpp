/*
 * Turns text into JSON values and back, and copies typed members out of parsed objects. The typed
 * readers look their member up through Member and check its type before assigning, so a failed
 * read leaves `out` untouched. An absent or null member also leaves it untouched but counts as
 * success.
 */
#include "core/json.h"

#include "core/text.h"

namespace veldrin::json {

template <class J>
static Result<J> parseAs(std::string_view text) {
  // With exceptions off, a syntax error comes back as a discarded value, which must be tested
  // before use.
  J v = J::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (v.is_discarded()) return Fail("invalid JSON");
  return v;
}

Result<Json> Parse(std::string_view text) { return parseAs<Json>(text); }
Result<OrderedJson> ParseOrdered(std::string_view text) { return parseAs<OrderedJson>(text); }

Result<Json> ParseLenient(std::string_view text) {
  auto doc = Parse(text);
  if (doc) return doc;
  std::string fixed = text::validUTF8(text);
  // Equal text means the encoding was not at fault, and a second parse would fail the same way.
  if (fixed == text) return doc;
  return Parse(fixed);
}

std::string Dump(const Json& v, int indent) { return v.dump(indent, ' ', false, Json::error_handler_t::replace); }
std::string Dump(const OrderedJson& v, int indent) {
  return v.dump(indent, ' ', false, OrderedJson::error_handler_t::replace);
}

// The result points into `obj`, so it must not outlive `obj` or that member.
const Json* Member(const Json& obj, std::string_view name) {
  if (!obj.is_object()) return nullptr;
  if (auto it = obj.find(name); it != obj.end()) return &*it;
  // Runs after the exact lookup, so "id" in {"ID":1,"id":2} gives 2 although "ID" sorts first.
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (text::equalFoldASCII(it.key(), name)) return &*it;
  }
  return nullptr;
}

static Error typeError(std::string_view name, std::string_view want) {
  return Error::New("json: member \"" + std::string(name) + "\" is not " + std::string(want));
}

Status ReadString(const Json& obj, std::string_view name, std::string& out) {
  const Json* m = Member(obj, name);
  if (!m || m->is_null()) return {};
  if (!m->is_string()) return Fail(typeError(name, "a string"));
  out = m->get<std::string>();
  return {};
}

Status ReadBool(const Json& obj, std::string_view name, bool& out) {
  const Json* m = Member(obj, name);
  if (!m || m->is_null()) return {};
  if (!m->is_boolean()) return Fail(typeError(name, "a boolean"));
  out = m->get<bool>();
  return {};
}

Status ReadInt(const Json& obj, std::string_view name, int64_t& out) {
  const Json* m = Member(obj, name);
  if (!m || m->is_null()) return {};
  // is_number_integer() is true for unsigned values too, so the unsigned range check comes first.
  if (m->is_number_unsigned()) {
    // 9223372036854775808 is refused here; the cast below would turn it negative.
    if (m->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return Fail(typeError(name, "an integer"));
    out = static_cast<int64_t>(m->get<uint64_t>());
    return {};
  }
  if (m->is_number_integer()) {
    out = m->get<int64_t>();
    return {};
  }
  // Floating numbers end here too, even 3.0.
  return Fail(typeError(name, "an integer"));
}

Status ReadTime(const Json& obj, std::string_view name, std::optional<Time>& out) {
  const Json* m = Member(obj, name);
  if (!m || m->is_null()) return {};
  if (!m->is_string()) return Fail(typeError(name, "a time text"));
  auto t = Time::ParseRFC3339(m->get_ref<const std::string&>());
  if (!t) return Fail(t.error());
  out = *t;
  return {};
}

}  // namespace veldrin::json
