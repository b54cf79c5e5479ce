#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "modelroute/route.h"

namespace veldrin::modelroute {
namespace {

Route route(std::string reg, std::string model, std::string url = "http://127.0.0.1:11434", std::string key = "") {
  return Route{std::move(reg), std::move(model), "ollama", std::move(url), std::move(key)};
}

TEST(RouteCache, LastUpsertPerModelWinsAndIncompleteRoutesAreIgnored) {
  Cache c;
  EXPECT_EQ(c.FindByModelID("llama3"), std::nullopt);

  c.Upsert(route("r1", "llama3", "http://a", "k1"));
  c.Upsert(route("r2", "llama3", "http://b"));  // same model, other record: replaces
  EXPECT_EQ(c.FindByModelID("llama3"), route("r2", "llama3", "http://b"));

  c.Upsert(route("r3", "llama3", ""));  // no address: the route stays as it was
  c.Upsert(route("r4", "", "http://c"));
  EXPECT_EQ(c.FindByModelID("llama3"), route("r2", "llama3", "http://b"));
  EXPECT_EQ(c.FindByModelID(""), std::nullopt);

  EXPECT_EQ(c.FindByModelID("Llama3"), std::nullopt) << "lookups are case-sensitive";
}

TEST(RouteCache, RemoveByRegistryIDDropsEveryModelOfThatRecord) {
  Cache c;
  c.Upsert(route("r1", "a"));
  c.Upsert(route("r1", "b"));
  c.Upsert(route("r2", "c"));
  c.Upsert(route("", "d"));

  c.RemoveByRegistryID("");
  EXPECT_TRUE(c.FindByModelID("d")) << "an empty id removes nothing, not the routes without one";

  c.RemoveByRegistryID("r1");
  EXPECT_FALSE(c.FindByModelID("a"));
  EXPECT_FALSE(c.FindByModelID("b"));
  EXPECT_TRUE(c.FindByModelID("c"));
  EXPECT_TRUE(c.FindByModelID("d"));
}

TEST(RouteCache, UpsertFromClientModelTakesTheRecordsFieldsAndTheGivenKey) {
  struct PageModel {
    std::string ID = "rec-9", Name = "My model", ModelID = "qwen2", ProviderID = "vllm", URL = "http://h:8000";
  } m;
  Cache c;
  c.UpsertFromClientModel(m, "sk-1");
  EXPECT_EQ(c.FindByModelID("qwen2"), (Route{"rec-9", "qwen2", "vllm", "http://h:8000", "sk-1"}));
}

// CONCURRENCY: lookups from many relay threads while commands change the table.
// A published record holds its model identifier: another record's route is not taken until the
// holder is remembered unpublished (or names another identifier). Keys bind to the address given.
TEST(RouteCache, RememberKeepsAPublishedRecordsRoute) {
  Cache c;
  EXPECT_EQ(c.Remember(route("pub", "llama3", "http://a", "ka"), true), route("pub", "llama3", "http://a", "ka"));
  EXPECT_EQ(c.Remember(route("draft", "llama3", "http://b", "kb"), false), std::nullopt);
  EXPECT_EQ(c.Remember(route("other", "llama3", "http://c"), true), std::nullopt) << "a second published record too";
  EXPECT_EQ(c.FindByModelID("llama3"), route("pub", "llama3", "http://a", "ka"));
  EXPECT_EQ(c.KeyFor("llama3", "http://a"), "ka") << "the refused route's key is not bound";
  EXPECT_EQ(c.KeyFor("llama3", "http://b"), "");

  // Remembered again without a key: the key bound to its address.
  EXPECT_EQ(c.Remember(route("pub", "llama3", "http://a"), true), route("pub", "llama3", "http://a", "ka"));
  // Delisted, it holds nothing: the draft takes the route, and no key goes to its address.
  ASSERT_TRUE(c.Remember(route("pub", "llama3", "http://a"), false));
  EXPECT_EQ(c.Remember(route("draft", "llama3", "http://b"), false), route("draft", "llama3", "http://b"));

  // A published record that now names another identifier no longer holds the first one.
  ASSERT_TRUE(c.Remember(route("pub2", "qwen2", "http://a"), true));
  ASSERT_TRUE(c.Remember(route("pub2", "qwen3", "http://a"), true));
  EXPECT_TRUE(c.Remember(route("draft2", "qwen2", "http://b"), false));
  EXPECT_FALSE(c.Remember(route("draft2", "qwen3", "http://b"), false));
  EXPECT_FALSE(c.Remember(route("x", "qwen4", ""), false)) << "no address, no route";
}

TEST(RouteCache, KeyIsUnboundOnlyWhenNoRouteGoesToItsAddress) {
  Cache c;
  ASSERT_TRUE(c.Remember(route("pub", "llama3", "http://a", "ka"), true));
  EXPECT_FALSE(c.UnbindKeyUnlessRouted("llama3"));
  EXPECT_EQ(c.KeyFor("llama3", "http://a"), "ka");
  c.RemoveByRegistryID("pub");
  EXPECT_TRUE(c.UnbindKeyUnlessRouted("llama3"));
  EXPECT_EQ(c.KeyURL("llama3"), std::nullopt);
  EXPECT_TRUE(c.UnbindKeyUnlessRouted("never-bound"));
}

TEST(RouteCache, ConcurrentLookupsAndChanges) {
  Cache c;
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        if (auto r = c.FindByModelID("m"); r && r->URL != "http://" + r->RegistryID) ++torn;
      }
    });
  }
  for (int i = 0; i < 2000; ++i) {
    std::string reg = "r" + std::to_string(i);
    c.Upsert(route(reg, "m", "http://" + reg));
    if (i % 7 == 0) c.RemoveByRegistryID(reg);
  }
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
}

}  // namespace
}  // namespace veldrin::modelroute
