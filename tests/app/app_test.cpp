#include "app/app.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>

#include "app/fakes.h"
#include "core/diag.h"
#include "credentials/store.h"
#include "modelroute/route.h"
#include "providersecrets/store.h"

namespace veldrin::apptest {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kExpired = "登录已过期，请重新登录";

std::string errText(const Status& s) { return s ? "" : s.error().Text(); }
template <class T>
std::string errText(const Result<T>& r) {
  return r ? "" : r.error().Text();
}

using AppTest = AppFixture;

mode_t modeOf(const std::filesystem::path& p) {
  struct stat st = {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// A relay call handed to the app directly, as the relay's dispatch does.
inference::Result askDirect(app::App& a, const std::string& model) {
  inference::Call c;
  c.RequestID = "r";
  c.Model = model;
  c.Messages = {{"user", "hi"}};
  return a.HandleInference(Context::Background(), c);
}

// ---------------------------------------------------------------------------------------------
// Session commands

TEST_F(AppTest, SignInRegistersTheAgentStoresTheStateAndStartsTheRelay) {
  StartApp();
  EXPECT_EQ(json::Dump(*clientmodel::ToJSON(a->GetSessionStatus())),
            R"({"loggedIn":false,"username":"","expiresAt":"0001-01-01T00:00:00Z"})");

  // The name loses its blanks and line feed; the password keeps its leading blanks.
  auto r = a->Login("  alice\n", "  secret pw");
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(json::Dump(*clientmodel::ToJSON(*r)),
            R"({"accessToken":"access-1","user":{"id":"u-alice","username":"alice","displayName":"Alice"},)"
            R"("expiresAt":"2030-01-01T00:00:00Z"})");
  auto login = cp.Requests("POST", "/api/auth/login");
  ASSERT_EQ(login.size(), 1u);
  EXPECT_EQ(login[0].Body, R"({"password":"  secret pw","username":"alice"})");
  EXPECT_EQ(login[0].Authorization, "");

  // First registration on this machine: no agent id yet.
  auto reg = cp.Requests("POST", "/api/agents/register");
  ASSERT_EQ(reg.size(), 1u);
  Json regBody = *json::Parse(reg[0].Body);
  EXPECT_EQ(regBody["agentId"], "");
  EXPECT_EQ(regBody["version"], "0.1.0");
  EXPECT_EQ(reg[0].Authorization, "Bearer access-1");

  Json state = StateJSON("client-state.json");
  EXPECT_EQ(state["username"], "alice");
  EXPECT_EQ(state["rememberUsername"], true);
  EXPECT_EQ(state["userId"], "u-alice");
  std::string agentID = state["agentId"];
  EXPECT_THAT(agentID, HasSubstr("agent-"));
  EXPECT_THAT(ReadState("client-state.json"), Not(HasSubstr("access-1")));

  ASSERT_TRUE(relay.WaitConnected());
  EXPECT_EQ(relay.Hellos().back().agent_id(), agentID);
  EXPECT_TRUE(a->GetSessionStatus().LoggedIn);

  // The next sign-in sends the stored agent id and stays the same agent.
  ASSERT_TRUE(a->Logout().has_value());
  SignIn();
  reg = cp.Requests("POST", "/api/agents/register");
  ASSERT_EQ(reg.size(), 2u);
  EXPECT_EQ((*json::Parse(reg[1].Body))["agentId"], agentID);

  // The password is kept nowhere.
  EXPECT_THAT(EverythingStored(), Not(HasSubstr("secret pw")));
}

TEST_F(AppTest, SignInInputIsCheckedBeforeAnythingIsSent) {
  StartApp();
  struct Case {
    std::string name, password, want;
  } cases[] = {
      {"", "pw", "请输入用户名和密码"},
      {" \t\r\n", "pw", "请输入用户名和密码"},
      {"alice", "", "请输入用户名和密码"},
  };
  for (const auto& c : cases) EXPECT_EQ(errText(a->Login(c.name, c.password)), c.want) << c.name;
  EXPECT_EQ(cp.RequestCount(), 0u);

  // No-break spaces are not trimmed: the name goes as it is and the control plane refuses it.
  EXPECT_EQ(errText(a->Login("\u00a0\u00a0", "pw")), "用户名或密码错误，或登录已过期");
  ASSERT_EQ(cp.Requests("POST", "/api/auth/login").size(), 1u);
  EXPECT_THAT(cp.Requests()[0].Body, HasSubstr("\u00a0\u00a0"));
}

TEST_F(AppTest, FailedRegistrationChangesNothing) {
  StartApp();
  cp.Configure([](auto& s) { s.RegisterStatus = 503; });
  EXPECT_EQ(errText(a->Login("alice", "  secret pw")), "服务端暂不可用，请稍后重试");
  EXPECT_FALSE(a->GetSessionStatus().LoggedIn);
  EXPECT_EQ(a->GetSessionStatus().Username, "");
  EXPECT_FALSE(std::filesystem::exists(stateDir / "client-state.json"));
  EXPECT_EQ(a->RelayStatus().RelayStatus, "offline");
  EXPECT_TRUE(relay.Hellos().empty());
  EXPECT_TRUE(keys->Items().empty());
}

// A sign-in that cannot be saved does not happen: not signed in, nothing stored anywhere, the
// relay as it was, the issued token given back, and a Chinese text that says what to check. Once
// saving works again, so does signing in.
class SignInNotSaved : public AppFixture {
 protected:
  void expectNoSignIn(const std::string& want, const std::function<void()>& heal);
};

void SignInNotSaved::expectNoSignIn(const std::string& want, const std::function<void()>& heal) {
  auto& f = *this;
  auto r = f.a->Login("alice", "  secret pw");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), want);
  auto st = f.a->GetSessionStatus();
  EXPECT_FALSE(st.LoggedIn);
  EXPECT_EQ(st.Username, "");
  EXPECT_EQ(errText(f.a->ListModels()), kExpired);
  EXPECT_TRUE(f.keys->Items().empty());
  EXPECT_FALSE(std::filesystem::is_regular_file(f.stateDir / "client-state.json"));
  auto logouts = f.cp.Requests("POST", "/api/auth/logout");
  ASSERT_EQ(logouts.size(), 1u);
  EXPECT_THAT(logouts[0].Authorization, ::testing::StartsWith("Bearer access-"));
  EXPECT_EQ(f.a->RelayStatus().RelayStatus, "offline");
  EXPECT_TRUE(f.relay.Hellos().empty());

  heal();
  f.SignIn();
  EXPECT_TRUE(f.a->GetSessionStatus().LoggedIn);
  EXPECT_TRUE(f.relay.WaitConnected());
}

TEST_F(SignInNotSaved, StateFileThatCannotBeWritten) {
  StartApp();
  auto file = stateDir / "client-state.json";
  std::filesystem::create_directories(file / "x");
  expectNoSignIn("无法写入登录状态文件 " + file.string() + "，本次登录未生效，请检查该文件后重试",
                 [&] { std::filesystem::remove_all(file); });
}

TEST_F(SignInNotSaved, CredentialStoreThatRefusesWrites) {
  StartApp();
  keys->FailWrites(Error::New("keyring locked"));
  expectNoSignIn("无法把登录凭据存入系统凭据存储，本次登录未生效，请确认密钥环可用后重试",
                 [&] { keys->FailWrites(std::nullopt); });
}

TEST_F(AppTest, ExpiredSessionRefusesEveryModelCommandWithoutARequest) {
  StartApp();
  SignIn();
  clock.Set(T("2030-01-01T00:00:00Z"));  // the expiry itself counts as expired
  EXPECT_FALSE(a->GetSessionStatus().LoggedIn);
  EXPECT_EQ(a->GetSessionStatus().Username, "alice");

  size_t before = cp.RequestCount();
  clientmodel::SaveModelDraftInput draft{"", "N", "llama3", "vllm", models.URL(), ""};
  EXPECT_EQ(errText(a->ListModels()), kExpired);
  EXPECT_EQ(errText(a->GetModel("m-1")), kExpired);
  EXPECT_EQ(errText(a->SaveModelDraft(draft)), kExpired);
  EXPECT_EQ(errText(a->DiscoverProviderModels({"vllm", models.URL(), ""})), kExpired);
  EXPECT_EQ(errText(a->DetectModel({"m-1", draft})), kExpired);
  EXPECT_EQ(errText(a->PublishModel("m-1")), kExpired);
  EXPECT_EQ(errText(a->DelistModel("m-1")), kExpired);
  EXPECT_EQ(errText(a->DeleteModel("m-1")), kExpired);
  EXPECT_EQ(cp.RequestCount(), before);
  EXPECT_TRUE(models.ListAuth().empty());
}

TEST_F(AppTest, SignOutClearsTheUserButKeepsTheRelayServing) {
  StartApp();
  SignIn();
  auto m = SaveModel("llama3");
  ASSERT_TRUE(relay.WaitConnected());

  ASSERT_TRUE(a->Logout().has_value());
  ASSERT_EQ(cp.Requests("POST", "/api/auth/logout").size(), 1u);
  auto st = a->GetSessionStatus();
  EXPECT_FALSE(st.LoggedIn);
  EXPECT_EQ(st.Username, "");
  EXPECT_TRUE(st.ExpiresAt.IsZero());

  EXPECT_EQ(ReadState("client-state.json").find("userId"), std::string::npos);
  Json state = StateJSON("client-state.json");
  EXPECT_EQ(state["username"], "alice");
  EXPECT_EQ(state["rememberUsername"], true);
  EXPECT_EQ(state["expiresAt"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(state["agentId"], m.AgentID);

  // A second sign-out has no session to end at the control plane.
  ASSERT_TRUE(a->Logout().has_value());
  EXPECT_EQ(cp.Requests("POST", "/api/auth/logout").size(), 1u);

  EXPECT_TRUE(relay.Connected());
  auto answer = relay.Ask("r1", "llama3", false);
  ASSERT_TRUE(answer && answer->Whole);
  EXPECT_EQ(answer->Whole->content(), "Hello from llama3");
}

// A command still reading the user when the user signs out must not sign them in again.
TEST_F(AppTest, ACommandThatOutlastsASignOutLeavesTheUserSignedOut) {
  StartApp();
  SignIn();
  testutil::Signal release;
  cp.HoldMe(&release);
  std::thread list([&] { EXPECT_TRUE(a->ListModels().has_value()); });
  ASSERT_TRUE(cp.MeReady().Wait());  // the control plane has answered "signed in"
  ASSERT_TRUE(a->Logout().has_value());
  release.Notify();
  list.join();
  cp.HoldMe(nullptr);

  EXPECT_FALSE(a->GetSessionStatus().LoggedIn);
  EXPECT_EQ(ReadState("client-state.json").find("userId"), std::string::npos);
  EXPECT_EQ(StateJSON("client-state.json")["expiresAt"], "0001-01-01T00:00:00Z");
}

TEST_F(AppTest, UnreadableClientStateLeavesTheSessionEmptyAndIsNotOverwrittenBySignOut) {
  // Agent credentials in the credential store alone must not start the relay.
  std::filesystem::create_directories(stateDir);
  credentials::PersistedState st{"alice", true, "tok", T("2030-01-01T00:00:00Z"), "u-alice", "", "agent-x", "atok"};
  ASSERT_TRUE(credentials::Store(stateDir, keys).Save(st).has_value());
  ASSERT_TRUE(files::WriteFileAtomic(stateDir / "client-state.json", "{not json").has_value());
  StartApp();
  EXPECT_FALSE(a->GetSessionStatus().LoggedIn);
  EXPECT_EQ(a->GetSessionStatus().Username, "");
  EXPECT_TRUE(a->ConnectRelay().has_value());
  EXPECT_EQ(a->RelayStatus().RelayStatus, "offline");
  EXPECT_TRUE(a->Logout().has_value());
  EXPECT_EQ(ReadState("client-state.json"), "{not json");
  EXPECT_TRUE(relay.Hellos().empty());
}

TEST_F(AppTest, StoredAgentIDWithoutTokenDoesNotStartTheRelay) {
  std::filesystem::create_directories(stateDir);
  credentials::PersistedState st{"alice", true, "", Time(), "", "", "agent-x", ""};
  ASSERT_TRUE(credentials::Store(stateDir, keys).Save(st).has_value());
  StartApp();
  EXPECT_TRUE(a->ConnectRelay().has_value());
  EXPECT_EQ(a->RelayStatus().RelayStatus, "offline");
  EXPECT_EQ(a->GetSessionStatus().Username, "alice");
}

TEST_F(AppTest, RunsWithoutAPerUserDirectory) {
  noUserDir = true;
  StartApp();
  SignIn();
  auto m = SaveModel("llama3", "sk-1");
  ASSERT_TRUE(a->ListModels().has_value());
  ASSERT_TRUE(a->Logout().has_value());
  EXPECT_FALSE(std::filesystem::exists(stateDir));
  EXPECT_TRUE(keys->Items().empty());
  // Routes and keys live in memory only, and still serve.
  ASSERT_TRUE(relay.WaitConnected());
  auto answer = relay.Ask("r1", "llama3", false);
  ASSERT_TRUE(answer && answer->Whole);
  EXPECT_EQ(models.ChatAuth().back(), "Bearer sk-1");
}

// The state folder is made private, and every file written is 0600 whatever was there; a link in
// a state file's place is replaced, its target never written.
TEST_F(AppTest, StateFolderAndFilesArePrivate) {
  std::filesystem::create_directories(stateDir);
  ::chmod(stateDir.c_str(), 0755);
  testutil::TempDir elsewhere;
  const auto target = elsewhere.path() / "target.json";
  ASSERT_TRUE(files::WriteFileAtomic(target, "{}").has_value());
  ::chmod(target.c_str(), 0644);
  std::filesystem::create_symlink(target, stateDir / "client-state.json");
  ASSERT_TRUE(files::WriteFileAtomic(stateDir / "model-routes.json", "[]").has_value());
  ::chmod((stateDir / "model-routes.json").c_str(), 0644);

  StartApp();
  EXPECT_EQ(modeOf(stateDir), 0700u);
  SignIn();
  SaveModel("llama3");
  for (const char* f : {"client-state.json", "model-routes.json"}) {
    SCOPED_TRACE(f);
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(stateDir / f)));
    EXPECT_EQ(modeOf(stateDir / f), 0600u);
  }
  EXPECT_EQ(*files::ReadFile(target), "{}");
  EXPECT_EQ(modeOf(target), 0644u);
}

// Another user's state folder is not used: nothing is written there, and the page is told.
TEST_F(AppTest, StateFolderOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the folder to another user";
  std::filesystem::create_directories(stateDir);
  ASSERT_EQ(::chown(stateDir.c_str(), 65534, 65534), 0);
  ::testing::internal::CaptureStderr();
  StartApp();
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("Warning: the state folder " + stateDir.string() + " belongs to uid 65534"));
  auto warnings = a->StateWarnings();
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].File, stateDir.string());
  EXPECT_EQ(warnings[0].Message,
            "配置目录 " + stateDir.string() + " 属于其他用户，已拒绝使用：登录状态与模型路由都不会保存");
  SignIn();
  SaveModel("llama3", "sk-1");
  EXPECT_TRUE(std::filesystem::is_empty(stateDir));
  EXPECT_TRUE(keys->Items().empty());
  EXPECT_EQ(askDirect(*a, "llama3").ErrorCode, "");
}

