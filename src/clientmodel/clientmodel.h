#pragma once
// The records exchanged with the page, their JSON forms and the one conversion from the control
// plane's model record.
//
// Writing: members in field order, optional members left out when absent (never null), lists
// written as [] when empty, times as RFC 3339 with the zero time written out.
// Reading: members in any order, unknown ones ignored, missing or null ones left empty.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "controlplane/controlplane.h"
#include "core/error.h"
#include "core/json.h"
#include "core/time.h"

namespace veldrin::clientmodel {

using json::Json;
using json::OrderedJson;

// Vocabulary values the backend tests (compared exactly).
inline constexpr std::string_view ConnectivityOnline = "online";
inline constexpr std::string_view ConnectivityOffline = "offline";
inline constexpr std::string_view ListingDraft = "draft";
inline constexpr std::string_view ListingPublished = "published";
inline constexpr std::string_view ListingDelisted = "delisted";
inline constexpr std::string_view RelayOffline = "offline";

struct ClientModel {
  std::string ID;
  std::string Name;
  std::string ModelID;
  std::string ProviderID;
  std::string Provider;
  std::string URL;
  std::string APIKeyMasked;
  std::string Connectivity;
  std::string ListingStatus;
  bool DebugPassed = false;
  std::string RelayStatus;
  std::string OwnerUserID;
  std::string AgentID;
  std::string PublicEndpoint;
  std::optional<Time> LastRelayHeartbeatAt;
  Time UpdatedAt;
};

struct SaveModelDraftInput {
  std::string ID;
  std::string Name;
  std::string ModelID;
  std::string ProviderID;
  std::string URL;
  std::string APIKey;
};

struct DetectModelInput {
  std::string ID;
  std::optional<SaveModelDraftInput> Payload;  // absent when the member is missing or null
};

struct DetectModelResult {
  bool DebugPassed = false;
  std::string Connectivity;
  std::string Message;
  std::optional<ClientModel> Model;
};

struct DiscoverProviderModelsInput {
  std::string ProviderID;
  std::string URL;
  std::string APIKey;
};

struct DiscoverProviderModelsResult {
  std::vector<std::string> Models;
  std::string Message;
};

struct UserSummary {
  std::string ID;
  std::string Username;
  std::string DisplayName;
};

struct LoginResult {
  std::string AccessToken;
  UserSummary User;
  Time ExpiresAt;
};

struct SessionStatusDTO {
  bool LoggedIn = false;
  std::string Username;
  Time ExpiresAt;
};

struct RelayStatusDTO {
  std::string RelayStatus;
  std::optional<Time> LastHeartbeatAt;
  int64_t ReconnectCount = 0;
  std::optional<Time> ConnectedAt;
  int64_t PublishedModelCount = 0;
  int64_t ActiveInferenceCount = 0;
  std::string LastError;
};

// JSON forms. Writing fails only for a time outside the years 0 to 9999.
Result<OrderedJson> ToJSON(const ClientModel& v);
Result<OrderedJson> ToJSON(const std::vector<ClientModel>& v);
Result<OrderedJson> ToJSON(const SaveModelDraftInput& v);
Result<OrderedJson> ToJSON(const DetectModelInput& v);
Result<OrderedJson> ToJSON(const DetectModelResult& v);
Result<OrderedJson> ToJSON(const DiscoverProviderModelsInput& v);
Result<OrderedJson> ToJSON(const DiscoverProviderModelsResult& v);
Result<OrderedJson> ToJSON(const UserSummary& v);
Result<OrderedJson> ToJSON(const LoginResult& v);
Result<OrderedJson> ToJSON(const SessionStatusDTO& v);
Result<OrderedJson> ToJSON(const RelayStatusDTO& v);

// Reading fails for a value that is neither an object nor null, or a member of the wrong type.
// Null reads as the empty record.
template <class T>
Result<T> FromJSON(const Json& j);

template <> Result<ClientModel> FromJSON<ClientModel>(const Json& j);
template <> Result<std::vector<ClientModel>> FromJSON<std::vector<ClientModel>>(const Json& j);
template <> Result<SaveModelDraftInput> FromJSON<SaveModelDraftInput>(const Json& j);
template <> Result<DetectModelInput> FromJSON<DetectModelInput>(const Json& j);
template <> Result<DetectModelResult> FromJSON<DetectModelResult>(const Json& j);
template <> Result<DiscoverProviderModelsInput> FromJSON<DiscoverProviderModelsInput>(const Json& j);
template <> Result<DiscoverProviderModelsResult> FromJSON<DiscoverProviderModelsResult>(const Json& j);
template <> Result<UserSummary> FromJSON<UserSummary>(const Json& j);
template <> Result<LoginResult> FromJSON<LoginResult>(const Json& j);
template <> Result<SessionStatusDTO> FromJSON<SessionStatusDTO>(const Json& j);
template <> Result<RelayStatusDTO> FromJSON<RelayStatusDTO>(const Json& j);

// The page's view of a control-plane record; `ownerUserID` is the session's user at the moment of
// the command, never what the record says.
ClientModel FromModelDTO(const controlplane::ModelDTO& dto, std::string ownerUserID);

}  // namespace veldrin::clientmodel
