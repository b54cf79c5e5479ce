#include "clientmodel/clientmodel.h"

namespace veldrin::clientmodel {
namespace {

Result<std::string> timeText(const Time& t) { return t.FormatRFC3339(); }

// Collects the first failure so the record writers stay flat.
class Writer {
 public:
  OrderedJson obj = OrderedJson::object();
  std::optional<Error> err;

  Writer& str(const char* name, const std::string& v) {
    obj[name] = v;
    return *this;
  }
  Writer& boolean(const char* name, bool v) {
    obj[name] = v;
    return *this;
  }
  Writer& integer(const char* name, int64_t v) {
    obj[name] = v;
    return *this;
  }
  Writer& time(const char* name, const Time& t) {
    auto s = timeText(t);
    if (!s) {
      if (!err) err = Error::Wrap(name, s.error());
      return *this;
    }
    obj[name] = *s;
    return *this;
  }
  Writer& optTime(const char* name, const std::optional<Time>& t) {
    if (t) time(name, *t);
    return *this;
  }
  Writer& nested(const char* name, const Result<OrderedJson>& v) {
    if (!v) {
      if (!err) err = v.error();
      return *this;
    }
    obj[name] = *v;
    return *this;
  }
  Result<OrderedJson> done() {
    if (err) return Fail(*err);
    return std::move(obj);
  }
};

// Reading: null is the empty record; anything but an object is refused.
Status requireObject(const Json& j) {
  if (j.is_null() || j.is_object()) return {};
  return Fail("json: a record must be an object");
}

class Reader {
 public:
  explicit Reader(const Json& j) : j_(j) {}
  std::optional<Error> err;

  Reader& str(const char* name, std::string& out) {
    keep(json::ReadString(j_, name, out));
    return *this;
  }
  Reader& boolean(const char* name, bool& out) {
    keep(json::ReadBool(j_, name, out));
    return *this;
  }
  Reader& integer(const char* name, int64_t& out) {
    keep(json::ReadInt(j_, name, out));
    return *this;
  }
  Reader& optTime(const char* name, std::optional<Time>& out) {
    keep(json::ReadTime(j_, name, out));
    return *this;
  }
  Reader& time(const char* name, Time& out) {
    std::optional<Time> t;
    keep(json::ReadTime(j_, name, t));
    if (t) out = *t;
    return *this;
  }
  // The member, or nullptr when missing or null.
  const Json* member(const char* name) const {
    const Json* m = json::Member(j_, name);
    return (m && !m->is_null()) ? m : nullptr;
  }
  void keep(const Status& s) {
    if (!s && !err) err = s.error();
  }