// ---------------------------------------------------------------------------------------------
// Re-reading the user after each command

TEST_F(AppTest, RefusedUserReadClearsTheUserHalfOnly) {
  StartApp();
  SignIn();
  ASSERT_TRUE(relay.WaitConnected());
  cp.Configure([](auto& s) { s.MeStatus = 401; });
  EXPECT_EQ(errText(a->ListModels()), kExpired);
  EXPECT_FALSE(a->GetSessionStatus().LoggedIn);
  // The agent half stays and the relay keeps running; the file keeps the old state.
  EXPECT_EQ(StateJSON("client-state.json")["userId"], "u-alice");
  EXPECT_TRUE(relay.Connected());
  EXPECT_EQ(relay.Hellos().size(), 1u);
}

TEST_F(AppTest, UserReadWithoutExpiryEndsTheSession) {
  StartApp();
  SignIn();
  cp.Configure([](auto& s) { s.MeOmitsExpiry = true; });
  ASSERT_TRUE(a->ListModels().has_value());
  EXPECT_EQ(StateJSON("client-state.json")["expiresAt"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(errText(a->ListModels()), kExpired);

  cp.Configure([](auto& s) {
    s.MeOmitsExpiry = false;
    s.MeStatus = 503;
  });
  SignIn();
  EXPECT_EQ(errText(a->ListModels()), "服务端暂不可用，请稍后重试");
  EXPECT_TRUE(a->GetSessionStatus().LoggedIn);
}

// ---------------------------------------------------------------------------------------------
// Model commands

TEST_F(AppTest, DraftValidationAndWhatIsSent) {
  StartApp();
  SignIn();
  struct Case {
    std::string name, modelID, providerID, url, want;
  } refused[] = {
      {"", "m", "vllm", "http://x", "请填写展示名称、模型标识与服务地址"},
      {"N", " \t", "vllm", "http://x", "请填写展示名称、模型标识与服务地址"},
      {"N", "m", "vllm", "\n", "请填写展示名称、模型标识与服务地址"},
      {"N", "m", "vllm", "HTTP://x", "服务地址必须以 http:// 或 https:// 开头"},
      {"N", "m", "vllm", "ftp://x", "服务地址必须以 http:// 或 https:// 开头"},
  };
  size_t before = cp.RequestCount();
  for (const auto& c : refused)
    EXPECT_EQ(errText(a->SaveModelDraft({"", c.name, c.modelID, c.providerID, c.url, ""})), c.want) << c.url;
  EXPECT_EQ(cp.RequestCount(), before);

  // Trimming serves the checks only: a blank before the scheme passes and is sent; an empty provider
  // id passes.
  auto saved = a->SaveModelDraft({"", " Name ", "m1", "", " https://x", ""});
  ASSERT_TRUE(saved.has_value()) << saved.error().Text();
  auto body = *json::Parse(cp.Requests("POST", "/api/models").back().Body);
  EXPECT_EQ(body["baseURL"], " https://x");
  EXPECT_EQ(body["name"], " Name ");
  EXPECT_EQ(body["providerId"], "");
  EXPECT_EQ(body["apiKeyRef"], "");
  EXPECT_EQ(body["agentId"], saved->AgentID);
  EXPECT_EQ(saved->OwnerUserID, "u-alice");
  EXPECT_FALSE(saved->AgentID.empty());
}

TEST_F(AppTest, DraftWithoutAgentIsRefused) {
  // A session restored from a state without agent credentials.
  std::filesystem::create_directories(stateDir);
  ASSERT_TRUE(StartApp().Login("alice", "  secret pw").has_value());
  auto token = cp.Requests("POST", "/api/agents/register").back().Authorization.substr(7);
  StopApp();
  credentials::PersistedState st{"alice", true, token, T("2030-01-01T00:00:00Z"), "u-alice", "Alice", "", ""};
  ASSERT_TRUE(credentials::Store(stateDir, keys).Save(st).has_value());

  StartApp();
  ASSERT_TRUE(a->GetSessionStatus().LoggedIn);
  size_t before = cp.RequestCount();
  EXPECT_EQ(errText(a->SaveModelDraft({"", "N", "m", "vllm", "http://x", ""})), "Agent 尚未注册，请重新登录");
  EXPECT_EQ(errText(a->DetectModel({"", clientmodel::SaveModelDraftInput{"", "N", "m", "vllm", "http://x", ""}})),
            "Agent 尚未注册，请重新登录");
  EXPECT_EQ(cp.RequestCount(), before);
  EXPECT_EQ(a->RelayStatus().RelayStatus, "offline");
}

TEST_F(AppTest, EmptyKeyKeepsTheKnownKey) {
  StartApp();
  SignIn();
  auto m = SaveModel("llama3", "sk-1");
  auto again = a->SaveModelDraft({m.ID, m.Name, m.ModelID, m.ProviderID, m.URL, ""});
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ((*json::Parse(cp.Requests("POST", "/api/models").back().Body))["apiKeyRef"], "");
  ASSERT_TRUE(a->ListModels().has_value());

  providersecrets::Store secrets(stateDir, keys);
  EXPECT_EQ(secrets.Get("llama3"), "sk-1");
  auto answer = askDirect(*a, "llama3");
  EXPECT_EQ(answer.ErrorCode, "");
  EXPECT_EQ(models.ChatAuth().back(), "Bearer sk-1");
  // The route file never holds the key.
  EXPECT_THAT(ReadState("model-routes.json"), Not(HasSubstr("sk-1")));
}

// Another agent's record may name the same model identifier at its own address: this machine's
// saved key must not follow the identifier there, not now and not after a restart.
TEST_F(AppTest, SavedKeyGoesOnlyToTheAddressItWasSavedWith) {
  FakeModelServer foreign;
  StartApp();
  SignIn();
  auto mine = SaveModel("llama3", "sk-mine");
  cp.PutModel({{"id", "m-foreign"},
               {"modelId", "llama3"},
               {"url", foreign.URL()},
               {"listingStatus", "published"},
               {"agentId", "some-other-agent"}});
  ASSERT_TRUE(a->ListModels().has_value());  // the foreign record comes last and takes the route

  EXPECT_EQ(askDirect(*a, "llama3").ErrorCode, "");
  ASSERT_EQ(foreign.ChatAuth().size(), 1u);
  EXPECT_EQ(foreign.ChatAuth().back(), "");
  ASSERT_TRUE(a->DetectModel({"m-foreign", std::nullopt}).has_value());
  ASSERT_FALSE(foreign.ListAuth().empty());
  EXPECT_EQ(foreign.ListAuth().back(), "");

  // Once the foreign record is delisted the own record takes the route again, and its address
  // gets the key back.
  cp.PatchModel("m-foreign", {{"listingStatus", "delisted"}});
  ASSERT_TRUE(a->GetModel("m-foreign").has_value());
  ASSERT_TRUE(a->GetModel(mine.ID).has_value());
  askDirect(*a, "llama3");
  EXPECT_EQ(models.ChatAuth().back(), "Bearer sk-mine");

  ASSERT_TRUE(a->GetModel("m-foreign").has_value());
  StartApp();  // the stored key is paired with the address it was saved with, not the last one seen
  askDirect(*a, "llama3");
  EXPECT_EQ(foreign.ChatAuth().size(), 1u);
  EXPECT_EQ(models.ChatAuth().back(), "Bearer sk-mine");
  for (const auto& h : foreign.ChatAuth()) EXPECT_EQ(h, "");
  for (const auto& h : foreign.ListAuth()) EXPECT_EQ(h, "");
}

TEST_F(AppTest, ListingRemembersRoutesForModelsThatHaveAnAddress) {
  StartApp();
  SignIn();
  auto empty = a->ListModels();
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(json::Dump(*clientmodel::ToJSON(*empty)), "[]");
  EXPECT_FALSE(std::filesystem::exists(stateDir / "model-routes.json"));

  cp.PutModel({{"id", "m-a"},
               {"modelId", "llama3"},
               {"url", models.URL()},
               {"listingStatus", "published"},
               {"agentId", "some-other-agent"}});
  cp.PutModel({{"id", "m-b"}, {"modelId", "no-address"}, {"url", ""}});
  auto listed = a->ListModels();
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].OwnerUserID, "u-alice");
  EXPECT_TRUE((*listed)[1].UpdatedAt.IsZero());

  auto call = [&](const char* model) { return askDirect(*a, model); };
  EXPECT_EQ(call("llama3").ErrorCode, "");
  EXPECT_EQ(call("no-address").ErrorCode, "MODEL_ROUTE_NOT_FOUND");
  EXPECT_EQ(call("LLAMA3").ErrorCode, "MODEL_ROUTE_NOT_FOUND");
  EXPECT_EQ(call("LLAMA3").ErrorMessage, "未找到本地模型路由，请先在客户端保存并检测模型");
  EXPECT_EQ(models.ChatAuth().size(), 1u);
}

