/*
 * Checks how model lists are fetched from local model servers: which URLs are asked for a provider
 * and base address, how the replies are decoded, and which message the user sees when nothing
 * usable comes back. Most tests set canned replies on a LocalServer, call ListProviderModels
 * against its URL and compare the models, the message and sometimes the recorded requests. An
 * OpenAI-style base without /v1 has two candidate URLs, and the last one's failure is what gets
 * reported. Tests about a single failure therefore often use a base ending in /v1, which leaves
 * one candidate.
 */
#include "discover/discover.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "testutil/fixture.h"
#include "testutil/local_server.h"

namespace veldrin::discover {
namespace {

using testutil::LocalServer;
using Strings = std::vector<std::string>;

// Uses a context that is never cancelled and the default options. Tests about cancellation or the
// time limit call ListProviderModels directly.
ModelList list(std::string_view provider, std::string_view base, std::string_view key = "") {
  return ListProviderModels(Context::Background(), provider, base, key);
}

TEST(Catalogue, StylesByExactProviderID) {
  // clang-format off
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ollama", "ollama"},       {"vllm", "openai"},     {"lm-studio", "openai"}, {"llama-cpp", "openai"},
      {"localai", "openai"},      {"tgi", "tgi"},         {"sglang", "openai"},    {"xinference", "openai"},
      {"mlx", "openai"},          {"fastchat", "openai"}, {"jan", "openai"},       {"gpt4all", "openai"},
      {"koboldcpp", "openai_custom"}, {"tabby", "openai"}, {"openllm", "openai"},
      // Not in the table: exact and case-sensitive, no trimming.
      {"", "openai"}, {"Ollama", "openai"}, {" ollama", "openai"}, {"ollama ", "openai"}, {"TGI", "openai"},
      {"something-else", "openai"},
  };
  // clang-format on
  for (const auto& [id, style] : cases) EXPECT_EQ(APIStyleForProvider(id), style) << "provider '" << id << "'";
  // The loop alone would not notice a missing entry of style "openai", because unknown ids get
  // that style too. The count ties the table to the 15 known ids above.
  EXPECT_EQ(ProviderCatalogue().size(), 15u);
}

TEST(ModelsURLs, CandidatesByBase) {
  const std::vector<std::pair<std::string, Strings>> cases = {
      {"http://h:1", {"http://h:1/v1/models", "http://h:1/models"}},
      {"http://h:1///", {"http://h:1/v1/models", "http://h:1/models"}},
      {"http://h:1/v1", {"http://h:1/v1/models"}},
      {"http://h:1/v1///", {"http://h:1/v1/models"}},
      {"http://h:1/api/v1", {"http://h:1/api/v1/models"}},
      {"http://h:1/V1", {"http://h:1/V1/v1/models", "http://h:1/V1/models"}},
      {"http://h:1/v1x", {"http://h:1/v1x/v1/models", "http://h:1/v1x/models"}},
  };
  // Trailing slashes are dropped first. If the base then ends in the segment /v1, only /models is
  // appended; otherwise both forms are tried, the one with /v1 first. The match is case-sensitive
  // and on the whole segment, so /V1 and /v1x count as ordinary paths.
  for (const auto& [base, want] : cases) EXPECT_EQ(openAIModelsURLs(base), want) << base;
}

TEST(ListProviderModels, RefusesBadAddressesBeforeAnyRequest) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "服务地址不能为空"},
      {" \t\n", "服务地址不能为空"},
      {"\u3000", "服务地址不能为空"},
      {"HTTP://127.0.0.1:1", "服务地址必须以 http:// 或 https:// 开头"},
      {"Https://127.0.0.1:1", "服务地址必须以 http:// 或 https:// 开头"},
      {"localhost:11434", "服务地址必须以 http:// 或 https:// 开头"},
      {"ftp://127.0.0.1:1", "服务地址必须以 http:// 或 https:// 开头"},
  };
  // Had a request been made, the loopback cases would report a connection failure or a status
  // instead. Blank input includes the full-width space U+3000, and the scheme must be in lower
  // case.
  for (const auto& [base, want] : cases) {
    for (const char* provider : {"ollama", "vllm"}) {
      ModelList r = list(provider, base);
      EXPECT_TRUE(r.Models.empty());
      EXPECT_EQ(r.Message, want) << provider << " '" << base << "'";
    }
  }
}

