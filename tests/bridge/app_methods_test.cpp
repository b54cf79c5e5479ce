/*
 * Sends the page's commands through the bridge table to a real App, and checks what comes back for
 * good, failing and malformed arguments. The fixture starts a new App for each test on a temporary
 * folder and an in-memory keychain, and then builds the table from it. Tests pass a method name
 * and a JSON text to call() and look first at the Reply kind, then at its result or error text. No
 * test signs in, so Failed often means that the arguments were accepted and the command itself
 * then refused.
 */
#include "bridge/app_methods.h"

#include <gtest/gtest.h>

#include "core/files.h"
#include "keychain/memory.h"
#include "testutil/tempdir.h"

namespace veldrin::bridge {
namespace {

class AppMethodsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app::Options o;
    // Nothing listens on port 1: commands that reach the control plane fail fast.
    o.Config = config::Config{"http://127.0.0.1:1", "127.0.0.1:1"};
    // The App's folder is the fixture's own, so a file a test writes into dir is one the App
    // reads. The lambda holds this, which is valid because the App is a member too.
    o.UserDir = [this]() -> Result<std::filesystem::path> { return dir.path(); };
    o.Keychain = std::make_shared<keychain::MemoryKeychain>();
    a = app::NewApp(std::move(o));
    // Startup only hands back a function; the App has not started until that function is called on
    // the next line.
    auto startup = app::Startup(*a);
    startup(Context::Background());
    table = AppMethods(*a);
  }

  Reply call(std::string_view method, std::string_view args) { return table.Call(Context::Background(), method, args); }

  // Declaration order matters: members are destroyed in reverse, so the table goes first, then the
  // App it was built from, then the App's folder.
  testutil::TempDir dir;
  std::unique_ptr<app::App> a;
  Table table;
};

TEST_F(AppMethodsTest, BindsEveryCommandOfThePage) {
  for (const char* m : {"GetSessionStatus", "Login", "Logout", "Greet", "ListModels", "GetModel", "SaveModelDraft",
                        "DiscoverProviderModels", "DetectModel", "PublishModel", "DelistModel", "DeleteModel",
                        "ConnectRelay", "DisconnectRelay", "RelayStatus", "RelayActivity", "StateWarnings"})
    EXPECT_TRUE(table.Has(m)) << m;
  EXPECT_FALSE(table.Has("HandleInference"));
}

TEST_F(AppMethodsTest, ResultsAreTheRecordsJSONAndFailuresTheirTexts) {
  auto status = call("GetSessionStatus", "[]");
  ASSERT_EQ(status.kind, Reply::Kind::Ok);
  EXPECT_EQ(json::Dump(status.result), R"({"loggedIn":false,"username":"","expiresAt":"0001-01-01T00:00:00Z"})");

  // Logging out with nobody signed in still succeeds, and a command without a result answers null.
  auto logout = call("Logout", "[]");
  ASSERT_EQ(logout.kind, Reply::Kind::Ok);
  EXPECT_TRUE(logout.result.is_null());

  auto expired = call("ListModels", "[]");
  ASSERT_EQ(expired.kind, Reply::Kind::Failed);
  EXPECT_EQ(expired.error, "登录已过期，请重新登录");

  // Unknown members are ignored and missing ones read as empty.
  auto draft = call("SaveModelDraft", R"([{"name":"x","extra":[1,2]}])");
  // Failed, not BadArguments: the record was read despite the extra member, and the command
  // stopped at the missing session.
  ASSERT_EQ(draft.kind, Reply::Kind::Failed);
  EXPECT_EQ(draft.error, "登录已过期，请重新登录");
}

// The page's lasting warning: one entry per state folder or file that cannot be used right now.
TEST_F(AppMethodsTest, StateWarningsNameTheFileAndGiveTheText) {
  // Both calls go to the same running App, so the second answer shows that the files are looked at
  // again after startup.
  auto none = call("StateWarnings", "[]");
  ASSERT_EQ(none.kind, Reply::Kind::Ok);
  EXPECT_EQ(json::Dump(none.result), "[]");
  auto file = dir.path() / "model-routes.json";
  // A text cut off after the opening brackets makes a file that exists but cannot be parsed.
  ASSERT_TRUE(files::WriteFileAtomic(file, "[{"));
  auto damaged = call("StateWarnings", "[]");
  ASSERT_EQ(damaged.kind, Reply::Kind::Ok);
  EXPECT_EQ(json::Dump(damaged.result),
            R"([{"file":")" + file.string() + R"(","message":"无法读取模型路由文件 )" + file.string() +
                R"(（已损坏或不是普通文件），为免丢失数据不会覆盖它；请修复或移走该文件后重启 Veldrin"}])");
  EXPECT_EQ(call("StateWarnings", "[1]").kind, Reply::Kind::BadArguments);
}

TEST_F(AppMethodsTest, WrongArgumentsAreClearErrorsNeverCrashes) {
  // The cases cover a wrong number of arguments, a wrong type at the top or inside a record, and
  // texts that are not an array at all. A command without parameters refuses even a lone null.
  struct Case {
    const char* method;
    const char* args;
  } cases[] = {
      {"Login", R"(["only-one"])"},
      {"Login", R"([1, "pw"])"},
      {"GetModel", R"([{"id":"x"}])"},
      {"GetModel", R"([])"},
      {"SaveModelDraft", R"(["x"])"},
      {"SaveModelDraft", R"([{"name":5}])"},
      {"DetectModel", R"([[1]])"},
      {"DetectModel", R"([{"payload":"x"}])"},
      {"DiscoverProviderModels", R"([true])"},
      {"RelayStatus", R"([1])"},
      {"RelayActivity", R"([null])"},
      {"GetSessionStatus", R"({})"},
      {"PublishModel", R"("id")"},
  };
  for (const auto& c : cases) {
    auto r = call(c.method, c.args);
    EXPECT_EQ(r.kind, Reply::Kind::BadArguments) << c.method << " " << c.args;
    EXPECT_FALSE(r.error.empty());
  }
  // null stands for an absent argument.
  EXPECT_EQ(call("DetectModel", "[null]").kind, Reply::Kind::Failed);
}

}  // namespace
}  // namespace veldrin::bridge