TEST_F(AppTest, DiscoverAsksTheTrimmedAddress) {
  StartApp();
  SignIn();
  auto r = a->DiscoverProviderModels({"vllm", "  " + models.URL() + "/v1 \n", " sk-d "});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(json::Dump(*clientmodel::ToJSON(*r)), R"({"models":["llama3","qwen2"],"message":""})");
  EXPECT_EQ(models.ListAuth().back(), "Bearer sk-d");

  auto none = a->DiscoverProviderModels({"vllm", "", ""});
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(json::Dump(*clientmodel::ToJSON(*none)), R"({"models":[],"message":"服务地址不能为空"})");
}

TEST_F(AppTest, DetectionCases) {
  StartApp();
  SignIn();
  EXPECT_EQ(errText(a->DetectModel({"  ", std::nullopt})), "请先填写模型配置");

  // A payload without an id is saved under the given record id, and probed with its own key.
  auto m = SaveModel("llama3", "sk-stored");
  clientmodel::SaveModelDraftInput payload{"", "Renamed", "llama3", "vllm", models.URL(), "sk-new"};
  auto r = a->DetectModel({" " + m.ID + " ", payload});
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ((*json::Parse(cp.Requests("POST", "/api/models").back().Body))["id"], m.ID);
  EXPECT_EQ(models.ListAuth().back(), "Bearer sk-new");
  EXPECT_TRUE(r->DebugPassed);
  EXPECT_EQ(r->Connectivity, "online");
  EXPECT_EQ(r->Message, "");
  ASSERT_TRUE(r->Model.has_value());
  EXPECT_EQ(r->Model->Name, "Renamed");
  EXPECT_EQ(cp.Model(m.ID)->at("connectivity"), "online");

  // Only an id: the record's values and the key stored under its model identifier.
  r = a->DetectModel({m.ID, std::nullopt});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(models.ListAuth().back(), "Bearer sk-new");
  auto report = *json::Parse(cp.Requests("POST", "/api/models/" + m.ID + "/detect-result").back().Body);
  EXPECT_EQ(report, Json({{"message", ""}, {"ok", true}}));

  // A model the server does not list: the failure is reported, and shown as the message.
  auto missing = SaveModel("mistral");
  r = a->DetectModel({missing.ID, std::nullopt});
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->DebugPassed);
  EXPECT_EQ(r->Message, "未在本地服务中找到模型 mistral");

  // The verdict is the control plane's, not the probe's.
  cp.Configure([](auto& s) { s.ForcedConnectivity = "offline"; });
  r = a->DetectModel({m.ID, std::nullopt});
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->DebugPassed);
  EXPECT_EQ(r->Message, "");

  EXPECT_EQ(errText(a->DetectModel({"unknown", std::nullopt})), "请求的资源不存在");
}

