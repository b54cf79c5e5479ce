/*
 * Answers whether a server offers a model by fetching its list through discover and searching it,
 * handing on the listing's own text when that comes back empty.
 */
#include "detect/detect.h"

#include <algorithm>

#include "core/text.h"
#include "core/texts.h"
#include "discover/discover.h"

namespace veldrin::detect {

Probe ProbeModel(const Context& ctx, std::string_view providerID, std::string_view baseURL, std::string_view apiKey,
                 std::string_view modelID) {
  // Listed names are trimmed the same way, so the search compares like with like; a blank
  // identifier ends here without a request.
  std::string_view id = text::trimUnicodeSpace(modelID);
  if (id.empty()) return {false, texts::ModelIDRequired};
  discover::ModelList list = discover::ListProviderModels(ctx, providerID, baseURL, apiKey);
  if (list.Models.empty()) return {false, list.Message.empty() ? std::string(texts::NoModelsFound) : list.Message};
  // Exact match only: "llama3" does not stand for "llama3:latest".
  if (std::find(list.Models.begin(), list.Models.end(), id) != list.Models.end()) return {true, ""};
  return {false, texts::ModelNotOnLocalServer(id)};
}

}  // namespace veldrin::detect
