/*
 * Asks a local server for its models and turns the answer into a sorted list or one text for the
 * user. ListProviderModels checks the address, looks the provider up in the catalogue and takes
 * the Ollama path or the OpenAI path, which may try two URLs. Both paths run readList,
 * decodeNames, collect and finish in that order, and a failure ends that attempt with its text.
 * The only shared state is two tables built on first use and not changed afterwards.
 */
#include "discover/discover.h"

#include <algorithm>
#include <chrono>
#include <unordered_map>

#include "core/json.h"
#include "core/text.h"
#include "core/texts.h"
#include "fetch/fetch.h"
#include "httpclient/client.h"

namespace veldrin::discover {
namespace {

constexpr size_t kMaxBody = 4 << 20;

std::string_view trimTrailingSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

struct Fetched {
  long status = 0;
  std::string body;
  std::string failure;  // user text; empty when an answer was read
};

// GET with the optional key, reading at most 4 MiB of the answer whatever its status.
Fetched readList(const Context& ctx, http::Client& client, const std::string& url, std::string_view apiKey,
                 const ListOptions& opts) {
  Fetched out;
  if (auto problem = http::URLProblem(url); !problem.empty()) {
    out.failure = problem;
    return out;
  }
  http::Request req;
  req.method = "GET";
  req.url = url;
  req.timeout = opts.RequestTimeout;
  if (!apiKey.empty()) req.headers.emplace_back("Authorization", "Bearer " + std::string(apiKey));

  fetch::Reply r = fetch::Capped(ctx, client, req, kMaxBody);
  out.status = r.status;
  out.body = std::move(r.body);
  // Tested before the status, since a transfer that broke off may already carry a 200. The
  // answered flag then separates a reply that was cut short from a server that sent none.
  if (r.failure) {
    out.failure = r.answered ? std::string(texts::LocalServerReadFailed)
                             : texts::LocalServerUnreachable(r.failure->Text());
    return out;
  }
  // A body cut at kMaxBody is no failure here; the cut text goes on to decodeNames, where
  // incomplete JSON fails to parse.
  if (out.status < 200 || out.status > 299) out.failure = texts::LocalServerStatus(out.status);
  return out;
}

// Reads `listKey` (a list of objects) and each one's `itemKey` (a string). A null document or
// list reads as empty; any other shape is a decoding failure.
bool decodeNames(std::string_view body, std::string_view listKey, std::string_view itemKey,
                 std::vector<std::string>& names) {
  auto doc = json::Parse(text::validUTF8(body));
  if (!doc) return false;
  if (doc->is_null()) return true;
  if (!doc->is_object()) return false;
  const json::Json* list = json::Member(*doc, listKey);
  // A missing key counts as an empty list as well, so "{}" ends as no models found and not as
  // unreadable.
  if (!list || list->is_null()) return true;
  if (!list->is_array()) return false;
  for (const auto& item : *list) {
    if (item.is_null()) continue;
    // One item of the wrong kind rejects the whole list; names may be partly filled by then, and
    // the callers drop it.
    if (!item.is_object()) return false;
    std::string name;
    if (!json::ReadString(item, itemKey, name)) return false;
    names.push_back(std::move(name));
  }
  return true;
}

// Trimmed, without empty ones and repeats, in ascending byte order.
std::vector<std::string> collect(const std::vector<std::string>& raw) {
  std::vector<std::string> out;
  out.reserve(raw.size());
  for (const auto& n : raw) {
    auto t = text::trimUnicodeSpace(n);
    if (!t.empty()) out.emplace_back(t);
  }
  // unique removes only neighbouring repeats, so the sort must come first: "b", "a", "b" becomes
  // "a", "b", "b" and then "a", "b".
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

ModelList finish(std::vector<std::string> models) {
  // Keeps the rule that exactly one member of ModelList is filled, also when the server listed
  // nothing but blank names.
  if (models.empty()) return {{}, texts::NoModelsFound};
  return {std::move(models), ""};
}

ModelList fetchOpenAIModels(const Context& ctx, http::Client& client, const std::string& url, std::string_view apiKey,
                            const ListOptions& opts) {
  Fetched f = readList(ctx, client, url, apiKey, opts);
  if (!f.failure.empty()) return {{}, f.failure};
  std::vector<std::string> ids;
  if (!decodeNames(f.body, "data", "id", ids)) return {{}, texts::OpenAIModelListUnreadable};
  return finish(collect(ids));
}

ModelList listOpenAIModels(const Context& ctx, std::string_view baseURL, std::string_view apiKey,
                           const ListOptions& opts) {
  http::Client client;
  std::string last;
  // The first URL that yields models wins. An empty list also moves on to the next URL, and when
  // none succeeds the message of the last attempt remains: a 401 from /v1/models followed by a 404
  // from /models reports the 404.
  for (const auto& url : openAIModelsURLs(baseURL)) {
    ModelList r = fetchOpenAIModels(ctx, client, url, apiKey, opts);
    if (!r.Models.empty()) return r;
    last = r.Message;
  }
  return {{}, last.empty() ? std::string(texts::ModelListUnavailable) : last};
}

ModelList listOllamaModels(const Context& ctx, std::string_view baseURL, std::string_view apiKey,
                           const ListOptions& opts) {
  http::Client client;
  Fetched f = readList(ctx, client, std::string(trimTrailingSlashes(baseURL)) + "/api/tags", apiKey, opts);
  if (!f.failure.empty()) return {{}, f.failure};
  std::vector<std::string> names;
  if (!decodeNames(f.body, "models", "name", names)) return {{}, texts::OllamaModelListUnreadable};
  return finish(collect(names));
}

}  // namespace

const std::vector<CatalogueEntry>& ProviderCatalogue() {
  static const std::vector<CatalogueEntry> table = {
      {"ollama", APIStyleOllama},          {"vllm", APIStyleOpenAI},       {"lm-studio", APIStyleOpenAI},
      {"llama-cpp", APIStyleOpenAI},       {"localai", APIStyleOpenAI},    {"tgi", APIStyleTGI},
      {"sglang", APIStyleOpenAI},          {"xinference", APIStyleOpenAI}, {"mlx", APIStyleOpenAI},
      {"fastchat", APIStyleOpenAI},        {"jan", APIStyleOpenAI},        {"gpt4all", APIStyleOpenAI},
      {"koboldcpp", APIStyleOpenAICustom}, {"tabby", APIStyleOpenAI},      {"openllm", APIStyleOpenAI},
  };
  return table;
}

std::string_view APIStyleForProvider(std::string_view providerID) {
  // Built once from the catalogue on first use. The keys are views of string literals, so they
  // stay valid as long as the map does.
  static const auto index = [] {
    std::unordered_map<std::string_view, std::string_view> m;
    for (const auto& e : ProviderCatalogue()) m.emplace(e.ProviderID, e.APIStyle);
    return m;
  }();
  auto it = index.find(providerID);
  return it == index.end() ? APIStyleOpenAI : it->second;
}

std::vector<std::string> openAIModelsURLs(std::string_view baseURL) {
  std::string base(trimTrailingSlashes(baseURL));
  // A base ending in "/v1/" has lost its slash by now and gives only /v1/models; other bases try
  // /v1/models first, then /models directly beneath them.
  if (text::hasSuffix(base, "/v1")) return {base + "/models"};
  return {base + "/v1/models", base + "/models"};
}

ModelList ListProviderModels(const Context& ctx, std::string_view providerID, std::string_view baseURL,
                             std::string_view apiKey, const ListOptions& opts) {
  std::string_view base = text::trimUnicodeSpace(baseURL);
  if (base.empty()) return {{}, texts::ServiceURLRequired};
  if (!text::hasPrefix(base, "http://") && !text::hasPrefix(base, "https://")) return {{}, texts::ServiceURLScheme};

  std::string_view style = APIStyleForProvider(providerID);
  if (style == APIStyleOllama) return listOllamaModels(ctx, base, apiKey, opts);
  // The OpenAI path serves every style but Ollama. TGI differs only in the text below, which
  // replaces whatever message the last attempt left.
  ModelList r = listOpenAIModels(ctx, base, apiKey, opts);
  if (r.Models.empty() && style == APIStyleTGI && !r.Message.empty()) r.Message = texts::TGIModelListMissing;
  return r;
}

}  // namespace veldrin::discover