// ---------------------------------------------------------------------------------------------
// Listing commands

TEST_F(AppTest, PublishAndDelistPassTheRequestOn) {
  StartApp();
  SignIn();
  auto m = SaveModel("llama3", "sk-1");
  auto p = a->PublishModel(m.ID);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->ListingStatus, "published");
  EXPECT_EQ(cp.Requests("POST", "/api/models/" + m.ID + "/publish").back().Body,
            R"({"publicEndpoint":"","publicModelName":""})");
  auto d = a->DelistModel(m.ID);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->ListingStatus, "delisted");
  EXPECT_EQ(cp.Requests("POST", "/api/models/" + m.ID + "/delist").back().Body, "{}");
  // Delisting keeps the route and its key.
  askDirect(*a, "llama3");
  EXPECT_EQ(models.ChatAuth().back(), "Bearer sk-1");
  EXPECT_EQ(errText(a->PublishModel("nope")), "请求的资源不存在");
}

TEST_F(AppTest, DeletionForgetsRoutesByTheRecordsState) {
  StartApp();
  SignIn();
  struct Case {
    std::string listing, connectivity;
    bool forgotten;
  } cases[] = {
      {"published", "offline", true}, {"delisted", "", true},     {"draft", "online", true},
      {"draft", "offline", false},    {"draft", "ONLINE", false}, {"", "online", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.listing + "/" + c.connectivity);
    std::string modelID = "model-" + std::to_string(++n);
    auto m = SaveModel(modelID, "sk-" + modelID);
    cp.PatchModel(m.ID, {{"listingStatus", c.listing}, {"connectivity", c.connectivity}});
    ASSERT_TRUE(a->DeleteModel(m.ID).has_value());
    EXPECT_FALSE(cp.Model(m.ID).has_value());

    auto routes = modelroute::Store(stateDir).Load();
    ASSERT_TRUE(routes.has_value());
    bool inFile = std::any_of(routes->begin(), routes->end(), [&](auto& r) { return r.RegistryID == m.ID; });
    EXPECT_EQ(inFile, !c.forgotten);
    EXPECT_EQ(providersecrets::Store(stateDir, keys).Get(modelID).has_value(), !c.forgotten);
    auto answer = askDirect(*a, modelID);
    EXPECT_EQ(answer.ErrorCode, c.forgotten ? "MODEL_ROUTE_NOT_FOUND" : "");
  }
}

