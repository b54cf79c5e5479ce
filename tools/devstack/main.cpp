// veldrin-devstack: the outside world on one machine, for the demo and the end-to-end tests.
//   veldrin-devstack controlplane | relay | mockmodel | all  [flags]
// Every piece prints one "... listening on ..." line once it serves; `all` ends with
// "devstack ready". SIGINT or SIGTERM stops everything cleanly.
#include <signal.h>

#include <charconv>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "devstack/controlplane.h"
#include "devstack/directory_client.h"
#include "devstack/mockmodel.h"
#include "devstack/relay.h"

using namespace veldrin;
using namespace veldrin::devstack;

namespace {

// Turns the command line into option structs, starts the pieces the command names, and holds the
// process until a stop signal arrives. Each command hands parseFlags its own set of allowed flags,
// then small builders such as relayOptions and mockOptions read the result, falling back to
// defaults for whatever was not given. Bad input and failed starts end in die, so main has no
// error path of its own to unwind. In main the order matters: signals are blocked before any piece
// starts, and the pieces are stopped relay first once sigwait returns.
constexpr const char* kUsage = R"(usage: veldrin-devstack COMMAND [flags]

  controlplane [--listen 127.0.0.1:8080] [--demo-user demo] [--demo-password PW]
               [--token-ttl-sec 43200] [--public-endpoint http://127.0.0.1:8081/v1]
               [--relay-stale-ms 60000]
      The demo password is --demo-password, else $VELDRIN_DEMO_PASSWORD, else "demo-password".
      An agent the relay has not reported on for --relay-stale-ms shows as offline.
      POST /admin/faults {"delayMs":N,"fail":"none|status:NNN|drop|hang","path":P,"times":N} makes
      the agent's API slow or failing at run time (README).
  relay [--listen 127.0.0.1:9090] [--public 127.0.0.1:8081] [--heartbeat-ms 15000]
        [--request-timeout-ms 120000] [--control-plane http://127.0.0.1:8080]
        [--tls-cert CERT.pem --tls-key KEY.pem]
      With a certificate and key the relay speaks TLS; agents then need VELDRIN_RELAY_TLS=1 or
      VELDRIN_RELAY_CA_FILE=<CA or certificate PEM>.
  mockmodel [--listen 127.0.0.1:11434] [--models a,b] [--chunks 5] [--chunk-delay-ms 20]
            [--fail none|status:NNN|drop|stall|hang]
  all [--controlplane ADDR] [--relay ADDR] [--public ADDR] [--mockmodel ADDR] [--no-mock]
      [--mock-if-free] plus the other flags above
      Control plane, relay and mock model server in one process; the relay asks the control
      plane in-process. --mock-if-free skips the mock server when its port is taken.

Addresses are loopback only; port 0 picks a free port (the printed line shows it).
)";

// Parsed flags, keyed by name without the leading dashes. A flag given twice keeps its last value.
struct Flags {
  std::map<std::string, std::string> values;
  std::set<std::string> switches;

  // The default applies only when the flag is absent: an explicit empty value, as in "--models=",
  // comes back as an empty string.
  std::string get(const std::string& name, std::string def) const {
    auto it = values.find(name);
    return it == values.end() ? def : it->second;
  }
  bool has(const std::string& name) const { return values.contains(name); }
};

// Ends with status 2, the same status main returns when no command is given.
[[noreturn]] void die(const std::string& text) {
  std::cerr << "veldrin-devstack: " << text << "\n";
  std::exit(2);
}

// Starts at index 2 because argv[1] is the command. Accepts "--name value" and "--name=value", and
// dies on a name found in neither set.
Flags parseFlags(int argc, char** argv, const std::set<std::string>& valueFlags,
                 const std::set<std::string>& switchFlags) {
  Flags f;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    if (!a.starts_with("--")) die("unexpected argument " + a);
    a = a.substr(2);
    std::optional<std::string> value;
    if (auto eq = a.find('='); eq != std::string::npos) {
      value = a.substr(eq + 1);
      a = a.substr(0, eq);
    }
    // A switch takes no value: "--no-mock=1" fails this test, is not a value flag either, and ends
    // up as an unknown flag.
    if (switchFlags.contains(a) && !value) {
      f.switches.insert(a);
    } else if (valueFlags.contains(a)) {
      if (!value) {
        if (i + 1 >= argc) die("--" + a + " needs a value");
        // Takes the next argument whatever it looks like, even one starting with "--", and
        // advances i so the loop does not parse it again.
        value = argv[++i];
      }
      f.values[a] = *value;
    } else {
      die("unknown flag --" + a + "\n" + kUsage);
    }
  }
  return f;
}

// The default goes through ParseListen as well, so both sources yield the same HostPort form.
HostPort address(const Flags& f, const std::string& name, const std::string& def) {
  auto hp = ParseListen(f.get(name, def));
  if (!hp) die("--" + name + ": " + hp.error().Text());
  return *hp;
}

// Reads a non-negative integer; an absent flag returns def without any check.
int64_t number(const Flags& f, const std::string& name, int64_t def) {
  if (!f.has(name)) return def;
  std::string s = f.get(name, "");
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops at the first character it cannot use, so "15s" parses as 15 with p on the
  // "s"; comparing p with the end refuses it. ec covers empty text and values beyond int64_t.
  if (ec != std::errc() || p != s.data() + s.size() || v < 0) die("--" + name + " needs a number");
  return v;
}

ControlPlaneOptions controlPlaneOptions(const Flags& f) {
  ControlPlaneOptions o;
  o.demoUser = f.get("demo-user", o.demoUser);
  std::string from = "default";
  // The flag wins over the environment, even when its value is empty. A variable that is set but
  // empty counts as unset, leaving the built-in password.
  if (f.has("demo-password")) {
    o.demoPassword = f.get("demo-password", "");
    from = "--demo-password";
  } else if (const char* env = std::getenv("VELDRIN_DEMO_PASSWORD"); env && *env) {
    o.demoPassword = env;
    from = "VELDRIN_DEMO_PASSWORD";
  }
  o.tokenTTL = std::chrono::seconds(number(f, "token-ttl-sec", o.tokenTTL.count()));
  o.publicEndpoint = f.get("public-endpoint", o.publicEndpoint);
  // Four heartbeats missed, and never less than the default.
  o.relayStaleAfter = std::max<std::chrono::milliseconds>(
      o.relayStaleAfter, std::chrono::milliseconds(4 * number(f, "heartbeat-ms", 15000)));
  // Read last so an explicit value wins, even one below the computed floor. Without it, a
  // heartbeat of 20000 gives 80000 ms, while 15000 or less leaves the default 60000.
  o.relayStaleAfter = std::chrono::milliseconds(number(f, "relay-stale-ms", o.relayStaleAfter.count()));
  // Only the built-in demo password is shown; one the user chose stays out of the output.
  std::cout << "controlplane demo sign-in: " << o.demoUser << " / "
            << (from == "default" ? o.demoPassword : "(password from " + from + ")") << std::endl;
  return o;
}

// listenFlag names the flag for the agent-facing address: "listen" when the relay runs alone,
// "relay" under `all`, where each piece has its own address flag.
RelayOptions relayOptions(const Flags& f, const std::string& listenFlag) {
  RelayOptions o;
  o.grpcListen = address(f, listenFlag, "127.0.0.1:9090");
  o.publicListen = address(f, "public", "127.0.0.1:8081");
  o.heartbeatMs = number(f, "heartbeat-ms", o.heartbeatMs);
  o.requestTimeout = std::chrono::milliseconds(number(f, "request-timeout-ms", o.requestTimeout.count()));
  o.tlsCertFile = f.get("tls-cert", "");
  o.tlsKeyFile = f.get("tls-key", "");
  if (o.tlsCertFile.empty() != o.tlsKeyFile.empty()) die("--tls-cert and --tls-key go together");
  return o;
}

MockModelOptions mockOptions(const Flags& f) {
  MockModelOptions o;
  if (f.has("models")) {
    // A given list replaces the default models instead of adding to them.
    o.models.clear();
    std::string list = f.get("models", "");
    // Empty entries are dropped: "a,,b" yields "a" and "b". std::min turns npos into the list's
    // size, which makes the last name end there, and start then moves past the size and ends the
    // loop.
    for (size_t start = 0; start <= list.size();) {
      size_t comma = std::min(list.find(',', start), list.size());
      if (comma > start) o.models.push_back(list.substr(start, comma - start));
      start = comma + 1;
    }
  }
  o.chunks = static_cast<int>(number(f, "chunks", o.chunks));
  o.chunkDelayMs = static_cast<int>(number(f, "chunk-delay-ms", o.chunkDelayMs));
  o.fail = f.get("fail", o.fail);
  // number() lets 0 through, so the lower bound of one needs its own test.
  if (o.chunks < 1) die("--chunks must be at least 1");
  if (auto st = ValidateFailMode(o.fail); !st) die(st.error().Text());
  return o;
}

void check(const Status& st, const std::string& what) {
  if (!st) die(what + ": " + st.error().Text());
}

// Call only after Start has succeeded: with port 0 the real port is not known earlier.
void announceRelay(const Relay& r) {
  std::cout << "relay listening on 127.0.0.1:" << r.GrpcPort() << ", public endpoint " << r.PublicURL() << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h") {
    std::cout << kUsage;
    return argc < 2 ? 2 : 0;
  }
  // Signals are taken by sigwait below, never by a thread in the middle of its work.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  // Must run before any piece starts, since new threads inherit the mask of the thread creating
  // them. A worker with these signals unblocked could receive one, and the default action would
  // end the process without the Stop calls.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  // Writing to a connection the peer has closed then returns an error instead of killing the
  // process.
  signal(SIGPIPE, SIG_IGN);