// Every captured model list comes through to its identifiers.
TEST(ListProviderModels, ReplaysCapturedLists) {
  struct Case {
    std::string fixture, provider, path;
    Strings want;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"llamacpp-v1-models.json", "llama-cpp", "/v1/models", {"../models/Meta-Llama-3.1-8B-Instruct-Q4_K_M.gguf"}, ""},
      {"vllm-v1-models.json", "vllm", "/v1/models", {"unsloth/Meta-Llama-3.1-8B-Instruct"}, ""},
      {"ollama-v1-models.json", "", "/v1/models", {"test-model"}, ""},
      {"lmstudio-v1-models.json",
       "lm-studio",
       "/v1/models",
       {"RichardErkhov/UCLA-AGI_-_Gemma-2-9B-It-SPPO-Iter3-gguf/Gemma-2-9B-It-SPPO-Iter3.Q8_0.gguf"},
       ""},
      {"koboldcpp-v1-models.json", "koboldcpp", "/v1/models", {"koboldcpp/Mistral-7B-Instruct-v0.3.Q4_K_M"}, ""},
      {"tgi-v1-models.json", "tgi", "/v1/models", {"meta-llama/Llama-3.1-8B-Instruct"}, ""},
      {"ollama-api-tags.json", "ollama", "/api/tags", {"deepseek-r1:latest"}, ""},
      {"ollama-v1-models-empty.json", "vllm", "/v1/models", {}, "未发现可用模型"},
      {"ollama-v1-models-empty.json",
       "tgi",
       "/v1/models",
       {},
       "TGI 服务未返回 OpenAI 兼容模型列表，请确认端点或手动填写模型标识"},
  };
  for (const auto& c : cases) {
    // A new server for each case, so that a reply set for one fixture cannot answer for the next.
    LocalServer fake;
    fake.Serve(c.path, 200, testutil::ReadFixture("models/" + c.fixture));
    fake.Serve("/models", 404, "404 page not found", "text/plain");
    // An empty list is a failure, after which the second candidate would be asked: ask one only.
    ModelList r = list(c.provider, fake.URL() + (c.want.empty() ? "/v1" : ""));
    EXPECT_EQ(r.Models, c.want) << c.fixture;
    EXPECT_EQ(r.Message, c.message) << c.fixture;
  }
}

TEST(ListProviderModels, FallsBackToSecondCandidateAndReportsItsFailure) {
  {
    LocalServer fake;  // KoboldCpp-like: only /models answers
    fake.Serve("/v1/models", 404, "");
    fake.Serve("/models", 200, testutil::ReadFixture("models/koboldcpp-v1-models.json"));
    // The spaces around the address and its trailing slash are removed before the candidates are
    // built, as the recorded paths below show.
    ModelList r = list("koboldcpp", "  " + fake.URL() + "/ ");
    EXPECT_EQ(r.Models, Strings{"koboldcpp/Mistral-7B-Instruct-v0.3.Q4_K_M"});
    EXPECT_EQ(fake.Paths(), (Strings{"/v1/models", "/models"}));
  }
  {
    LocalServer fake;
    fake.Serve("/v1/models", 404, "");
    fake.Serve("/models", 500, "boom");
    ModelList r = list("vllm", fake.URL());
    EXPECT_TRUE(r.Models.empty());
    // The first candidate's 404 is not mentioned; the message comes from the second and last one.
    EXPECT_EQ(r.Message, "本地服务返回 HTTP 500");
    EXPECT_EQ(fake.Paths(), (Strings{"/v1/models", "/models"}));
  }
  {
    LocalServer fake;  // the first candidate's success ends the search
    fake.Serve("/v1/models", 200, R"({"data":[{"id":"m"}]})");
    EXPECT_EQ(list("", fake.URL()).Models, Strings{"m"});
    EXPECT_EQ(fake.Paths(), Strings{"/v1/models"});
  }
  {
    LocalServer fake;  // a base ending in /v1 has one candidate
    fake.Serve("/v1/models", 503, "");
    ModelList r = list("tgi", fake.URL() + "/v1/");
    // For this provider a fixed hint takes the place of the HTTP status, so the 503 does not
    // appear in the text.
    EXPECT_EQ(r.Message, "TGI 服务未返回 OpenAI 兼容模型列表，请确认端点或手动填写模型标识");
    EXPECT_EQ(fake.Paths(), Strings{"/v1/models"});
  }
}