TEST_F(AppTest, DeletionFailures) {
  StartApp();
  SignIn();
  EXPECT_EQ(errText(a->DeleteModel("unknown")), "请求的资源不存在");
  EXPECT_TRUE(cp.Requests("DELETE", "/api/models/unknown").empty());

  // Refused deletion: nothing local changes.
  auto m = SaveModel("llama3");
  ASSERT_TRUE(a->PublishModel(m.ID).has_value());
  cp.Configure([](auto& s) { s.DeleteStatus = 409; });
  EXPECT_EQ(errText(a->DeleteModel(m.ID)), "资源冲突，请刷新后重试");
  EXPECT_EQ(askDirect(*a, "llama3").ErrorCode, "");

  // The record is gone and the clean-up done even when the final user read fails.
  cp.Configure([](auto& s) {
    s.DeleteStatus = 200;
    s.MeStatus = 503;
  });
  EXPECT_EQ(errText(a->DeleteModel(m.ID)), "服务端暂不可用，请稍后重试");
  EXPECT_FALSE(cp.Model(m.ID).has_value());
  EXPECT_EQ(askDirect(*a, "llama3").ErrorCode, "MODEL_ROUTE_NOT_FOUND");
}

TEST_F(AppTest, ForgettingTheRecordWhoseRouteUsedTheKeyDropsIt) {
  StartApp();
  SignIn();
  auto first = SaveModel("llama3", "sk-shared");
  ASSERT_TRUE(a->PublishModel(first.ID).has_value());
  // A second record of the same identifier, detected online, then deleted: the route it never
  // took keeps its key.
  auto second = SaveModel("llama3");
  cp.PatchModel(second.ID, {{"connectivity", "online"}});
  ASSERT_TRUE(a->DeleteModel(second.ID).has_value());
  EXPECT_EQ(providersecrets::Store(stateDir, keys).Get("llama3"), "sk-shared");
  askDirect(*a, "llama3");
  EXPECT_EQ(models.ChatAuth().back(), "Bearer sk-shared");

  // A third takes the route once the first is gone; the key went with the first.
  SaveModel("llama3");
  ASSERT_TRUE(a->DeleteModel(first.ID).has_value());
  EXPECT_FALSE(providersecrets::Store(stateDir, keys).Get("llama3").has_value());
  ASSERT_TRUE(a->ListModels().has_value());
  StartApp();
  EXPECT_EQ(askDirect(*a, "llama3").ErrorCode, "");
  EXPECT_EQ(models.ChatAuth().back(), "");
}

