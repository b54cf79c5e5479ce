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

Result<OrderedJson> ToJSON(const std::vector<ClientModel>& v) {
  OrderedJson out = OrderedJson::array();
  for (const auto& m : v) {
    auto j = ToJSON(m);
    if (!j) return Fail(j.error());
    out.push_back(std::move(*j));
  }
  return out;
}

Result<OrderedJson> ToJSON(const std::vector<StateWarningDTO>& v) {
  OrderedJson out = OrderedJson::array();
  for (const auto& w : v) out.push_back(*ToJSON(w));  // strings only: writing cannot fail
  return out;
}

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
