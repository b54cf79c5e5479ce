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
#include "core/record.h"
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
inline constexpr std::string_view RelayOnline = "online";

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

// A state folder or file the agent cannot use, for a lasting warning on the page: the path and
// the text to show, which names it.
struct StateWarningDTO {
  std::string File;
  std::string Message;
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

// Relay traffic of one model identifier since the agent started.
struct RelayActivityEntry {
  std::string ModelID;
  int64_t Requests = 0;  // finished, failed ones included
  int64_t Failures = 0;
  int64_t InFlight = 0;
  std::optional<Time> LastRequestAt;  // when the last finished request ended
  std::string LastError;              // "" when none has failed
  int64_t Chunks = 0;                 // streamed pieces sent
};

// One description per record: the member names and order on the wire (core/record.h).
void Fields(auto& v, json::Like<ClientModel> auto& r) {
  v("id", r.ID);
  v("name", r.Name);
  v("modelId", r.ModelID);
  v("providerId", r.ProviderID);
  v("provider", r.Provider);
  v("url", r.URL);
  v("apiKeyMasked", r.APIKeyMasked);
  v("connectivity", r.Connectivity);
  v("listingStatus", r.ListingStatus);
  v("debugPassed", r.DebugPassed);
  v("relayStatus", r.RelayStatus);
  v("ownerUserId", r.OwnerUserID);
  v("agentId", r.AgentID);
  v("publicEndpoint", r.PublicEndpoint);
  v("lastRelayHeartbeatAt", r.LastRelayHeartbeatAt);
  v("updatedAt", r.UpdatedAt);
}
void Fields(auto& v, json::Like<SaveModelDraftInput> auto& r) {
  v("id", r.ID);
  v("name", r.Name);
  v("modelId", r.ModelID);
  v("providerId", r.ProviderID);
  v("url", r.URL);
  v("apiKey", r.APIKey);
}
void Fields(auto& v, json::Like<DetectModelInput> auto& r) {
  v("id", r.ID);
  v("payload", r.Payload);
}
void Fields(auto& v, json::Like<DetectModelResult> auto& r) {
  v("debugPassed", r.DebugPassed);
  v("connectivity", r.Connectivity);
  v("message", r.Message);
  v("model", r.Model);
}
void Fields(auto& v, json::Like<DiscoverProviderModelsInput> auto& r) {
  v("providerId", r.ProviderID);
  v("url", r.URL);
  v("apiKey", r.APIKey);
}
void Fields(auto& v, json::Like<DiscoverProviderModelsResult> auto& r) {
  v("models", r.Models);
  v("message", r.Message);
}
void Fields(auto& v, json::Like<UserSummary> auto& r) {
  v("id", r.ID);
  v("username", r.Username);
  v("displayName", r.DisplayName);
}
void Fields(auto& v, json::Like<LoginResult> auto& r) {
  v("accessToken", r.AccessToken);
  v("user", r.User);
  v("expiresAt", r.ExpiresAt);
}
void Fields(auto& v, json::Like<SessionStatusDTO> auto& r) {
  v("loggedIn", r.LoggedIn);
  v("username", r.Username);
  v("expiresAt", r.ExpiresAt);
}
void Fields(auto& v, json::Like<RelayStatusDTO> auto& r) {
  v("relayStatus", r.RelayStatus);
  v("lastHeartbeatAt", r.LastHeartbeatAt);
  v("reconnectCount", r.ReconnectCount);
  v("connectedAt", r.ConnectedAt);
  v("publishedModelCount", r.PublishedModelCount);
  v("activeInferenceCount", r.ActiveInferenceCount);
  v("lastError", r.LastError);
}
void Fields(auto& v, json::Like<RelayActivityEntry> auto& r) {
  v("modelId", r.ModelID);
  v("requests", r.Requests);
  v("failures", r.Failures);
  v("inFlight", r.InFlight);
  v("lastRequestAt", r.LastRequestAt);
  v("lastError", r.LastError);
  v("chunks", r.Chunks);
}
void Fields(auto& v, json::Like<StateWarningDTO> auto& r) {
  v("file", r.File);
  v("message", r.Message);
}

// Results for the page. Writing fails only for a time outside the years 0 to 9999.
template <json::Described R>
Result<OrderedJson> ToJSON(const R& v) {
  return json::Write<OrderedJson>(v);
}
template <json::Described R>
Result<OrderedJson> ToJSON(const std::vector<R>& v) {
  OrderedJson out = OrderedJson::array();
  for (const auto& e : v) {
    auto j = ToJSON(e);
    if (!j) return Fail(j.error());
    out.push_back(std::move(*j));
  }
  return out;
}

// Arguments from the page: SaveModelDraftInput, DetectModelInput, DiscoverProviderModelsInput.
// Reading fails for a value that is neither an object nor null ("json: a record must be an
// object"), or a member of the wrong type; a nested record's failure is named by its member and
// comes first. Null reads as the empty record.
template <class T>
Result<T> FromJSON(const Json& j);

template <>
Result<SaveModelDraftInput> FromJSON<SaveModelDraftInput>(const Json& j);
template <>
Result<DetectModelInput> FromJSON<DetectModelInput>(const Json& j);
template <>
Result<DiscoverProviderModelsInput> FromJSON<DiscoverProviderModelsInput>(const Json& j);

// The page's view of a control-plane record; `ownerUserID` is the session's user at the moment of
// the command, never what the record says.
ClientModel FromModelDTO(const controlplane::ModelDTO& dto, std::string ownerUserID);

}  // namespace veldrin::clientmodel