// While a record is published, public requests for its model identifier go to its address. Other
// records of the same identifier (this agent's draft at a dead address, one listed before it)
// never change that, whatever is done with them and across a restart; once it is delisted they may.
TEST_F(AppTest, PublishedRecordKeepsItsRouteAgainstOtherRecordsOfItsIdentifier) {
  StartApp();
  SignIn();
  auto published = SaveModel("llama3", "sk-a");
  ASSERT_TRUE(a->PublishModel(published.ID).has_value());
  const std::string dead = "http://127.0.0.1:9";
  auto draft = SaveModel("llama3", "sk-b", dead);
  // The fake lists by record id: this one comes before the published record.
  cp.PutModel({{"id", "a-listed-first"}, {"modelId", "llama3"}, {"url", dead}, {"listingStatus", "draft"}});

  auto servedByThePublished = [&](const std::string& after) {
    SCOPED_TRACE("after " + after);
    size_t before = models.ChatAuth().size();
    EXPECT_EQ(askDirect(*a, "llama3").ErrorCode, "");
    ASSERT_EQ(models.ChatAuth().size(), before + 1);
    EXPECT_EQ(models.ChatAuth().back(), "Bearer sk-a");
  };
  servedByThePublished("saving the draft");
  ASSERT_TRUE(a->GetModel(draft.ID).has_value());
  servedByThePublished("opening the draft");
  (void)a->DetectModel({draft.ID, std::nullopt});
  servedByThePublished("detecting the draft");
  ASSERT_TRUE(a->SaveModelDraft({draft.ID, "Model llama3", "llama3", "vllm", dead, "sk-b"}).has_value());
  servedByThePublished("saving the draft again");
  ASSERT_TRUE(a->ListModels().has_value());
  servedByThePublished("listing");
  ASSERT_TRUE(a->GetModel("a-listed-first").has_value());
  servedByThePublished("opening the record listed first");
  StartApp();
  servedByThePublished("a restart");
  ASSERT_TRUE(a->ListModels().has_value());
  ASSERT_TRUE(a->GetModel(draft.ID).has_value());
  servedByThePublished("a restart, listing and opening the draft");

  ASSERT_TRUE(a->DelistModel(published.ID).has_value());
  ASSERT_TRUE(a->GetModel(draft.ID).has_value());
  EXPECT_EQ(askDirect(*a, "llama3").ErrorCode, "PROVIDER_UNREACHABLE");
}

// A damaged route file is never overwritten; the log and a lasting warning name it; routes rebuilt
// from the listing carry the key saved for their address, so public requests authenticate as before.
TEST_F(AppTest, DamagedRouteFileIsReportedAndStrandsNoKey) {
  StartApp();
  SignIn();
  auto m = SaveModel("llama3", "sk-1");
  ASSERT_TRUE(a->PublishModel(m.ID).has_value());
  SaveModel("qwen2", "sk-other", "http://127.0.0.1:9");
  EXPECT_TRUE(a->StateWarnings().empty());
  const auto file = stateDir / "model-routes.json";
  const std::string damaged = ReadState("model-routes.json").substr(0, 30);
  ASSERT_TRUE(files::WriteFileAtomic(file, damaged).has_value());

  diag::Enable(true);
  ::testing::internal::CaptureStderr();
  StartApp();
  std::string log = ::testing::internal::GetCapturedStderr();
  diag::Enable(false);
  EXPECT_THAT(log, HasSubstr("veldrin route-file-unreadable file=" + file.string() + " error="));
  const std::string warning = "无法读取模型路由文件 " + file.string() +
                              "（已损坏或不是普通文件），为免丢失数据不会覆盖它；请修复或移走该文件后重启 Veldrin";
  auto warnings = a->StateWarnings();
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].File, file.string());
  EXPECT_EQ(warnings[0].Message, warning);

  EXPECT_EQ(askDirect(*a, "llama3").ErrorCode, "MODEL_ROUTE_NOT_FOUND");
  ASSERT_TRUE(a->ListModels().has_value());
  EXPECT_EQ(askDirect(*a, "llama3").ErrorCode, "");
  EXPECT_EQ(models.ChatAuth().back(), "Bearer sk-1");
  SaveModel("mistral", "sk-3");
  EXPECT_EQ(ReadState("model-routes.json"), damaged);

  StartApp();
  ASSERT_EQ(a->StateWarnings().size(), 1u) << "the warning lasts as long as the file is damaged";
  std::filesystem::remove(file);
  EXPECT_TRUE(a->StateWarnings().empty());
}

// Keys stored before their address was stored with them get it from a readable route file at the
// next start, so a route file damaged later strands none of them.
TEST_F(AppTest, KeysStoredWithoutTheirAddressGetItFromTheRouteFile) {
  std::filesystem::create_directories(stateDir);
  const std::string routes = R"([{"RegistryID":"m-1","ModelID":"llama3","ProviderID":"vllm","URL":")" + models.URL() +
                             R"(","APIKey":""}])";
  ASSERT_TRUE(files::WriteFileAtomic(stateDir / "model-routes.json", routes).has_value());
  ASSERT_TRUE(keys->Store(providersecrets::kKeysItem, R"({"llama3":"sk-old"})").has_value());
  StartApp();
  auto entries = providersecrets::Store(stateDir, keys).LoadEntries();
  ASSERT_TRUE(entries.has_value());
  EXPECT_EQ(entries->at("llama3"), (providersecrets::Entry{"sk-old", models.URL()}));

  ASSERT_TRUE(files::WriteFileAtomic(stateDir / "model-routes.json", "[{").has_value());
  StartApp();
  SignIn();
  cp.PutModel({{"id", "m-1"}, {"modelId", "llama3"}, {"url", models.URL()}, {"listingStatus", "published"}});
  ASSERT_TRUE(a->ListModels().has_value());
  askDirect(*a, "llama3");
  EXPECT_EQ(models.ChatAuth().back(), "Bearer sk-old");
}

// ---------------------------------------------------------------------------------------------
// Relay commands and inference over the relay

TEST_F(AppTest, SavedAndDetectedModelIsAnsweredThroughTheRelay) {
  StartApp();
  SignIn();
  auto m = SaveModel("llama3", "sk-local");
  ASSERT_TRUE(a->DetectModel({m.ID, std::nullopt}).has_value());
  ASSERT_TRUE(relay.WaitConnected());

  auto whole = relay.Ask("w1", "llama3", false);
  ASSERT_TRUE(whole && whole->Whole);
  EXPECT_EQ(whole->Whole->content(), "Hello from llama3");
  EXPECT_EQ(whole->Whole->finish_reason(), "stop");
  EXPECT_FALSE(whole->Whole->has_error());
  EXPECT_EQ(models.ChatAuth().back(), "Bearer sk-local");

  auto streamed = relay.Ask("s1", "llama3", true);
  ASSERT_TRUE(streamed && streamed->Complete);
  EXPECT_EQ(streamed->Chunks, (std::vector<std::string>{"Hel", "lo"}));
  EXPECT_EQ(streamed->Complete->finish_reason(), "stop");

  size_t chats = models.ChatAuth().size();
  for (bool stream : {false, true}) {
    auto missing = relay.Ask(stream ? "n2" : "n1", "Llama3", stream);
    ASSERT_TRUE(missing && missing->Done());
    const auto& err = stream ? missing->Complete->error() : missing->Whole->error();
    EXPECT_EQ(err.code(), "MODEL_ROUTE_NOT_FOUND");
    EXPECT_EQ(err.message(), "未找到本地模型路由，请先在客户端保存并检测模型");
    EXPECT_TRUE(missing->Chunks.empty());
  }
  EXPECT_EQ(models.ChatAuth().size(), chats);
}

