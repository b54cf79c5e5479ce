// The relay link over TLS, opt in: the dev stack's relay serves TLS and the agent's relay manager
// connects to it with a private CA, answers a request from the public endpoint through it, and
// refuses a relay its roots do not vouch for.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fstream>

#include "devstack/controlplane.h"
#include "devstack/helpers.h"
#include "devstack/relay.h"
#include "relay/manager.h"
#include "testutil/tempdir.h"

namespace veldrin::devstack {
namespace {

using testing::Post;
using veldrin::testutil::WaitUntil;

// A self-signed certificate for 127.0.0.1 and its key, as PEM files in `dir`.
bool writeSelfSigned(const std::filesystem::path& dir) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  if (!key || !x) return false;
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  // Offsets are in seconds from now. Starting a minute in the past keeps the certificate valid
  // when clocks or rounding differ slightly; it ends after a day.
  X509_gmtime_adj(X509_getm_notBefore(x), -60);
  X509_gmtime_adj(X509_getm_notAfter(x), 24 * 3600);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  // The first -1 lets OpenSSL measure the string, the second appends the entry at the end. name
  // points into the certificate and must not be freed separately.
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(x, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate is passed as issuer and as subject, matching the equal names set above and the
  // signature made with its own key below.
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  // The client dials an IP address, so the certificate must name it as an IP entry. CA:TRUE lets
  // the same certificate serve as the root the client checks against.
  for (auto [nid, value] :
       {std::pair{NID_subject_alt_name, "IP:127.0.0.1"}, std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    X509_add_ext(x, ext, -1);
    // X509_add_ext stores a copy, so this one still has to be freed.
    X509_EXTENSION_free(ext);
  }
  // Signing comes last because the signature covers every field set above. It returns the
  // signature's size, or 0 on failure.
  bool ok = X509_sign(x, key, EVP_sha256()) > 0;
  FILE* c = std::fopen((dir / "relay.crt").c_str(), "w");
  FILE* k = std::fopen((dir / "relay.key").c_str(), "w");
  // The key is written without a cipher, so the relay can load it without a passphrase. Files that
  // did open are closed below even when a step failed.
  ok = ok && c && k && PEM_write_X509(c, x) && PEM_write_PrivateKey(k, key, nullptr, nullptr, 0, nullptr, nullptr);
  if (c) std::fclose(c);
  if (k) std::fclose(k);
  X509_free(x);
  EVP_PKEY_free(key);
  return ok;
}

// Answers with a fixed prefix and the last message's text, so "hi" comes back as "over tls: hi",
// which shows that the request reached this handler. Without messages only the prefix is returned.
class Echo : public relay::InferenceHandler {
 public:
  inference::Result HandleInference(const Context&, const inference::Call& call) override {
    return {"over tls: " + (call.Messages.empty() ? std::string() : call.Messages.back().Content), "stop", "", ""};
  }
};

TEST(RelayTLS, AgentSpeaksTLSToARelayThatOffersIt) {
  testutil::TempDir dir;
  ASSERT_TRUE(writeSelfSigned(dir.path()));
  ControlPlane cp{ControlPlaneOptions{.demoPassword = "pw"}};
  Relay relay{RelayOptions{.grpcListen = {"127.0.0.1", 0},
                           .publicListen = {"127.0.0.1", 0},
                           .heartbeatMs = 60'000,
                           .tlsCertFile = (dir.path() / "relay.crt").string(),
                           .tlsKeyFile = (dir.path() / "relay.key").string()},
              cp};
  ASSERT_TRUE(cp.Start({"127.0.0.1", 0}));
  ASSERT_TRUE(relay.Start());
  auto login = Post(cp.Port(), "/api/auth/login", {{"username", "demo"}, {"password", "pw"}});
  std::string token = login.body["accessToken"];
  auto agent = Post(cp.Port(), "/api/agents/register", {{"deviceFingerprint", "fp"}}, token);
  relay::Credentials creds{agent.body["agentId"], agent.body["agentToken"]};
  auto m = Post(cp.Port(), "/api/models",
                {{"agentId", creds.AgentID}, {"name", "n"}, {"modelId", "local"}, {"baseURL", "http://127.0.0.1:1"}},
                token);
  std::string id = m.body["id"];
  Post(cp.Port(), "/api/models/" + id + "/detect-result", {{"ok", true}}, token);
  ASSERT_EQ(Post(cp.Port(), "/api/models/" + id + "/publish", {{"publicModelName", "pub"}}, token).status, 200);
  const std::string addr = "127.0.0.1:" + std::to_string(relay.GrpcPort());

  // Plaintext (the default) and TLS with roots that do not know the relay's certificate both fail.
  for (auto sec : {relay::TransportSecurity{}, relay::TransportSecurity{true, ""}}) {
    relay::ManagerOptions o;
    o.Security = sec;
    // Replaces the manager's pause between attempts: the requested delay is ignored and 20 ms are
    // waited, so two reconnects come quickly. Waiting on the context still lets a stop interrupt
    // it.
    o.Wait = [](const Context& ctx, std::chrono::milliseconds) { return ctx.WaitFor(std::chrono::milliseconds(20)); };
    relay::Manager mgr(addr, "dev", o);
    mgr.EnsureRunning(Context::Background(), creds);
    // Counting two reconnects shows that the manager really tried and failed; the empty
    // ConnectedAt then shows that no attempt got through.
    EXPECT_TRUE(WaitUntil([&] { return mgr.Snapshot().ReconnectCount >= 2; }));
    EXPECT_EQ(mgr.Snapshot().ConnectedAt, std::nullopt);
    mgr.Stop();
  }

  relay::ManagerOptions o;
  // The self-signed certificate is its own issuer, so the file the relay serves is also the root
  // file the agent needs.
  o.Security = relay::TransportSecurity{true, (dir.path() / "relay.crt").string()};
  relay::Manager mgr(addr, "dev", o);
  // Set before the manager starts, so that no request can arrive while there is no handler.
  mgr.SetInferenceHandler(std::make_shared<Echo>());
  mgr.EnsureRunning(Context::Background(), creds);
  ASSERT_TRUE(WaitUntil([&] { return mgr.Snapshot().Status == "online"; })) << mgr.Snapshot().LastError;
  auto r = Post(relay.PublicPort(), "/v1/chat/completions",
                {{"model", "pub"}, {"messages", {{{"role", "user"}, {"content", "hi"}}}}});
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body["choices"][0]["message"]["content"], "over tls: hi");
  // The agent side goes first; a manager still running when the relay stops would start
  // reconnecting.
  mgr.Stop();
  relay.Stop();
}

TEST(RelayTLS, SecurityFromTheEnvironment) {
  ::unsetenv("VELDRIN_RELAY_TLS");
  ::unsetenv("VELDRIN_RELAY_CA_FILE");
  // The environment belongs to the whole process, so both variables are cleared before the first
  // check and again at the end. EXPECT is used throughout because an ASSERT could return before
  // that cleanup.
  EXPECT_FALSE(relay::SecurityFromEnv().TLS);
  ::setenv("VELDRIN_RELAY_TLS", "1", 1);
  EXPECT_TRUE(relay::SecurityFromEnv().TLS);
  EXPECT_EQ(relay::SecurityFromEnv().RootCertsFile, "");
  ::setenv("VELDRIN_RELAY_TLS", "0", 1);
  EXPECT_FALSE(relay::SecurityFromEnv().TLS);
  ::setenv("VELDRIN_RELAY_CA_FILE", "/etc/veldrin/ca.pem", 1);
  // VELDRIN_RELAY_TLS is still "0" here: naming a CA file turns TLS on by itself and outweighs the
  // switch.
  EXPECT_TRUE(relay::SecurityFromEnv().TLS);
  EXPECT_EQ(relay::SecurityFromEnv().RootCertsFile, "/etc/veldrin/ca.pem");
  ::unsetenv("VELDRIN_RELAY_TLS");
  ::unsetenv("VELDRIN_RELAY_CA_FILE");
}

}  // namespace
}  // namespace veldrin::devstack
