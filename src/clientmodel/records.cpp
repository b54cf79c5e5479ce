/*
 * Turns JSON arguments from the page into input records; each specialization forwards to one
 * shared template, so null handling and error wording stay the same for all three.
 */
#include "clientmodel/clientmodel.h"

namespace veldrin::clientmodel {
namespace {

std::string notObject(const Json&, std::string_view) { return "json: a record must be an object"; }

constexpr json::ReadStyle kPageStyle{notObject, /*nestedFirst=*/true};

template <class T>
Result<T> read(const Json& j) {
  T v;
  if (auto st = json::Read(j, v, kPageStyle); !st) return Fail(st.error());
  return v;
}

}  // namespace

// The primary template has no definition, so a further input type needs its own specialization.
template <>
Result<SaveModelDraftInput> FromJSON<SaveModelDraftInput>(const Json& j) {
  return read<SaveModelDraftInput>(j);
}
template <>
Result<DetectModelInput> FromJSON<DetectModelInput>(const Json& j) {
  return read<DetectModelInput>(j);
}
template <>
Result<DiscoverProviderModelsInput> FromJSON<DiscoverProviderModelsInput>(const Json& j) {
  return read<DiscoverProviderModelsInput>(j);
}

}  // namespace veldrin::clientmodel