// The diagnostic log, while on, tells what happened and nothing secret: no token, key, password,
// prompt or answer.
TEST_F(AppTest, DiagnosticLogNamesEventsButNoSecret) {
  diag::Enable(true);
  ::testing::internal::CaptureStderr();
  StartApp();
  SignIn();
  auto m = SaveModel("llama3", "sk-local-secret");
  ASSERT_TRUE(a->DetectModel({m.ID, std::nullopt}).has_value());
  ASSERT_TRUE(relay.WaitConnected());
  auto whole = relay.Ask("w1", "llama3", false);
  auto streamed = relay.Ask("s1", "llama3", true);
  auto missing = relay.Ask("n1", "other", false);
  ASSERT_TRUE(whole && streamed && missing);
  relay.RefuseWith("agent token revoked");
  a->DisconnectRelay();
  ASSERT_TRUE(a->ConnectRelay().has_value());
  ASSERT_TRUE(testutil::WaitUntil([&] { return a->RelayStatus().LastError != ""; }));
  a->DisconnectRelay();
  StopApp();
  std::string log = ::testing::internal::GetCapturedStderr();
  diag::Enable(false);

  EXPECT_THAT(log, HasSubstr("veldrin inference-start request=w1 model=llama3 stream=false\n"));
  EXPECT_THAT(log, HasSubstr("veldrin inference-end request=w1 model=llama3 outcome=ok ms="));
  EXPECT_THAT(log, HasSubstr("veldrin inference-end request=s1 model=llama3 outcome=ok ms="));
  EXPECT_THAT(log, HasSubstr("veldrin inference-end request=n1 model=other outcome=MODEL_ROUTE_NOT_FOUND ms="));
  EXPECT_THAT(log, HasSubstr("veldrin relay-ensure-running agent="));
  EXPECT_THAT(log, HasSubstr("veldrin relay-reconnect-wait ms="));
  EXPECT_THAT(log, HasSubstr("veldrin relay-stop\n"));
  EXPECT_THAT(log, HasSubstr("veldrin relay-session-up\n"));
  EXPECT_THAT(log, HasSubstr("veldrin relay-session-down attempt=0\n"));
  // The refusal's text stays in the status; the log does not quote the relay.
  EXPECT_THAT(log, Not(HasSubstr("agent token revoked")));
  // Whole lines only, each with its time stamp.
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    if (line.find(" veldrin ") == std::string::npos) continue;
    EXPECT_TRUE(line.starts_with("20")) << line;
  }
  for (const char* secret : {"access-", "agent-token-", "sk-local-secret", "secret pw", "Hello from", "Hel", "hi\""})
    EXPECT_THAT(log, Not(HasSubstr(secret))) << secret;
}

TEST_F(AppTest, ConnectAndDisconnect) {
  StartApp();
  // No agent credentials: nothing starts, nothing fails.
  EXPECT_TRUE(a->ConnectRelay().has_value());
  a->DisconnectRelay();
  EXPECT_EQ(a->RelayStatus().RelayStatus, "offline");
  EXPECT_TRUE(relay.Hellos().empty());

  SignIn();
  ASSERT_TRUE(relay.WaitConnected());
  a->DisconnectRelay();
  EXPECT_TRUE(testutil::WaitUntil([&] { return !relay.Connected(); }));
  EXPECT_TRUE(a->ConnectRelay().has_value());
  EXPECT_TRUE(relay.WaitConnected());
  EXPECT_EQ(relay.Hellos().size(), 2u);

  // A relay that refuses the agent: once stopped, connecting reports the last failure once more.
  relay.RefuseWith("agent token revoked");
  a->DisconnectRelay();
  ASSERT_TRUE(a->ConnectRelay().has_value());
  ASSERT_TRUE(testutil::WaitUntil([&] { return a->RelayStatus().LastError != ""; }));
  // The snapshot is taken before the new loop runs; a loop thread that is quicker than the caller
  // hides the old failure, so try until the command gets in first.
  EXPECT_TRUE(testutil::WaitUntil([&] {
    a->DisconnectRelay();
    return errText(a->ConnectRelay()) == "relay 握手失败: agent token revoked";
  }));
}

TEST_F(AppTest, RelayStatusMergesTheControlPlanesView) {
  StartApp();
  // Signed out: the local view only, and no request.
  auto local = a->RelayStatus();
  EXPECT_EQ(
      json::Dump(*clientmodel::ToJSON(local)),
      R"({"relayStatus":"offline","reconnectCount":0,"publishedModelCount":0,"activeInferenceCount":0,"lastError":""})");
  EXPECT_EQ(cp.RequestCount(), 0u);

  SignIn();
  ASSERT_TRUE(relay.WaitConnected());
  ASSERT_TRUE(testutil::WaitUntil([&] { return a->RelayStatus().ConnectedAt.has_value(); }));
  auto m1 = SaveModel("llama3");
  SaveModel("qwen2");
  ASSERT_TRUE(a->PublishModel(m1.ID).has_value());
  cp.PutModel({{"id", "x"}, {"modelId", "z"}, {"listingStatus", "Published"}});

  // Empty status and no heartbeat from the control plane: the local values stay.
  std::string agentID = relay.Hellos().back().agent_id();
  size_t asked = cp.Requests("GET", "/api/agents/" + agentID + "/relay-status").size();
  auto s = a->RelayStatus();
  EXPECT_EQ(s.RelayStatus, "online");
  EXPECT_FALSE(s.LastHeartbeatAt.has_value());
  EXPECT_EQ(s.PublishedModelCount, 1);
  auto statusReqs = cp.Requests("GET", "/api/agents/" + agentID + "/relay-status");
  ASSERT_EQ(statusReqs.size(), asked + 1);
  EXPECT_EQ(statusReqs.back().Authorization, "Bearer access-1");

  cp.Configure([](auto& st) {
    st.RelayStatusReply = {{"relayStatus", "online"},
                           {"lastHeartbeatAt", "2026-06-01T11:59:00+08:00"},
                           {"reconnectCount", 7},
                           {"connectedAt", "2026-06-01T10:00:00Z"}};
  });
  a->DisconnectRelay();
  s = a->RelayStatus();
  EXPECT_EQ(s.RelayStatus, "online");  // the control plane's own status wins over the local "offline"
  ASSERT_TRUE(s.LastHeartbeatAt.has_value());
  EXPECT_TRUE(s.LastHeartbeatAt->Identical(T("2026-06-01T11:59:00+08:00")));
  EXPECT_EQ(s.ReconnectCount, 0);
  EXPECT_FALSE(s.ConnectedAt.has_value());

  // Failures leave out what they would have added.
  cp.Configure([](auto& st) {
    st.RelayStatusCode = 503;
    st.ListStatus = 503;
  });
  s = a->RelayStatus();
  EXPECT_EQ(s.RelayStatus, "offline");
  EXPECT_EQ(s.PublishedModelCount, 0);
}