TEST(ListProviderModels, OllamaAsksApiTagsWithoutShorteningV1) {
  LocalServer fake;
  fake.Serve("/v1/api/tags", 200, R"({"models":[{"name":"llama3:latest"}]})");
  // Only the trailing slashes go: "/v1//" becomes "/v1", and /api/tags is appended to that. The
  // Ollama style does not strip /v1 from the base.
  ModelList r = list("ollama", fake.URL() + "/v1//");
  EXPECT_EQ(r.Models, Strings{"llama3:latest"});
  EXPECT_EQ(fake.Paths(), Strings{"/v1/api/tags"});
}

TEST(ListProviderModels, IdentifiersTrimmedDedupedSorted) {
  LocalServer fake;
  // Trimming comes before removing duplicates, so " b" and "b" become one. Blank ids, among them a
  // no-break space, a null entry and an entry without an id are skipped without failing the list.
  fake.Serve("/v1/models", 200, R"({"data":[{"id":" b"},{"id":"a"},{"id":"b"},{"id":""},{"id":"\u00a0"},null,{}]})");
  fake.Serve("/api/tags", 200, R"({"models":[{"name":"z:1 "},{"name":"Z:1"},{"name":"z:1"},{"name":"  "}]})");
  EXPECT_EQ(list("vllm", fake.URL()).Models, (Strings{"a", "b"}));
  // Duplicates are compared case-sensitively, so "Z:1" and "z:1" both stay. Upper case sorts first
  // because the order is by character code.
  EXPECT_EQ(list("ollama", fake.URL()).Models, (Strings{"Z:1", "z:1"}));
}

TEST(ListProviderModels, DecodingFailuresAndEmptyLists) {
  struct Case {
    std::string provider, body, message;
  };
  const std::string openAIBad = "解析 OpenAI 兼容模型列表失败", ollamaBad = "解析 Ollama 模型列表失败";
  // A value of the wrong type is a decoding failure, while a missing or null list counts as an
  // empty one. The server's error object thus reads as "no models". That body needs the raw string
  // delimiter j, because its text contains the characters that would end a plain raw string.
  const std::vector<Case> cases = {
      {"vllm", "not json", openAIBad},
      {"vllm", "[]", openAIBad},
      {"vllm", R"({"data":{}})", openAIBad},
      {"vllm", R"({"data":[{"id":5}]})", openAIBad},
      {"vllm", R"({"data":["m"]})", openAIBad},
      {"vllm", R"({"data":[{"id":"m"}]} trailing)", openAIBad},
      {"vllm", R"j({"error":"Unexpected endpoint or method. (GET /v1/models)"})j", "未发现可用模型"},
      {"vllm", R"({"data":[]})", "未发现可用模型"},
      {"vllm", "null", "未发现可用模型"},
      {"ollama", "<html>", ollamaBad},
      {"ollama", R"({"models":[{"name":true}]})", ollamaBad},
      {"ollama", R"({"models":null})", "未发现可用模型"},
      {"ollama", R"({"data":[{"id":"m"}]})", "未发现可用模型"},
  };
  for (const auto& c : cases) {
    LocalServer fake;
    fake.Serve(c.provider == "ollama" ? "/api/tags" : "/v1/models", 200, c.body);
    // With /v1 in the base there is one candidate. Otherwise /models, for which nothing is set up
    // here, would be asked next and its failure would replace the message under test.
    ModelList r = list(c.provider, fake.URL() + (c.provider == "ollama" ? "" : "/v1"));
    EXPECT_TRUE(r.Models.empty()) << c.body;
    EXPECT_EQ(r.Message, c.message) << c.body;
  }
}

TEST(ListProviderModels, KeySentAsBearerOnlyWhenPresent) {
  LocalServer fake;
  fake.Serve("/v1/models", 200, R"({"data":[{"id":"m"}]})");
  fake.Serve("/api/tags", 200, R"({"models":[{"name":"m"}]})");
  ASSERT_FALSE(list("vllm", fake.URL(), "sk-local").Models.empty());
  ASSERT_FALSE(list("ollama", fake.URL(), "sk-local").Models.empty());
  ASSERT_FALSE(list("vllm", fake.URL(), "").Models.empty());
  auto seen = fake.Seen();
  // Each call succeeds at its first URL and so makes one request, which lets the indexes below
  // match the order of the calls.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].Header("Authorization"), "Bearer sk-local");
  EXPECT_EQ(seen[1].Header("Authorization"), "Bearer sk-local");
  EXPECT_FALSE(seen[2].Has("Authorization"));
  for (const auto& s : seen) EXPECT_EQ(s.method, "GET");
}

