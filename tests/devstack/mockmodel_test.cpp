/*
 * Checks a mock model server that answers chat requests with a predictable echo, whole or
 * streamed, and can be told over /admin/mode to fail. Tests switch the mode, send requests and
 * compare the replies with State. The mode stays in force until the next change, so steps within a
 * test build on each other.
 */
#include "devstack/mockmodel.h"

#include <gtest/gtest.h>

#include <thread>

#include "devstack/helpers.h"
#include "testutil/tempdir.h"

namespace veldrin::devstack {
namespace {

using testing::Call;
using testing::json;
using testing::Post;
using testing::SSEData;
using veldrin::testutil::WaitUntil;

class MockModelTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(mock_.Start({"127.0.0.1", 0})); }

  json chatBody(bool stream) {
    // The extra braces make messages an array that holds one object, not the object itself.
    return {{"model", "m1"}, {"stream", stream}, {"messages", {{{"role", "user"}, {"content", "hi"}}}}};
  }
  void setMode(const json& patch) { ASSERT_EQ(Post(mock_.Port(), "/admin/mode", patch).status, 200) << patch.dump(); }

  // The expected texts and event counts below follow from three chunks, so changing that number
  // means changing them too.
  MockModel mock_{MockModelOptions{.models = {"m1", "m2:7b"}, .chunks = 3, .chunkDelayMs = 1}};
};

TEST_F(MockModelTest, ListsItsModelsInBothDialects) {
  auto openai = Call(mock_.Port(), "GET", "/v1/models");
  ASSERT_EQ(openai.body["data"].size(), 2u);
  EXPECT_EQ(openai.body["data"][1]["id"], "m2:7b");
  auto ollama = Call(mock_.Port(), "GET", "/api/tags");
  ASSERT_EQ(ollama.body["models"].size(), 2u);
  EXPECT_EQ(ollama.body["models"][0]["name"], "m1");

  // The list can be replaced while the server runs, with no restart.
  setMode({{"models", {"other"}}});
  EXPECT_EQ(Call(mock_.Port(), "GET", "/v1/models").body["data"][0]["id"], "other");
}

TEST_F(MockModelTest, WholeAndStreamedAnswersAgree) {
  auto whole = Post(mock_.Port(), "/v1/chat/completions", chatBody(false));
  ASSERT_EQ(whole.status, 200);
  // Chunk one echoes the user's message and each later chunk adds its number, which gives "echo:
  // hi", " 2" and " 3".
  EXPECT_EQ(whole.body["choices"][0]["message"]["content"], "echo: hi 2 3");

  auto streamed = Post(mock_.Port(), "/v1/chat/completions", chatBody(true));
  ASSERT_EQ(streamed.status, 200);
  auto events = SSEData(streamed.raw);
  ASSERT_EQ(events.size(), 5u) << streamed.raw;  // three pieces, the finish, [DONE]
  std::vector<std::string> pieces;
  for (size_t i = 0; i < 3; ++i) pieces.push_back(json::parse(events[i])["choices"][0]["delta"]["content"]);
  EXPECT_EQ(pieces, (std::vector<std::string>{"echo: hi", " 2", " 3"}));
  EXPECT_EQ(json::parse(events[3])["choices"][0]["finish_reason"], "stop");
  EXPECT_EQ(events[4], "[DONE]");

  auto unknown = Post(mock_.Port(), "/v1/chat/completions", {{"model", "nope"}, {"messages", json::array()}});
  EXPECT_EQ(unknown.status, 404);
}

TEST_F(MockModelTest, FailureModes) {
  setMode({{"fail", "status:503"}});
  EXPECT_EQ(Post(mock_.Port(), "/v1/chat/completions", chatBody(false)).status, 503);
  EXPECT_EQ(Call(mock_.Port(), "GET", "/v1/models").status, 200) << "listing is never failed";

  setMode({{"fail", "drop"}});
  // Both forms have to break off in a way the client notices, so a dropped stream can't pass for a
  // short but finished answer.
  for (bool stream : {false, true}) {
    httplib::Client c("127.0.0.1", mock_.Port());
    std::string received;
    auto r = c.Post("/v1/chat/completions", chatBody(stream).dump(), "application/json");
    EXPECT_FALSE(r) << "stream=" << stream << ": the connection is cut mid-answer";
  }

  EXPECT_EQ(Post(mock_.Port(), "/admin/mode", {{"fail", "sometimes"}}).status, 400);
  // The refused mode must leave the earlier one in place.
  EXPECT_EQ(mock_.State()["fail"], "drop");
}

TEST_F(MockModelTest, HangLastsUntilTheModeChanges) {
  setMode({{"fail", "hang"}});
  std::atomic<bool> answered{false};
  std::thread client([&] {
    Post(mock_.Port(), "/v1/chat/completions", chatBody(false));
    answered = true;
  });
  // The request is counted while it is still hanging, so this wait makes sure that the server has
  // it before the mode changes.
  ASSERT_TRUE(WaitUntil([&] { return mock_.State()["chatRequests"] == 1; }));
  EXPECT_FALSE(answered);
  setMode({{"fail", "none"}});
  // Returns only if the mode change released the request.
  client.join();
  EXPECT_TRUE(answered);
}

}  // namespace
}  // namespace veldrin::devstack