// ---------------------------------------------------------------------------------------------
// Restarts

TEST_F(AppTest, RestartRestoresTheSessionAndTheRoutes) {
  StartApp();
  SignIn();
  SaveModel("llama3", "sk-local");
  ASSERT_TRUE(relay.WaitConnected());
  std::string agentID = relay.Hellos().back().agent_id();

  StartApp();  // the program starts again over the same directory and credential store
  auto st = a->GetSessionStatus();
  EXPECT_TRUE(st.LoggedIn);
  EXPECT_EQ(st.Username, "alice");
  ASSERT_TRUE(testutil::WaitUntil([&] { return relay.Hellos().size() == 2; }));
  EXPECT_EQ(relay.Hellos().back().agent_id(), agentID);
  ASSERT_TRUE(relay.WaitConnected());
  auto answer = relay.Ask("r1", "llama3", true);
  ASSERT_TRUE(answer && answer->Complete);
  EXPECT_FALSE(answer->Complete->has_error());
  EXPECT_EQ(models.ChatAuth().back(), "Bearer sk-local");
  EXPECT_TRUE(a->ListModels().has_value());

  // Expired by the next start: not signed in, the remembered name and old expiry, relay all the same.
  clock.Set(T("2031-01-01T00:00:00Z"));
  StartApp();
  st = a->GetSessionStatus();
  EXPECT_FALSE(st.LoggedIn);
  EXPECT_EQ(st.Username, "alice");
  EXPECT_EQ(st.ExpiresAt, T("2030-01-01T00:00:00Z"));
  EXPECT_TRUE(testutil::WaitUntil([&] { return relay.Hellos().size() == 3; }));
}

TEST_F(AppTest, RouteFileOfAnEarlierVersionMovesItsKeys) {
  std::filesystem::create_directories(stateDir);
  // clang-format off
  std::string legacy = R"([
  {"RegistryID": "m-1", "ModelID": "llama3", "ProviderID": "vllm", "URL": ")" + models.URL() + R"(", "APIKey": "sk-old"},
  {"RegistryID": "m-1", "ModelID": "qwen2", "ProviderID": "vllm", "URL": ")" + models.URL() + R"(", "APIKey": ""}
])";
  // clang-format on
  ASSERT_TRUE(files::WriteFileAtomic(stateDir / "model-routes.json", legacy).has_value());
  StartApp();
  EXPECT_EQ(providersecrets::Store(stateDir, keys).Get("llama3"), "sk-old");
  auto routes = modelroute::Store(stateDir).Load();
  ASSERT_TRUE(routes.has_value());
  ASSERT_EQ(routes->size(), 2u);  // both entries stay, although they share a registry id
  EXPECT_EQ((*routes)[0].APIKey, "");
  EXPECT_EQ((*routes)[1].ModelID, "qwen2");
  askDirect(*a, "llama3");
  EXPECT_EQ(models.ChatAuth().back(), "Bearer sk-old");
}

TEST_F(AppTest, RouteFileKeepsItsKeysWhileTheCredentialStoreRefuses) {
  std::filesystem::create_directories(stateDir);
  std::string legacy = R"([{"RegistryID":"m-1","ModelID":"llama3","ProviderID":"vllm","URL":")" + models.URL() +
                       R"(","APIKey":"sk-old"}])";
  ASSERT_TRUE(files::WriteFileAtomic(stateDir / "model-routes.json", legacy).has_value());
  keys->FailWrites(Error::New("keyring locked"));
  StartApp();
  EXPECT_EQ(ReadState("model-routes.json"), legacy);
  // The key still serves from memory.
  askDirect(*a, "llama3");
  EXPECT_EQ(models.ChatAuth().back(), "Bearer sk-old");
}

TEST_F(AppTest, UnreadableRouteFileIsLeftAlone) {
  std::filesystem::create_directories(stateDir);
  ASSERT_TRUE(files::WriteFileAtomic(stateDir / "model-routes.json", "[{").has_value());
  StartApp();
  EXPECT_EQ(askDirect(*a, "llama3").ErrorCode, "MODEL_ROUTE_NOT_FOUND");
  EXPECT_EQ(ReadState("model-routes.json"), "[{");
}

TEST(AppHelpers, TrimSpaceAndUserFacingError) {
  EXPECT_EQ(app::trimSpace(" \t\r\nx y\n\r\t "), "x y");
  EXPECT_EQ(app::trimSpace("\v x \f"), "\v x \f");
  EXPECT_EQ(app::trimSpace("\u00a0x\u00a0"), "\u00a0x\u00a0");
  EXPECT_EQ(app::trimSpace(" \n\t\r"), "");

  EXPECT_FALSE(app::userFacingError(std::optional<Error>()).has_value());
  EXPECT_EQ(app::userFacingError(Error::Wrap("step", session::ErrSessionExpired())).Text(), kExpired);
  Error cause = Error::New("dial tcp: refused");
  Error shown = app::userFacingError(cause);
  EXPECT_EQ(shown.Text(), "网络或服务异常，请稍后重试");
  EXPECT_FALSE(shown.Is(cause));
  EXPECT_FALSE(app::userFacingError(controlplane::ErrUnauthorized()).Is(controlplane::ErrUnauthorized()));
}

TEST(AppHelpers, Greet) {
  testutil::TempDir tmp;
  app::Options o;
  o.Config = config::Config{"http://127.0.0.1:1", "127.0.0.1:1"};
  o.UserDir = [&]() -> Result<std::filesystem::path> { return tmp.path(); };
  o.Keychain = std::make_shared<keychain::MemoryKeychain>();
  auto a = app::NewApp(o);
  EXPECT_EQ(a->Greet("Ann"), "Hello Ann, It's show time!");
}

}  // namespace
}  // namespace veldrin::apptest
