/*
 * Fixes how the client's records are built from control-plane data, written as JSON and read back
 * from the page's arguments. Most tests of writing compare whole dumped strings, so a renamed,
 * reordered or wrongly omitted member fails them. Those of reading check which inputs are
 * tolerated, which are refused and with what text. The helpers dump() and parse() unwrap results,
 * so a failed conversion shows up as a test failure and not as access to a missing value.
 */
#include "clientmodel/clientmodel.h"

#include <gtest/gtest.h>

namespace veldrin::clientmodel {
namespace {

// On failure the empty string is returned, so the caller's comparison fails as well and the
// missing value is never dereferenced.
std::string dump(const Result<OrderedJson>& j) {
  EXPECT_TRUE(j.has_value());
  return j ? json::Dump(*j) : "";
}

// Bad text yields a null Json, which FromJSON reads as an empty record, so the expectation here is
// what reveals a typing mistake in a test's input.
Json parse(std::string_view s) {
  auto j = json::Parse(s);
  EXPECT_TRUE(j.has_value()) << s;
  return j ? *j : Json();
}

// The flag follows from Connectivity alone by exact comparison: other letter case, a trailing
// blank or an empty text all count as not passed.
TEST(FromModelDTO, DebugPassedOnlyForExactOnline) {
  struct Case {
    std::string connectivity;
    bool passed;
  } cases[] = {{"online", true}, {"offline", false}, {"", false}, {"ONLINE", false}, {"online ", false}};
  for (const auto& c : cases) {
    controlplane::ModelDTO dto;
    dto.Connectivity = c.connectivity;
    // The quotes in the message make the empty text and the trailing blank visible.
    EXPECT_EQ(FromModelDTO(dto, "u1").DebugPassed, c.passed) << "'" << c.connectivity << "'";
  }
}

TEST(FromModelDTO, CopiesFieldsAndTakesTheGivenOwner) {
  // The values are matched to members by position, so a member added or moved in ModelDTO shifts
  // everything after it.
  controlplane::ModelDTO dto{"m1",
                             "Name",
                             "llama3",
                             "ollama",
                             "Ollama",
                             "http://h:11434",
                             "sk-***",
                             "online",
                             "published",
                             "online",
                             "agent-1",
                             "https://pub/llama3",
                             *Time::ParseRFC3339("2024-05-01T10:00:00.5+08:00")};
  // The owner comes from the second argument and debugPassed is derived from connectivity. No
  // heartbeat is given, so lastRelayHeartbeatAt is missing from the expected text.
  ClientModel m = FromModelDTO(dto, "owner-9");
  EXPECT_EQ(dump(ToJSON(m)),
            R"({"id":"m1","name":"Name","modelId":"llama3","providerId":"ollama","provider":"Ollama",)"
            R"("url":"http://h:11434","apiKeyMasked":"sk-***","connectivity":"online","listingStatus":"published",)"
            R"("debugPassed":true,"relayStatus":"online","ownerUserId":"owner-9","agentId":"agent-1",)"
            R"("publicEndpoint":"https://pub/llama3","updatedAt":"2024-05-01T10:00:00.5+08:00"})");
}

TEST(RecordJSON, ZeroTimesAbsentOptionalsAndEmptyLists) {
  // A plain time member is written even when unset, as the first instant of year 1, while an unset
  // optional is left out entirely.
  EXPECT_EQ(dump(ToJSON(SessionStatusDTO{})), R"({"loggedIn":false,"username":"","expiresAt":"0001-01-01T00:00:00Z"})");
  EXPECT_EQ(dump(ToJSON(RelayStatusDTO{})),
            R"({"relayStatus":"","reconnectCount":0,"publishedModelCount":0,"activeInferenceCount":0,"lastError":""})");
  // An empty list is written as [] and not as null, so the reader can loop over it without a
  // check.
  EXPECT_EQ(dump(ToJSON(DiscoverProviderModelsResult{})), R"({"models":[],"message":""})");
  EXPECT_EQ(dump(ToJSON(std::vector<ClientModel>{})), "[]");
  // With std::nullopt the model member disappears; it is not written as null.
  EXPECT_EQ(dump(ToJSON(DetectModelResult{false, "offline", "连接失败", std::nullopt})),
            R"({"debugPassed":false,"connectivity":"offline","message":"连接失败"})");

  // The two times of an empty model differ: the optional heartbeat is omitted, the plain updatedAt
  // is written.
  std::string model = dump(ToJSON(ClientModel{}));
  EXPECT_EQ(model.find("lastRelayHeartbeatAt"), std::string::npos);
  EXPECT_NE(model.find(R"("updatedAt":"0001-01-01T00:00:00Z")"), std::string::npos);

  RelayStatusDTO r;
  r.RelayStatus = "online";
  // 1700000000123 ms is 22:13:20 and 123 ms, so the fraction is written as .123; the whole second
  // in ConnectedAt gets no fraction.
  r.LastHeartbeatAt = Time::FromUnixMilli(1700000000123);
  r.ConnectedAt = Time::FromUnixMilli(1700000000000);
  EXPECT_EQ(dump(ToJSON(r)),
            R"({"relayStatus":"online","lastHeartbeatAt":"2023-11-14T22:13:20.123Z","reconnectCount":0,)"
            R"("connectedAt":"2023-11-14T22:13:20Z","publishedModelCount":0,"activeInferenceCount":0,"lastError":""})");

  LoginResult l{"tok", {"u1", "alice", ""}, Time()};
  EXPECT_EQ(dump(ToJSON(l)), R"({"accessToken":"tok","user":{"id":"u1","username":"alice","displayName":""},)"
                             R"("expiresAt":"0001-01-01T00:00:00Z"})");
}

TEST(RecordJSON, TimeOutsideTheWritableYearsFails) {
  SessionStatusDTO s;
  // 400,000,000,000 seconds are roughly 12,675 years, which lands past the year 14,000. RFC 3339
  // has room for four digits only, so the whole record fails, which is why ToJSON returns a
  // Result.
  s.ExpiresAt = Time::FromUnix(400000000000, 0);  // beyond year 9999
  EXPECT_FALSE(ToJSON(s).has_value());
}

TEST(RecordJSON, ReadingIgnoresUnknownAndLeavesMissingEmpty) {
  // Three things at once: the unknown member is skipped, the order of members is free, and a null
  // apiKey reads like a missing one.
  auto in = FromJSON<SaveModelDraftInput>(parse(R"({"extra":1,"url":"http://x","name":"N","apiKey":null})"));
  ASSERT_TRUE(in.has_value());
  EXPECT_EQ(in->URL, "http://x");
  EXPECT_EQ(in->Name, "N");
  EXPECT_EQ(in->ID, "");
  EXPECT_EQ(in->APIKey, "");

  EXPECT_TRUE(FromJSON<SaveModelDraftInput>(Json()).has_value());  // null: the empty record
  // Leniency ends at types: a number for a text or an array for a record is refused, not
  // converted.
  EXPECT_FALSE(FromJSON<SaveModelDraftInput>(parse(R"({"name":5})")).has_value());
  EXPECT_FALSE(FromJSON<DiscoverProviderModelsInput>(parse(R"(["x"])")).has_value());
}

TEST(RecordJSON, DetectInputPayloadAbsentWhenMissingOrNull) {
  // A missing payload and a null one must look the same to the command, and both must differ from
  // a payload that is present.
  for (const char* text : {R"({"id":"m1"})", R"({"id":"m1","payload":null})"}) {
    auto in = FromJSON<DetectModelInput>(parse(text));
    ASSERT_TRUE(in.has_value()) << text;
    EXPECT_EQ(in->ID, "m1");
    EXPECT_FALSE(in->Payload.has_value()) << text;
  }
  // The id is left out here, so a payload can be read without one.
  auto in = FromJSON<DetectModelInput>(parse(R"({"payload":{"modelId":"q","apiKey":"k"}})"));
  ASSERT_TRUE(in.has_value() && in->Payload.has_value());
  EXPECT_EQ(in->Payload->ModelID, "q");
  EXPECT_EQ(in->Payload->APIKey, "k");
}

TEST(RecordJSON, RoundTripKeepsTimesAndOffsets) {
  DetectModelResult r;
  r.DebugPassed = true;
  r.Connectivity = "online";
  r.Model = ClientModel{};
  r.Model->ID = "m1";
  // Nanoseconds and an offset other than UTC are chosen so that any rounding or conversion to UTC
  // on the way would show.
  r.Model->UpdatedAt = *Time::ParseRFC3339("2024-01-02T03:04:05.123456789-07:00");
  auto j = ToJSON(r);
  ASSERT_TRUE(j.has_value());
  // The page never sends this record; the shared reader reads it back from the same description.
  std::optional<DetectModelResult> back(std::in_place);
  json::ReadStyle style{[](const Json&, std::string_view) { return std::string("not an object"); }};
  // json::Read fills a record that already exists, so back was created holding an empty one.
  ASSERT_TRUE(json::Read(parse(json::Dump(*j)), *back, style).has_value());
  ASSERT_TRUE(back->Model.has_value());
  EXPECT_TRUE(back->Model->UpdatedAt.Identical(r.Model->UpdatedAt));
  EXPECT_FALSE(back->Model->LastRelayHeartbeatAt.has_value());
  // Writing the record again must give the same bytes. A dropped offset would turn 03:04:05 at
  // -07:00 into 10:04:05Z and fail here.
  EXPECT_EQ(dump(ToJSON(*back)), json::Dump(*j));
}

}  // namespace
}  // namespace veldrin::clientmodel

namespace veldrin::clientmodel {
namespace {

// The exact bytes of every record the page receives: member order, absent optionals, empty lists,
// times with their offsets. A change here is a change on the wire.
TEST(RecordJSON, WrittenBytesOfEveryRecord) {
  Time t = *Time::ParseRFC3339("2024-01-02T03:04:05.123456789-07:00");
  // Filled by position, the heartbeat before the update time. The two times differ, so a swap of
  // them would change the output.
  ClientModel full{"m1",     "N",         "llama3",
                   "ollama", "Ollama",    "http://h:1",
                   "sk-***", "online",    "published",
                   true,     "online",    "u1",
                   "a1",     "https://p", Time::FromUnixMilli(1700000000123),
                   t};
  DetectModelResult detect{true, "online", "ok", full};
  // The small numbers are all different (1 and 2 ms, counts 3, 4 and 5), so values that end up
  // under the wrong member are noticed.
  RelayStatusDTO relay{"degraded", Time::FromUnixMilli(1), 3, Time::FromUnixMilli(2), 4, 5, "断开"};
  // The conversions run while this table is built; keeping the Result lets the loop report a
  // failed one under its case name.
  struct Case {
    std::string name;
    Result<OrderedJson> got;
    std::string want;
  } cases[] = {
      {"model, every member", ToJSON(full),
       R"({"id":"m1","name":"N","modelId":"llama3","providerId":"ollama","provider":"Ollama","url":"http://h:1",)"
       R"("apiKeyMasked":"sk-***","connectivity":"online","listingStatus":"published","debugPassed":true,)"
       R"("relayStatus":"online","ownerUserId":"u1","agentId":"a1","publicEndpoint":"https://p",)"
       R"("lastRelayHeartbeatAt":"2023-11-14T22:13:20.123Z","updatedAt":"2024-01-02T03:04:05.123456789-07:00"})"},
      {"model, empty", ToJSON(ClientModel{}),
       R"({"id":"","name":"","modelId":"","providerId":"","provider":"","url":"","apiKeyMasked":"","connectivity":"",)"
       R"("listingStatus":"","debugPassed":false,"relayStatus":"","ownerUserId":"","agentId":"","publicEndpoint":"",)"
       R"("updatedAt":"0001-01-01T00:00:00Z"})"},
      {"model list", ToJSON(std::vector<ClientModel>{ClientModel{}, ClientModel{}}),
       "[" + json::Dump(*ToJSON(ClientModel{})) + "," + json::Dump(*ToJSON(ClientModel{})) + "]"},
      {"detect with model", ToJSON(detect),
       R"({"debugPassed":true,"connectivity":"online","message":"ok","model":)" + json::Dump(*ToJSON(full)) + "}"},
      {"discover", ToJSON(DiscoverProviderModelsResult{{"a", "b"}, "m"}), R"({"models":["a","b"],"message":"m"})"},
      {"user", ToJSON(UserSummary{"u", "alice", "Alice"}), R"({"id":"u","username":"alice","displayName":"Alice"})"},
      {"login", ToJSON(LoginResult{"tok", {"u", "a", "A"}, t}),
       R"({"accessToken":"tok","user":{"id":"u","username":"a","displayName":"A"},)"
       R"("expiresAt":"2024-01-02T03:04:05.123456789-07:00"})"},
      {"session", ToJSON(SessionStatusDTO{true, "alice", t}),
       R"({"loggedIn":true,"username":"alice","expiresAt":"2024-01-02T03:04:05.123456789-07:00"})"},
      {"relay", ToJSON(relay),
       R"({"relayStatus":"degraded","lastHeartbeatAt":"1970-01-01T00:00:00.001Z","reconnectCount":3,)"
       R"("connectedAt":"1970-01-01T00:00:00.002Z","publishedModelCount":4,"activeInferenceCount":5,"lastError":"断开"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // This ends the test, because the next line needs a value; a mere difference in text lets the
    // remaining cases run.
    ASSERT_TRUE(c.got.has_value());
    EXPECT_EQ(json::Dump(*c.got), c.want);
  }
}

// The page's arguments as read, and the exact texts of refused ones (the page shows them).
TEST(RecordJSON, ReadArgumentsAndRefusalTexts) {
  auto save = FromJSON<SaveModelDraftInput>(
      parse(R"({"id":"i","name":"n","modelId":"m","providerId":"p","url":"u","apiKey":"k"})"));
  ASSERT_TRUE(save.has_value());
  // std::tie compares all six members in one step. Every value is distinct, so two mixed-up
  // members cannot pass.
  EXPECT_EQ(std::tie(save->ID, save->Name, save->ModelID, save->ProviderID, save->URL, save->APIKey),
            std::tie("i", "n", "m", "p", "u", "k"));
  // PROVIDERID still fills ProviderID: the letter case of a member name does not matter here.
  auto discover = FromJSON<DiscoverProviderModelsInput>(parse(R"({"PROVIDERID":"p","url":"u","apiKey":"k"})"));
  ASSERT_TRUE(discover.has_value());
  EXPECT_EQ(std::tie(discover->ProviderID, discover->URL, discover->APIKey), std::tie("p", "u", "k"));

  // Turns either outcome into a text, so an input that is wrongly accepted shows as "accepted" in
  // the failed comparison.
  auto refusal = [](const auto& r) { return r ? std::string("accepted") : r.error().Text(); };
  // Only one problem is reported per input. With name and url both wrong, name is the one named;
  // with id and payload both wrong, the payload's text wins. Errors from inside the payload carry
  // the prefix "payload: ".
  struct Case {
    std::string name;
    std::string got;
    std::string want;
  } cases[] = {
      {"save, array", refusal(FromJSON<SaveModelDraftInput>(parse("[]"))), "json: a record must be an object"},
      {"save, two bad members", refusal(FromJSON<SaveModelDraftInput>(parse(R"({"name":1,"url":2})"))),
       R"(json: member "name" is not a string)"},
      {"detect, bad id and bad payload", refusal(FromJSON<DetectModelInput>(parse(R"({"id":1,"payload":{"url":2}})"))),
       R"(payload: json: member "url" is not a string)"},
      {"detect, payload not object", refusal(FromJSON<DetectModelInput>(parse(R"({"payload":"x"})"))),
       "payload: json: a record must be an object"},
      {"discover, bad key", refusal(FromJSON<DiscoverProviderModelsInput>(parse(R"({"apiKey":true})"))),
       R"(json: member "apiKey" is not a string)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

}  // namespace
}  // namespace veldrin::clientmodel
