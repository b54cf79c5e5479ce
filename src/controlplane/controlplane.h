#pragma once
// Client of the control plane's HTTP/JSON API: sign-in, agent registration, model records and the
// agent's relay status as the service sees it, plus the error values and user texts of its failures.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/record.h"
#include "core/time.h"
#include "httpclient/client.h"

namespace veldrin::controlplane {

// Every request, from connecting to the last byte of the reply.
inline constexpr std::chrono::milliseconds kRequestLimit{15'000};
// Reply bodies are read up to this many bytes; the rest is not read.
inline constexpr size_t kMaxReplyBytes = 1 << 20;

// "unauthorized", "conflict", "not found". A failed reply with the matching code yields an error
// that Is() the value and also carries the reply's APIError.
const Error& ErrUnauthorized();
const Error& ErrConflict();
const Error& ErrNotFound();
// An operation on one record or agent was given an empty id; nothing was sent. Is() ErrNotFound.
const Error& ErrEmptyID();

// A failed reply, found with As<APIError>(err).
struct APIError {
  std::string Code;
  std::string Message;
  int Status = 0;
  // Message, else "control plane error: " + Code.
  std::string Text() const;
};

// The Chinese text shown to the user for a control-plane failure; "" for none.
std::string UserMessage(const std::optional<Error>& err);

// One reply read as the client reads it, without a request: "session", "agent", "model",
// "models", "relayStatus" or "logout" for a success status, the error envelope otherwise. For
// tests and fuzzing of the decoders.
Status DecodeReply(std::string_view kind, long status, std::string_view body);

// Reply records. Members are matched by name (a name differing only in letter case is accepted,
// an exact match winning); missing members leave the field empty.
struct UserDTO {
  std::string ID;
  std::string Email;
  std::string Username;
  std::string DisplayName;
  std::string Status;
};

struct SessionDTO {
  std::string AccessToken;
  UserDTO User;
  Time ExpiresAt;
};

struct AgentDTO {
  std::string AgentID;
  std::string AgentToken;
  std::string RelayStatus;
};

struct ModelDTO {
  std::string ID;
  std::string Name;
  std::string ModelID;
  std::string ProviderID;
  std::string Provider;
  std::string URL;
  std::string APIKeyMasked;
  std::string Connectivity;
  std::string ListingStatus;
  std::string RelayStatus;
  std::string AgentID;
  std::string PublicEndpoint;
  Time UpdatedAt;
};

struct RelayStatusDTO {
  std::string RelayStatus;
  std::optional<Time> LastHeartbeatAt;  // null or missing: absent
  int64_t ReconnectCount = 0;
  std::optional<Time> ConnectedAt;  // null or missing: absent
};

// Inputs copied into request bodies.
struct RegisterAgentInput {
  std::string AgentID;
  std::string DeviceName;
  std::string DeviceFingerprint;
  std::string Version;
};

struct SaveModelInput {
  std::string ID;
  std::string AgentID;
  std::string Name;
  std::string ModelID;
  std::string ProviderID;
  std::string BaseURL;
  std::string APIKeyRef;
};

struct PublishModelInput {
  std::string PublicModelName;
  std::string PublicEndpoint;
};

// One description per record: the wire names of its members (core/record.h).
void Fields(auto& v, json::Like<UserDTO> auto& r) {
  v("id", r.ID);
  v("email", r.Email);
  v("username", r.Username);
  v("displayName", r.DisplayName);
  v("status", r.Status);
}
void Fields(auto& v, json::Like<SessionDTO> auto& r) {
  v("accessToken", r.AccessToken);
  v("user", r.User);
  v("expiresAt", r.ExpiresAt);
}
void Fields(auto& v, json::Like<AgentDTO> auto& r) {
  v("agentId", r.AgentID);
  v("agentToken", r.AgentToken);
  v("relayStatus", r.RelayStatus);
}
void Fields(auto& v, json::Like<ModelDTO> auto& r) {
  v("id", r.ID);
  v("name", r.Name);
  v("modelId", r.ModelID);
  v("providerId", r.ProviderID);
  v("provider", r.Provider);
  v("url", r.URL);
  v("apiKeyMasked", r.APIKeyMasked);
  v("connectivity", r.Connectivity);
  v("listingStatus", r.ListingStatus);
  v("relayStatus", r.RelayStatus);
  v("agentId", r.AgentID);
  v("publicEndpoint", r.PublicEndpoint);
  v("updatedAt", r.UpdatedAt);
}
void Fields(auto& v, json::Like<RelayStatusDTO> auto& r) {
  v("relayStatus", r.RelayStatus);
  v("lastHeartbeatAt", r.LastHeartbeatAt);
  v("reconnectCount", r.ReconnectCount);
  v("connectedAt", r.ConnectedAt);
}
// Request bodies go out with their members in ascending name order.
void Fields(auto& v, json::Like<RegisterAgentInput> auto& r) {
  v("agentId", r.AgentID);
  v("deviceName", r.DeviceName);
  v("deviceFingerprint", r.DeviceFingerprint);
  v("version", r.Version);
}
void Fields(auto& v, json::Like<SaveModelInput> auto& r) {
  v("id", r.ID);
  v("agentId", r.AgentID);
  v("name", r.Name);
  v("modelId", r.ModelID);
  v("providerId", r.ProviderID);
  v("baseURL", r.BaseURL);
  v("apiKeyRef", r.APIKeyRef);
}
void Fields(auto& v, json::Like<PublishModelInput> auto& r) {
  v("publicModelName", r.PublicModelName);
  v("publicEndpoint", r.PublicEndpoint);
}

// Holds no state between requests and may be used from many threads at once. Connections are
// kept and reused between requests.
class Client {
 public:
  // `baseURL` loses every trailing "/". `limit` is for tests; the application keeps the default.
  explicit Client(std::string_view baseURL, std::chrono::milliseconds limit = kRequestLimit);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const std::string& BaseURL() const { return baseURL_; }

  Result<SessionDTO> Login(const Context& ctx, std::string_view username, std::string_view password) const;
  Status Logout(const Context& ctx, std::string_view accessToken) const;
  Result<SessionDTO> Me(const Context& ctx, std::string_view accessToken) const;
  Result<AgentDTO> RegisterAgent(const Context& ctx, std::string_view accessToken, const RegisterAgentInput& in) const;

  Result<std::vector<ModelDTO>> ListModels(const Context& ctx, std::string_view accessToken) const;
  Result<ModelDTO> GetModel(const Context& ctx, std::string_view accessToken, std::string_view id) const;
  Result<ModelDTO> SaveModelDraft(const Context& ctx, std::string_view accessToken, const SaveModelInput& in) const;
  Result<ModelDTO> ReportDetection(const Context& ctx, std::string_view accessToken, std::string_view id, bool passed,
                                   std::string_view message) const;
  Result<ModelDTO> PublishModel(const Context& ctx, std::string_view accessToken, std::string_view id,
                                const PublishModelInput& in) const;
  Result<ModelDTO> DelistModel(const Context& ctx, std::string_view accessToken, std::string_view id) const;
  Status DeleteModel(const Context& ctx, std::string_view accessToken, std::string_view id) const;

  Result<RelayStatusDTO> GetRelayStatus(const Context& ctx, std::string_view accessToken,
                                        std::string_view agentID) const;

 private:
  struct Transport;
  Transport transport() const;

  std::string baseURL_;
  std::chrono::milliseconds limit_;
  mutable http::Client http_;
};

}  // namespace veldrin::controlplane
