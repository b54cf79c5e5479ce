#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "controlplane/controlplane.h"
#include "fake_server.h"

namespace veldrin::controlplane {
namespace {

// One client shared by many threads: every caller gets the reply to its own request.
TEST(ControlPlaneConcurrency, SharedClientKeepsRepliesApart) {
  testing::FakeServer srv([](const httplib::Request& req, httplib::Response& res) {
    // Echo the id of the model path (or the token) so each caller can check its own answer.
    std::string id = req.path.substr(req.path.rfind('/') + 1);
    if (req.path == "/api/auth/me") id = req.get_header_value("Authorization");
    if (req.method == "DELETE" && id.find("conflict") != std::string::npos) {
      res.status = 409;
      res.set_content(R"({"error":{"code":"CONFLICT","message":"m"}})", "application/json");
      return;
    }
    res.set_content(R"({"id":")" + id + R"(","user":{"username":")" + id + R"("}})", "application/json");
  });
  Client cp(srv.URL());
  const Context bg = Context::Background();

  constexpr int kThreads = 8;
  constexpr int kRounds = 25;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        std::string id = "m-" + std::to_string(t) + "-" + std::to_string(i);
        switch (i % 3) {
          case 0: {
            auto m = cp.GetModel(bg, "t", id);
            if (!m || m->ID != id) ++failures;
            break;
          }
          case 1: {
            auto s = cp.Me(bg, id);
            if (!s || s->User.Username != "Bearer " + id) ++failures;
            break;
          }
          case 2: {
            auto st = cp.DeleteModel(bg, "t", "conflict-" + id);
            if (st || !Is(st.error(), ErrConflict())) ++failures;
            break;
          }
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(srv.Count(), static_cast<size_t>(kThreads * kRounds));
}

}  // namespace
}  // namespace veldrin::controlplane
