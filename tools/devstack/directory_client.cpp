#include "devstack/directory_client.h"

#include <httplib.h>

#include "core/json.h"
#include "devstack/util.h"

namespace veldrin::devstack {

namespace {

// One client per call: httplib clients serialise their requests, and loopback connects are cheap.
// The connect waits long enough for the kernel's second SYN retry: the control plane's listen
// backlog is short, and a burst of public requests (one call each) overflows it.
std::unique_ptr<httplib::Client> client(const std::string& base) {
  auto c = std::make_unique<httplib::Client>(base);
  c->set_connection_timeout(8);
  c->set_read_timeout(5);
  return c;
}

Result<json::Json> post(const std::string& base, const char* path, const OJson& body) {
  auto res = client(base)->Post(path, body.dump(), "application/json");
  if (!res) return Fail("control plane unreachable: " + httplib::to_string(res.error()));
  if (res->status != 200) return Fail("control plane answered HTTP " + std::to_string(res->status));
  return json::Parse(res->body);
}

}  // namespace

Result<bool> HttpRelayDirectory::VerifyAgent(const std::string& agentId, const std::string& agentToken) {
  auto v = post(base_, "/internal/relay/verify-agent", OJson{{"agentId", agentId}, {"agentToken", agentToken}});
  if (!v) return Fail(v.error());
  bool ok = false;
  if (auto st = json::ReadBool(*v, "ok", ok); !st) return Fail(st.error());
  return ok;
}

Result<std::vector<PublishedModel>> HttpRelayDirectory::PublishedModels() {
  auto res = client(base_)->Get("/internal/relay/published-models");
  if (!res) return Fail("control plane unreachable: " + httplib::to_string(res.error()));
  if (res->status != 200) return Fail("control plane answered HTTP " + std::to_string(res->status));
  auto v = json::Parse(res->body);
  if (!v) return Fail(v.error());
  std::vector<PublishedModel> out;
  const json::Json* models = json::Member(*v, "models");
  if (!models || !models->is_array()) return out;
  for (const auto& m : *models) {
    PublishedModel p;
    if (!json::ReadString(m, "publicName", p.publicName) || !json::ReadString(m, "modelId", p.modelId) ||
        !json::ReadString(m, "agentId", p.agentId) || !json::ReadInt(m, "created", p.createdUnix))
      return Fail("control plane sent a malformed model list");
    out.push_back(std::move(p));
  }
  return out;
}

void HttpRelayDirectory::ReportRelayEvent(const std::string& agentId, RelayEvent ev) {
  const char* name = ev == RelayEvent::Connected   ? "connected"
                     : ev == RelayEvent::Heartbeat ? "heartbeat"
                                                   : "disconnected";
  // Status reports are best effort: a control plane that is away only misses a status change.
  (void)post(base_, "/internal/relay/agent-event", OJson{{"agentId", agentId}, {"event", name}});
}

}  // namespace veldrin::devstack
