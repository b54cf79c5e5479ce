#pragma once
// The provider catalogue and model discovery: which dialect a kind of local server speaks when
// asked for its models, and the list of model identifiers a server offers. Failures are
// user-facing texts inside the result, never errors.
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"

namespace veldrin::discover {

// API styles of the catalogue.
inline constexpr std::string_view APIStyleOpenAI = "openai";
inline constexpr std::string_view APIStyleOllama = "ollama";
inline constexpr std::string_view APIStyleTGI = "tgi";
inline constexpr std::string_view APIStyleOpenAICustom = "openai_custom";

struct CatalogueEntry {
  std::string_view ProviderID;
  std::string_view APIStyle;
};

// The fixed provider table, in its documented order.
const std::vector<CatalogueEntry>& ProviderCatalogue();

// The API style of a provider id (exact, case-sensitive); "openai" for every id not in the
// catalogue, the empty id included.
std::string_view APIStyleForProvider(std::string_view providerID);

// Exactly one member is non-empty: the sorted identifiers on success, else a text for the user.
struct ModelList {
  std::vector<std::string> Models;
  std::string Message;
};

// Time allowed to each model-list request unless the caller gives another.
inline constexpr std::chrono::milliseconds kDefaultListTimeout = std::chrono::seconds(8);

struct ListOptions {
  // Each request's time limit, from connecting to the last byte of the answer.
  std::chrono::milliseconds RequestTimeout = kDefaultListTimeout;
};

// Lists the models of the local server at baseURL. The provider id and key are used as passed;
// the base address is trimmed. Each request is limited to opts.RequestTimeout and 4 MiB of answer.
ModelList ListProviderModels(const Context& ctx, std::string_view providerID, std::string_view baseURL,
                             std::string_view apiKey, const ListOptions& opts = {});

// The candidate model-list URLs for a base address, in the order they are tried.
std::vector<std::string> openAIModelsURLs(std::string_view baseURL);

}  // namespace veldrin::discover
