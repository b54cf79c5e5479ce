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
