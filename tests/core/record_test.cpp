/*
 * Checks JSON records whose members are described once, in a Fields overload per struct. Write,
 * Read and CopyByName work from those descriptions, so a member's name, position and storage rule
 * come from there and not from the struct. The structs below cover plain values, optional ones,
 * lists and a nested record.
 */
#include "core/record.h"

#include <gtest/gtest.h>

namespace veldrin::json {
namespace {

struct Inner {
  std::string Name;
};
void Fields(auto& v, Like<Inner> auto& r) { v("name", r.Name); }

struct Outer {
  std::string ID;
  bool On = false;
  int64_t Count = 0;
  std::string Note;    // omitted when empty
  std::string Secret;  // read, never written
  std::string Key;     // always written blank
  std::optional<Time> At;
  std::vector<std::string> Tags;
  std::optional<Inner> Child;
};
// The order of these calls is the order of the written members, so moving a line changes the
// output.
void Fields(auto& v, Like<Outer> auto& r) {
  v("id", r.ID);
  v("on", r.On);
  v("count", r.Count);
  v("note", r.Note, OmitEmpty);
  v("secret", r.Secret, ReadOnly);
  v("key", r.Key, WrittenBlank);
  v("at", r.At);
  v("tags", r.Tags);
  v("child", r.Child);
}

// Same names, partly other types: only same-named members of the same type are copied.
struct Other {
  std::string ID;
  std::string On;
  int64_t Count = 0;
  std::string Extra;
};
void Fields(auto& v, Like<Other> auto& r) {
  v("id", r.ID);
  v("on", r.On);
  v("count", r.Count);
  v("extra", r.Extra);
}

// Builds the error text for a value that should have been an object; `record` is the name given to
// Read, or the member name for a nested record.
std::string notObject(const Json&, std::string_view record) { return "not an object: " + std::string(record); }

TEST(Record, WritesInDescriptionOrderWithStorageRules) {
  Outer o{"i", true, 3, "", "s3cret", "k", std::nullopt, {}, std::nullopt};
  // The empty note, the secret and the unset optionals disappear, "k" is written as an empty
  // string, and the empty tag list still appears as [].
  EXPECT_EQ(Dump(*Write<OrderedJson>(o)), R"({"id":"i","on":true,"count":3,"key":"","tags":[]})");
  o.Note = "n";
  o.At = Time::FromUnixMilli(0);
  o.Tags = {"a"};
  o.Child = Inner{"c"};
  EXPECT_EQ(Dump(*Write<OrderedJson>(o)),
            R"({"id":"i","on":true,"count":3,"note":"n","key":"","at":"1970-01-01T00:00:00Z","tags":["a"],)"
            R"("child":{"name":"c"}})");
  // An unordered object sorts its members.
  EXPECT_EQ(Dump(*Write<Json>(Inner{"x"})), R"({"name":"x"})");
}

TEST(Record, ReadsEveryMemberAndRanksFailures) {
  Outer o;
  // "ID" in capitals still fills the member described as "id", and a null note is accepted.
  auto doc = *Parse(R"({"ID":"i","secret":"s","key":"k","tags":["a","b"],"child":{"name":"c"},"note":null})");
  ASSERT_TRUE(Read(doc, o, {notObject}).has_value());
  EXPECT_EQ(o.ID, "i");
  EXPECT_EQ(o.Secret, "s");
  EXPECT_EQ(o.Key, "k");
  EXPECT_EQ(o.Tags, (std::vector<std::string>{"a", "b"}));
  ASSERT_TRUE(o.Child.has_value());
  EXPECT_EQ(o.Child->Name, "c");

  auto bad = *Parse(R"({"id":1,"child":"x"})");
  Outer first, nested;
  // The input has two faults, and the flag picks which is reported: with false the wrong type of
  // "id", with true the failure inside "child", prefixed with that member's name.
  EXPECT_EQ(Read(bad, first, {notObject, false}, "outer").error().Text(), R"(json: member "id" is not a string)");
  EXPECT_EQ(Read(bad, nested, {notObject, true}, "outer").error().Text(), "child: not an object: child");
  EXPECT_EQ(Read(Json::array(), first, {notObject}, "outer").error().Text(), "not an object: outer");
}

TEST(Record, CopyByNameTakesSameNameAndType) {
  Outer from{"i", true, 7, "n", "", "", std::nullopt, {}, std::nullopt};
  Other to{"old", "keep", 0, "extra"};
  // Count goes from 0 to 7 and ID is replaced; Extra has no counterpart in Outer and keeps its
  // value.
  CopyByName(from, to);
  EXPECT_EQ(to.ID, "i");
  EXPECT_EQ(to.On, "keep");  // bool into a string: not the same member
  EXPECT_EQ(to.Count, 7);
  EXPECT_EQ(to.Extra, "extra");
}

}  // namespace
}  // namespace veldrin::json