TEST(ListProviderModels, BodyCappedAt4MiBThenDecoded) {
  // A valid list padded past the cap is cut, so it no longer decodes.
  std::string big = R"({"data":[{"id":"m"}],"pad":")" + std::string(5 << 20, 'x') + "\"}";
  LocalServer fake;
  fake.Serve("/v1/models", 200, big);
  // 5 << 20 is 5,242,880 bytes of padding against a cap of 4,194,304. The cut falls inside the pad
  // string, so the JSON is left unterminated although the model entry came before it.
  EXPECT_EQ(list("vllm", fake.URL() + "/v1").Message, "解析 OpenAI 兼容模型列表失败");
}

TEST(ListProviderModels, TransportFailures) {
  {
    std::string url = testutil::ClosedPortURL();
    ModelList r = list("vllm", url);
    EXPECT_TRUE(r.Message.starts_with("连接失败: ")) << r.Message;
    EXPECT_NE(r.Message.find("/models"), std::string::npos) << r.Message;  // the second candidate's
  }
  {
    // A password in the address never reaches the text shown to the user.
    ModelList r = list("ollama", "http://user:hunter2@" + testutil::ClosedPortURL().substr(7));
    EXPECT_TRUE(r.Message.starts_with("连接失败: ")) << r.Message;
    EXPECT_EQ(r.Message.find("hunter2"), std::string::npos) << r.Message;
  }
  {
    // An address that cannot become a request: the parser's own text, no connection attempt.
    ModelList r = list("vllm", "http://exa mple.com/v1");
    // The space in the host makes the address invalid. The message must not have the connection
    // prefix, which would claim that an attempt had been made.
    EXPECT_FALSE(r.Message.empty());
    EXPECT_FALSE(r.Message.starts_with("连接失败")) << r.Message;
  }
  {
    // Headers promise more than arrives.
    testutil::RawServer raw(
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"data\":");
    // The headers announce 100 bytes but only 8 arrive. This is reported as a read failure,
    // separate from both a failed connection and a list that does not decode.
    EXPECT_EQ(list("vllm", raw.URL() + "/v1").Message, "读取本地服务响应失败");
  }
}

TEST(ListProviderModels, CancelledContextEndsPromptly) {
  LocalServer fake;
  // Set on the server's thread and polled on the canceller's, hence atomic.
  std::atomic<bool> arrived{false};
  fake.svr.Get("/v1/models", [&](const httplib::Request&, httplib::Response& res) {
    arrived = true;
    // The reply is held back, so the call cannot succeed before the cancellation takes effect.
    fake.release.Wait();
    res.set_content("{}", "application/json");
  });
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread canceller([&, cancel = cancel] {
    // Cancelling only after the request has arrived makes sure that a transfer in progress is
    // interrupted, and not one that has yet to start.
    testutil::WaitUntil([&] { return arrived.load(); });
    cancel();
  });
  ModelList r = ListProviderModels(ctx, "vllm", fake.URL(), "");
  canceller.join();
  EXPECT_TRUE(r.Message.starts_with("连接失败: ")) << r.Message;
  // The text tells a cancellation apart from the time limit, which would also end this call with
  // the connection prefix.
  EXPECT_NE(r.Message.find("context canceled"), std::string::npos) << r.Message;
}

// A server that accepts and never answers is given up once the request's time limit has passed:
// eight seconds unless the caller sets another. Both ways of asking honour the caller's limit.
TEST(ListProviderModels, SilentServerGivenUpAtTheTimeLimit) {
  EXPECT_EQ(ListOptions{}.RequestTimeout, std::chrono::seconds(8));

  testutil::SilentListener silent;
  ListOptions opts;
  opts.RequestTimeout = std::chrono::milliseconds(200);
  // The OpenAI-style base ends in /v1 to leave one candidate, so both rounds measure a single
  // request and not two limits in a row.
  for (const auto& [provider, base] :
       std::vector<std::pair<std::string, std::string>>{{"vllm", silent.URL() + "/v1"}, {"ollama", silent.URL()}}) {
    auto start = std::chrono::steady_clock::now();
    ModelList r = ListProviderModels(Context::Background(), provider, base, "", opts);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(r.Message.starts_with("连接失败: ")) << provider << ": " << r.Message;
    // Three quarters of 200 ms is 150 ms. A call that failed at once, without waiting for the
    // server, would fall below that.
    EXPECT_GE(took, opts.RequestTimeout * 3 / 4) << provider;  // waited, with slack for the transfer's own clock
    // Far below the default: the limit given was the one applied.
    EXPECT_LT(took, kDefaultListTimeout) << provider;
  }
}

}  // namespace
}  // namespace veldrin::discover
