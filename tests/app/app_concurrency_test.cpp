// Commands overlapping each other and relay inference requests, as the page and the relay drive
// them in the running program.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "app/app.h"
#include "app/fakes.h"
#include "providersecrets/store.h"

namespace veldrin::apptest {
namespace {

using AppConcurrencyTest = AppFixture;

// Four command threads and three relay threads share one app. The setup assertions come before any
// thread starts, because returning early with a joinable thread would terminate the process.
TEST_F(AppConcurrencyTest, CommandsAndRelayRequestsAtOnce) {
  StartApp();
  SignIn();
  auto llama = SaveModel("llama3", "sk-llama");
  auto qwen = SaveModel("qwen2");
  ASSERT_TRUE(relay.WaitConnected());

  constexpr int kRounds = 6;
  std::atomic<int> failures{0};
  // Used in the threads instead of ASSERT, which would only leave the lambda it stands in; the
  // counter is atomic because all of them share it.
  auto check = [&](bool ok, const std::string& what) {
    if (!ok) {
      ++failures;
      ADD_FAILURE() << what;
    }
  };

  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      auto r = a->ListModels();
      // Stays at two because detection saves under qwen's existing record id and no thread
      // deletes.
      check(r.has_value() && r->size() == 2, "ListModels");
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      // Each round saves a new key, sk-qwen-0 to sk-qwen-5, from this thread alone, so the final
      // key is predictable.
      auto r = a->DetectModel({qwen.ID, clientmodel::SaveModelDraftInput{"", "Qwen", "qwen2", "vllm", models.URL(),
                                                                         "sk-qwen-" + std::to_string(i)}});
      check(r.has_value() && r->DebugPassed, "DetectModel");
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      // Odd rounds delist llama3 while it is being asked for; its route must survive that.
      auto p = (i % 2 == 0) ? a->PublishModel(llama.ID) : a->DelistModel(llama.ID);
      check(p.has_value(), "PublishModel/DelistModel");
      check(a->ConnectRelay().has_value(), "ConnectRelay");
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds * 3; ++i) {
      auto s = a->RelayStatus();
      check(s.ActiveInferenceCount >= 0, "RelayStatus");
      check(a->GetSessionStatus().LoggedIn, "GetSessionStatus");
    }
  });
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        // Adding t varies the mode per model: thread 0 streams llama3 and asks qwen2 whole, thread
        // 1 does the reverse.
        bool stream = (t + i) % 2 == 0;
        std::string model = (i % 2 == 0) ? "llama3" : "qwen2";
        std::string id = "req-" + std::to_string(t) + "-" + std::to_string(i);
        auto answer = relay.Ask(id, model, stream);
        if (!answer) {
          check(false, "no answer to " + id);
          continue;
        }
        if (stream) {
          check(answer->Complete && !answer->Complete->has_error(), "stream error " + id);
          check(answer->Chunks == std::vector<std::string>{"Hel", "lo"}, "chunks " + id);
        } else {
          check(answer->Whole && answer->Whole->content() == "Hello from " + model, "whole " + id);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);

  // Polled because an answer can reach the relay before its request leaves the active count.
  EXPECT_TRUE(testutil::WaitUntil([&] { return a->RelayStatus().ActiveInferenceCount == 0; }));
  // The last detection's key is the one kept.
  EXPECT_EQ(providersecrets::Store(stateDir, keys).Get("qwen2"), "sk-qwen-" + std::to_string(kRounds - 1));
  // One hello means the repeated ConnectRelay calls kept the running connection.
  EXPECT_EQ(relay.Hellos().size(), 1u);
}

}  // namespace
}  // namespace veldrin::apptest