  const std::string cmd = argv[1];
  const std::set<std::string> cpFlags{"demo-user", "demo-password", "token-ttl-sec", "public-endpoint",
                                      "relay-stale-ms"};
  const std::set<std::string> relayFlags{"public", "heartbeat-ms", "request-timeout-ms", "tls-cert", "tls-key"};
  const std::set<std::string> mockFlags{"models", "chunks", "chunk-delay-ms", "fail"};
  auto join = [](std::initializer_list<std::set<std::string>> sets) {
    std::set<std::string> all;
    for (const auto& s : sets) all.insert(s.begin(), s.end());
    return all;
  };

  // Locals are destroyed in reverse order, so the relay goes before the directory it was given, be
  // it cp or remote.
  std::unique_ptr<ControlPlane> cp;
  std::unique_ptr<HttpRelayDirectory> remote;
  std::unique_ptr<Relay> relay;
  std::unique_ptr<MockModel> mock;

  if (cmd == "controlplane") {
    Flags f = parseFlags(argc, argv, join({cpFlags, {"listen"}}), {});
    cp = std::make_unique<ControlPlane>(controlPlaneOptions(f));
    check(cp->Start(address(f, "listen", "127.0.0.1:8080")), "controlplane");
    std::cout << "controlplane listening on " << cp->URL() << std::endl;
  } else if (cmd == "relay") {
    Flags f = parseFlags(argc, argv, join({relayFlags, {"listen", "control-plane"}}), {});
    // Only stores the URL; requests are made per call, so building it does not need a running
    // control plane.
    remote = std::make_unique<HttpRelayDirectory>(f.get("control-plane", "http://127.0.0.1:8080"));
    relay = std::make_unique<Relay>(relayOptions(f, "listen"), *remote);
    check(relay->Start(), "relay");
    announceRelay(*relay);
  } else if (cmd == "mockmodel") {
    Flags f = parseFlags(argc, argv, join({mockFlags, {"listen"}}), {});
    mock = std::make_unique<MockModel>(mockOptions(f));
    check(mock->Start(address(f, "listen", "127.0.0.1:11434")), "mockmodel");
    std::cout << "mockmodel listening on " << mock->URL() << std::endl;
  } else if (cmd == "all") {
    Flags f = parseFlags(argc, argv, join({cpFlags, relayFlags, mockFlags, {"controlplane", "relay", "mockmodel"}}),
                         {"no-mock", "mock-if-free"});
    cp = std::make_unique<ControlPlane>(controlPlaneOptions(f));
    // The relay gets the control plane object itself as its directory, so it can be started before
    // the control plane's HTTP server.
    relay = std::make_unique<Relay>(relayOptions(f, "relay"), *cp);
    check(relay->Start(), "relay");
    if (!f.has("public-endpoint")) cp->SetPublicEndpoint(relay->PublicURL());
    check(cp->Start(address(f, "controlplane", "127.0.0.1:8080")), "controlplane");
    std::cout << "controlplane listening on " << cp->URL() << std::endl;
    announceRelay(*relay);
    if (!f.switches.contains("no-mock")) {
      HostPort at = address(f, "mockmodel", "127.0.0.1:11434");
      mock = std::make_unique<MockModel>(mockOptions(f));
      if (auto st = mock->Start(at); st) {
        std::cout << "mockmodel listening on " << mock->URL() << std::endl;
      } else if (f.switches.contains("mock-if-free")) {
        // Leaves the pointer null, so shutdown skips the mock server.
        mock.reset();
        std::cout << "mockmodel not started: " << at.str() << " is in use" << std::endl;
      } else {
        check(st, "mockmodel");
      }
    }
    std::cout << "devstack ready" << std::endl;
  } else {
    die("unknown command " + cmd + "\n" + kUsage);
  }

  int sig = 0;
  // A stop signal that arrived during startup stays pending while blocked, and is picked up here
  // at once.
  sigwait(&stopSignals, &sig);
  // The relay first, so nothing is sent to a control plane that is already gone.
  if (relay) relay->Stop();
  if (mock) mock->Stop();
  if (cp) cp->Stop();
  return 0;
}