 private:
  const Json& j_;
};

template <class T>
Result<T> finish(Reader& r, T v) {
  if (r.err) return Fail(*r.err);
  return v;
}

}  // namespace

Result<OrderedJson> ToJSON(const ClientModel& v) {
  Writer w;
  w.str("id", v.ID)
      .str("name", v.Name)
      .str("modelId", v.ModelID)
      .str("providerId", v.ProviderID)
      .str("provider", v.Provider)
      .str("url", v.URL)
      .str("apiKeyMasked", v.APIKeyMasked)
      .str("connectivity", v.Connectivity)
      .str("listingStatus", v.ListingStatus)
      .boolean("debugPassed", v.DebugPassed)
      .str("relayStatus", v.RelayStatus)
      .str("ownerUserId", v.OwnerUserID)
      .str("agentId", v.AgentID)
      .str("publicEndpoint", v.PublicEndpoint)
      .optTime("lastRelayHeartbeatAt", v.LastRelayHeartbeatAt)
      .time("updatedAt", v.UpdatedAt);
  return w.done();
}

Result<OrderedJson> ToJSON(const std::vector<ClientModel>& v) {
  OrderedJson out = OrderedJson::array();
  for (const auto& m : v) {
    auto j = ToJSON(m);
    if (!j) return Fail(j.error());
    out.push_back(std::move(*j));
  }
  return out;
}

Result<OrderedJson> ToJSON(const SaveModelDraftInput& v) {
  Writer w;
  w.str("id", v.ID)
      .str("name", v.Name)
      .str("modelId", v.ModelID)
      .str("providerId", v.ProviderID)
      .str("url", v.URL)
      .str("apiKey", v.APIKey);
  return w.done();
}

Result<OrderedJson> ToJSON(const DetectModelInput& v) {
  Writer w;
  w.str("id", v.ID);
  if (v.Payload) w.nested("payload", ToJSON(*v.Payload));
  return w.done();
}

Result<OrderedJson> ToJSON(const DetectModelResult& v) {
  Writer w;
  w.boolean("debugPassed", v.DebugPassed).str("connectivity", v.Connectivity).str("message", v.Message);
  if (v.Model) w.nested("model", ToJSON(*v.Model));
  return w.done();
}

Result<OrderedJson> ToJSON(const DiscoverProviderModelsInput& v) {
  Writer w;
  w.str("providerId", v.ProviderID).str("url", v.URL).str("apiKey", v.APIKey);
  return w.done();
}

Result<OrderedJson> ToJSON(const DiscoverProviderModelsResult& v) {
  Writer w;
  w.obj["models"] = OrderedJson::array();
  for (const auto& m : v.Models) w.obj["models"].push_back(m);
  w.str("message", v.Message);
  return w.done();
}

Result<OrderedJson> ToJSON(const UserSummary& v) {
  Writer w;
  w.str("id", v.ID).str("username", v.Username).str("displayName", v.DisplayName);
  return w.done();
}

Result<OrderedJson> ToJSON(const LoginResult& v) {
  Writer w;
  w.str("accessToken", v.AccessToken).nested("user", ToJSON(v.User)).time("expiresAt", v.ExpiresAt);
  return w.done();
}

Result<OrderedJson> ToJSON(const SessionStatusDTO& v) {
  Writer w;
  w.boolean("loggedIn", v.LoggedIn).str("username", v.Username).time("expiresAt", v.ExpiresAt);
  return w.done();
}

Result<OrderedJson> ToJSON(const RelayStatusDTO& v) {
  Writer w;
  w.str("relayStatus", v.RelayStatus)
      .optTime("lastHeartbeatAt", v.LastHeartbeatAt)
      .integer("reconnectCount", v.ReconnectCount)
      .optTime("connectedAt", v.ConnectedAt)
      .integer("publishedModelCount", v.PublishedModelCount)
      .integer("activeInferenceCount", v.ActiveInferenceCount)
      .str("lastError", v.LastError);
  return w.done();
}

template <>
Result<ClientModel> FromJSON<ClientModel>(const Json& j) {
  if (auto s = requireObject(j); !s) return Fail(s.error());
  ClientModel v;
  Reader r(j);
  r.str("id", v.ID)
      .str("name", v.Name)
      .str("modelId", v.ModelID)
      .str("providerId", v.ProviderID)
      .str("provider", v.Provider)
      .str("url", v.URL)
      .str("apiKeyMasked", v.APIKeyMasked)
      .str("connectivity", v.Connectivity)
      .str("listingStatus", v.ListingStatus)
      .boolean("debugPassed", v.DebugPassed)
      .str("relayStatus", v.RelayStatus)
      .str("ownerUserId", v.OwnerUserID)
      .str("agentId", v.AgentID)
      .str("publicEndpoint", v.PublicEndpoint)
      .optTime("lastRelayHeartbeatAt", v.LastRelayHeartbeatAt)
      .time("updatedAt", v.UpdatedAt);
  return finish(r, std::move(v));
}

template <>
Result<std::vector<ClientModel>> FromJSON<std::vector<ClientModel>>(const Json& j) {
  std::vector<ClientModel> out;
  if (j.is_null()) return out;
  if (!j.is_array()) return Fail("json: a model list must be an array");
  for (const auto& e : j) {
    auto m = FromJSON<ClientModel>(e);
    if (!m) return Fail(m.error());
    out.push_back(std::move(*m));
  }
  return out;
}

template <>
Result<SaveModelDraftInput> FromJSON<SaveModelDraftInput>(const Json& j) {
  if (auto s = requireObject(j); !s) return Fail(s.error());
  SaveModelDraftInput v;
  Reader r(j);
  r.str("id", v.ID)
      .str("name", v.Name)
      .str("modelId", v.ModelID)
      .str("providerId", v.ProviderID)
      .str("url", v.URL)
      .str("apiKey", v.APIKey);
  return finish(r, std::move(v));
}

template <>
Result<DetectModelInput> FromJSON<DetectModelInput>(const Json& j) {
  if (auto s = requireObject(j); !s) return Fail(s.error());
  DetectModelInput v;
  Reader r(j);
  r.str("id", v.ID);
  if (const Json* p = r.member("payload")) {
    auto payload = FromJSON<SaveModelDraftInput>(*p);
    if (!payload) return Fail(Error::Wrap("payload", payload.error()));
    v.Payload = std::move(*payload);
  }
  return finish(r, std::move(v));
}

template <>
Result<DetectModelResult> FromJSON<DetectModelResult>(const Json& j) {
  if (auto s = requireObject(j); !s) return Fail(s.error());
  DetectModelResult v;
  Reader r(j);
  r.boolean("debugPassed", v.DebugPassed).str("connectivity", v.Connectivity).str("message", v.Message);
  if (const Json* m = r.member("model")) {
    auto model = FromJSON<ClientModel>(*m);
    if (!model) return Fail(Error::Wrap("model", model.error()));
    v.Model = std::move(*model);
  }
  return finish(r, std::move(v));
}

template <>
Result<DiscoverProviderModelsInput> FromJSON<DiscoverProviderModelsInput>(const Json& j) {
  if (auto s = requireObject(j); !s) return Fail(s.error());
  DiscoverProviderModelsInput v;
  Reader r(j);
  r.str("providerId", v.ProviderID).str("url", v.URL).str("apiKey", v.APIKey);
  return finish(r, std::move(v));
}

template <>
Result<DiscoverProviderModelsResult> FromJSON<DiscoverProviderModelsResult>(const Json& j) {
  if (auto s = requireObject(j); !s) return Fail(s.error());
  DiscoverProviderModelsResult v;
  Reader r(j);
  if (const Json* m = r.member("models")) {
    if (!m->is_array()) return Fail("json: member \"models\" is not a list");
    for (const auto& e : *m) {
      if (!e.is_string()) return Fail("json: member \"models\" holds a value that is not a string");
      v.Models.push_back(e.get<std::string>());
    }
  }
  r.str("message", v.Message);
  return finish(r, std::move(v));
}

template <>
Result<UserSummary> FromJSON<UserSummary>(const Json& j) {
  if (auto s = requireObject(j); !s) return Fail(s.error());
  UserSummary v;
  Reader r(j);
  r.str("id", v.ID).str("username", v.Username).str("displayName", v.DisplayName);
  return finish(r, std::move(v));
}

template <>
Result<LoginResult> FromJSON<LoginResult>(const Json& j) {
  if (auto s = requireObject(j); !s) return Fail(s.error());
  LoginResult v;
  Reader r(j);
  r.str("accessToken", v.AccessToken).time("expiresAt", v.ExpiresAt);
  if (const Json* u = r.member("user")) {
    auto user = FromJSON<UserSummary>(*u);
    if (!user) return Fail(Error::Wrap("user", user.error()));
    v.User = std::move(*user);
  }
  return finish(r, std::move(v));
}

template <>
Result<SessionStatusDTO> FromJSON<SessionStatusDTO>(const Json& j) {
  if (auto s = requireObject(j); !s) return Fail(s.error());
  SessionStatusDTO v;
  Reader r(j);
  r.boolean("loggedIn", v.LoggedIn).str("username", v.Username).time("expiresAt", v.ExpiresAt);
  return finish(r, std::move(v));
}

template <>
Result<RelayStatusDTO> FromJSON<RelayStatusDTO>(const Json& j) {
  if (auto s = requireObject(j); !s) return Fail(s.error());
  RelayStatusDTO v;
  Reader r(j);
  r.str("relayStatus", v.RelayStatus)
      .optTime("lastHeartbeatAt", v.LastHeartbeatAt)
      .integer("reconnectCount", v.ReconnectCount)
      .optTime("connectedAt", v.ConnectedAt)
      .integer("publishedModelCount", v.PublishedModelCount)
      .integer("activeInferenceCount", v.ActiveInferenceCount)
      .str("lastError", v.LastError);
  return finish(r, std::move(v));
}

}  // namespace veldrin::clientmodel
