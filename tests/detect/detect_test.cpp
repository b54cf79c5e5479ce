/*
 * Runs ProbeModel against a local server with canned model lists and checks the verdict and the
 * exact message shown to the user. A probe trims its input, rejects a missing model or a bad
 * address, fetches the provider's list and looks for the identifier in it. The recorded requests
 * show what was really sent.
 */
#include "detect/detect.h"

#include <gtest/gtest.h>

#include "testutil/local_server.h"

namespace veldrin::detect {
namespace {

using testutil::LocalServer;

TEST(ProbeModel, ExactIdentifierAgainstTheServersList) {
  LocalServer fake;
  // The two list formats differ: ollama entries are matched by "name" from /api/tags, the other
  // providers' entries by "id" from /v1/models.
  fake.Serve("/api/tags", 200, R"({"models":[{"name":"llama3:latest"},{"name":"qwen2"}]})");
  fake.Serve("/v1/models", 200, R"({"data":[{"id":"Qwen/Qwen2-7B"}]})");
  struct Case {
    std::string provider, model;
    bool ok;
    std::string message;
  };
  // Spaces, tabs and the no-break space around a model are trimmed before matching, and the
  // message quotes the trimmed form.
  const std::vector<Case> cases = {
      {"ollama", "llama3:latest", true, ""},
      {"ollama", " \tllama3:latest\u00a0", true, ""},
      {"ollama", "qwen2", true, ""},
      // No prefix, tag or case matching.
      {"ollama", "llama3", false, "未在本地服务中找到模型 llama3"},
      {"ollama", "  LLAMA3:latest ", false, "未在本地服务中找到模型 LLAMA3:latest"},
      {"vllm", "Qwen/Qwen2-7B", true, ""},
      {"vllm", "qwen/qwen2-7b", false, "未在本地服务中找到模型 qwen/qwen2-7b"},
  };
  for (const auto& c : cases) {
    // The address is padded as well, so each case also depends on the base URL being trimmed.
    Probe p = ProbeModel(Context::Background(), c.provider, " " + fake.URL() + " ", "", c.model);
    EXPECT_EQ(p.OK, c.ok) << c.model;
    EXPECT_EQ(p.Message, c.message) << c.model;
  }
  // The probe only lists: nothing but model-list requests reached the server.
  for (const auto& s : fake.Seen()) EXPECT_EQ(s.method, "GET") << s.path;
}

TEST(ProbeModel, FailuresComeFromTheListing) {
  LocalServer fake;
  fake.Serve("/v1/models", 200, R"({"data":[]})");
  fake.Serve("/api/tags", 502, "");
  // The columns are provider, base address, model and expected message. A base that already ends
  // in /v1 still reaches /v1/models, and the same empty list gives tgi a message of its own.
  const std::vector<std::tuple<std::string, std::string, std::string, std::string>> cases = {
      {"ollama", fake.URL(), "", "请选择模型标识"},
      {"ollama", fake.URL(), " \u3000 ", "请选择模型标识"},
      {"ollama", "", "m", "服务地址不能为空"},
      {"ollama", "127.0.0.1:11434", "m", "服务地址必须以 http:// 或 https:// 开头"},
      {"ollama", fake.URL(), "m", "本地服务返回 HTTP 502"},
      {"vllm", fake.URL() + "/v1", "m", "未发现可用模型"},
      {"tgi", fake.URL() + "/v1", "m", "TGI 服务未返回 OpenAI 兼容模型列表，请确认端点或手动填写模型标识"},
  };
  for (const auto& [provider, base, model, message] : cases) {
    Probe p = ProbeModel(Context::Background(), provider, base, "", model);
    EXPECT_FALSE(p.OK);
    EXPECT_EQ(p.Message, message) << provider << " " << base << " '" << model << "'";
  }
}

TEST(ProbeModel, NoRequestWithoutAModel) {
  LocalServer fake;
  fake.Serve("/api/tags", 200, R"({"models":[{"name":"m"}]})");
  // The server would answer this listing, so an empty request log proves that the model is checked
  // before anything is sent.
  EXPECT_EQ(ProbeModel(Context::Background(), "ollama", fake.URL(), "", "").Message, "请选择模型标识");
  EXPECT_TRUE(fake.Seen().empty());
}

TEST(ProbeModel, PassesTheKey) {
  LocalServer fake;
  fake.Serve("/v1/models", 200, R"({"data":[{"id":"m"}]})");
  EXPECT_TRUE(ProbeModel(Context::Background(), "lm-studio", fake.URL(), "sk-x", "m").OK);
  // Exactly one request is expected, which also makes the index below valid.
  ASSERT_EQ(fake.Seen().size(), 1u);
  EXPECT_EQ(fake.Seen()[0].Header("Authorization"), "Bearer sk-x");
}

}  // namespace
}  // namespace veldrin::detect
