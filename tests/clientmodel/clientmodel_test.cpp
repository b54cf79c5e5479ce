#include "clientmodel/clientmodel.h"

#include <gtest/gtest.h>

namespace veldrin::clientmodel {
namespace {

std::string dump(const Result<OrderedJson>& j) {
  EXPECT_TRUE(j.has_value());
  return j ? json::Dump(*j) : "";
}

Json parse(std::string_view s) {
  auto j = json::Parse(s);
  EXPECT_TRUE(j.has_value()) << s;
  return j ? *j : Json();
}

TEST(FromModelDTO, DebugPassedOnlyForExactOnline) {
  struct Case {
    std::string connectivity;
    bool passed;
  } cases[] = {{"online", true}, {"offline", false}, {"", false}, {"ONLINE", false}, {"online ", false}};
  for (const auto& c : cases) {
    controlplane::ModelDTO dto;
    dto.Connectivity = c.connectivity;
    EXPECT_EQ(FromModelDTO(dto, "u1").DebugPassed, c.passed) << "'" << c.connectivity << "'";
  }
}

TEST(FromModelDTO, CopiesFieldsAndTakesTheGivenOwner) {
  controlplane::ModelDTO dto{"m1", "Name", "llama3", "ollama", "Ollama", "http://h:11434", "sk-***", "online",
                             "published", "online", "agent-1", "https://pub/llama3",
                             *Time::ParseRFC3339("2024-05-01T10:00:00.5+08:00")};
  ClientModel m = FromModelDTO(dto, "owner-9");
  EXPECT_EQ(dump(ToJSON(m)),
            R"({"id":"m1","name":"Name","modelId":"llama3","providerId":"ollama","provider":"Ollama",)"
            R"("url":"http://h:11434","apiKeyMasked":"sk-***","connectivity":"online","listingStatus":"published",)"
            R"("debugPassed":true,"relayStatus":"online","ownerUserId":"owner-9","agentId":"agent-1",)"
            R"("publicEndpoint":"https://pub/llama3","updatedAt":"2024-05-01T10:00:00.5+08:00"})");
}

TEST(RecordJSON, ZeroTimesAbsentOptionalsAndEmptyLists) {
  EXPECT_EQ(dump(ToJSON(SessionStatusDTO{})),
            R"({"loggedIn":false,"username":"","expiresAt":"0001-01-01T00:00:00Z"})");
  EXPECT_EQ(dump(ToJSON(RelayStatusDTO{})),
            R"({"relayStatus":"","reconnectCount":0,"publishedModelCount":0,"activeInferenceCount":0,"lastError":""})");
  EXPECT_EQ(dump(ToJSON(DiscoverProviderModelsResult{})), R"({"models":[],"message":""})");
  EXPECT_EQ(dump(ToJSON(std::vector<ClientModel>{})), "[]");
  EXPECT_EQ(dump(ToJSON(DetectModelResult{false, "offline", "连接失败", std::nullopt})),
            R"({"debugPassed":false,"connectivity":"offline","message":"连接失败"})");

  std::string model = dump(ToJSON(ClientModel{}));
  EXPECT_EQ(model.find("lastRelayHeartbeatAt"), std::string::npos);
  EXPECT_NE(model.find(R"("updatedAt":"0001-01-01T00:00:00Z")"), std::string::npos);

  RelayStatusDTO r;
  r.RelayStatus = "online";
  r.LastHeartbeatAt = Time::FromUnixMilli(1700000000123);
  r.ConnectedAt = Time::FromUnixMilli(1700000000000);
  EXPECT_EQ(dump(ToJSON(r)),
            R"({"relayStatus":"online","lastHeartbeatAt":"2023-11-14T22:13:20.123Z","reconnectCount":0,)"
            R"("connectedAt":"2023-11-14T22:13:20Z","publishedModelCount":0,"activeInferenceCount":0,"lastError":""})");

  LoginResult l{"tok", {"u1", "alice", ""}, Time()};
  EXPECT_EQ(dump(ToJSON(l)),
            R"({"accessToken":"tok","user":{"id":"u1","username":"alice","displayName":""},)"
            R"("expiresAt":"0001-01-01T00:00:00Z"})");
}

TEST(RecordJSON, TimeOutsideTheWritableYearsFails) {
  SessionStatusDTO s;
  s.ExpiresAt = Time::FromUnix(400000000000, 0);  // beyond year 9999
  EXPECT_FALSE(ToJSON(s).has_value());
}

TEST(RecordJSON, ReadingIgnoresUnknownAndLeavesMissingEmpty) {
  auto in = FromJSON<SaveModelDraftInput>(parse(R"({"extra":1,"url":"http://x","name":"N","apiKey":null})"));
  ASSERT_TRUE(in.has_value());
  EXPECT_EQ(in->URL, "http://x");
  EXPECT_EQ(in->Name, "N");
  EXPECT_EQ(in->ID, "");
  EXPECT_EQ(in->APIKey, "");

  EXPECT_TRUE(FromJSON<SaveModelDraftInput>(Json()).has_value());  // null: the empty record
  EXPECT_FALSE(FromJSON<SaveModelDraftInput>(parse(R"({"name":5})")).has_value());
  EXPECT_FALSE(FromJSON<DiscoverProviderModelsInput>(parse(R"(["x"])")).has_value());
}

TEST(RecordJSON, DetectInputPayloadAbsentWhenMissingOrNull) {
  for (const char* text : {R"({"id":"m1"})", R"({"id":"m1","payload":null})"}) {
    auto in = FromJSON<DetectModelInput>(parse(text));
    ASSERT_TRUE(in.has_value()) << text;
    EXPECT_EQ(in->ID, "m1");
    EXPECT_FALSE(in->Payload.has_value()) << text;
  }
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
  r.Model->UpdatedAt = *Time::ParseRFC3339("2024-01-02T03:04:05.123456789-07:00");
  auto j = ToJSON(r);
  ASSERT_TRUE(j.has_value());
  auto back = FromJSON<DetectModelResult>(parse(json::Dump(*j)));
  ASSERT_TRUE(back.has_value() && back->Model.has_value());
  EXPECT_TRUE(back->Model->UpdatedAt.Identical(r.Model->UpdatedAt));
  EXPECT_FALSE(back->Model->LastRelayHeartbeatAt.has_value());
  EXPECT_EQ(dump(ToJSON(*back)), json::Dump(*j));
}

}  // namespace
}  // namespace veldrin::clientmodel
