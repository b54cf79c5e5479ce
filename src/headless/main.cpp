// veldrin-headless: the agent without a window. Serves the embedded page and the bridge on loopback
// and runs the relay like the desktop program.
//
//   veldrin-headless [--listen 127.0.0.1:PORT] [--log] | --version | --help
//
// --log (or VELDRIN_LOG=1) turns on the diagnostic log on standard error.
#include <pthread.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <iostream>
#include <thread>

#include "app/app.h"
#include "bridge/app_methods.h"
#include "core/diag.h"
#include "headless/metrics.h"
#include "headless/server.h"

using namespace veldrin;

namespace {

constexpr const char* kUsage = "usage: veldrin-headless [--listen 127.0.0.1:PORT] [--log] | --version | --help";

constexpr const char* kHelp =
    "\n"
    "Runs the Veldrin agent without a window: serves the page and its commands on loopback (the first\n"
    "line printed is the page address with its access token) and keeps the relay connection.\n"
    "\n"
    "Options:\n"
    "  --listen 127.0.0.1:PORT   loopback address to serve on (default 127.0.0.1:34115)\n"
    "  --log                     diagnostic log on standard error (also VELDRIN_LOG=1)\n"
    "  --version                 print the version and exit\n"
    "  --help                    print this help and exit\n"
    "\n"
    "Environment:\n"
    "  VELDRIN_CONTROL_PLANE_URL   control-plane base URL\n"
    "  VELDRIN_RELAY_GRPC_ADDR     relay address host:port (otherwise derived from the control plane)\n"
    "  VELDRIN_BRIDGE_TOKEN        a fixed page access token (at least 32 characters)\n";

int usage(const char* why) {
  std::cerr << "Error: " << why << "\n" << kUsage << "\nTry 'veldrin-headless --help'." << std::endl;
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string listen = "127.0.0.1:34115";
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--listen" && i + 1 < argc) {
      listen = argv[++i];
    } else if (a.starts_with("--listen=")) {
      listen = a.substr(9);
    } else if (a == "--log") {
      diag::Enable(true);
    } else if (a == "--version") {
      std::cout << "veldrin-headless " << VELDRIN_VERSION << std::endl;
      return 0;
    } else if (a == "--help") {
      std::cout << kUsage << "\n" << kHelp;
      return 0;
    } else {
      if (a == "--listen") return usage("--listen needs an address, e.g. --listen 127.0.0.1:34115");
      return usage(((a.starts_with("-") ? "unknown option " : "unexpected argument ") + a).c_str());
    }
  }
  auto opts = headless::ParseListen(listen);
  if (!opts) return usage(opts.error().Text().c_str());
  auto token = headless::TokenFromEnvOrRandom();
  if (!token) {
    std::cerr << "Error: " << token.error().Text() << std::endl;
    return 2;
  }
  opts->token = std::move(*token);

  // Signals are taken by one thread with sigwait, so every other thread runs with them blocked.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  // The waiter starts before anything that can take long (a credential store that does not answer,
  // a state file that is not one). A stop signal during start-up ends the process at once: nothing
  // done by then needs undoing, since state files are replaced whole and each credential-store
  // write is one item. Once the server is there, the first signal stops it and the program ends
  // normally; a second one ends the process at once.
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::atomic<headless::Server*> serving{nullptr};
  std::atomic<bool> exiting{false};
  std::thread signals([&, cancel = cancel] {
    bool first = true;
    for (;;) {
      int sig = 0;
      sigwait(&sigs, &sig);
      if (exiting.load()) return;
      headless::Server* server = serving.load();
      if (!first || !server) std::_Exit(first ? 0 : 128 + sig);
      first = false;
      cancel();
      server->Stop();
    }
  });
  auto endSignals = [&] {
    exiting.store(true);
    pthread_kill(signals.native_handle(), SIGTERM);
    signals.join();
  };

  auto app = app::NewApp();
  bridge::Table table = bridge::AppMethods(*app);
  headless::Server server(table, ctx, *opts);
  server.Handle("GET", "/metrics", headless::Server::Access::Token, [&app](const headless::Request&) {
    return headless::Response{
        200, headless::kMetricsContentType, headless::RenderMetrics(app->LocalRelayStatus(), app->RelayActivity()), {}};
  });
  if (auto st = server.Bind(); !st) {
    std::cerr << "Error: " << st.error().Text() << std::endl;
    endSignals();
    return 1;
  }
  auto startup = app::Startup(*app);
  startup(ctx);

  std::cout << "Veldrin is serving on " << server.URL() << std::endl;
  // From here a signal stops the server; one that came before Serve listens is remembered by it.
  serving.store(&server);
  server.Serve();

  // Serve returned: a signal arrived, or the listener failed; either way the waiter must end.
  cancel();
  endSignals();
  app.reset();  // stops the relay and joins its tasks
  return 0;
}
