// veldrin: the desktop program. Builds the application, opens its one window on the embedded
// page, and runs until the window closes.
//
//   veldrin [--version | --help]
#include <cstring>
#include <iostream>

#include "app/app.h"
#include "bridge/app_methods.h"
#include "shell/window.h"

using namespace veldrin;

namespace {

constexpr const char* kUsage =
    "Usage: veldrin [--version | --help]\n"
    "\n"
    "Opens the Veldrin window: sign in, describe and publish the language models on this machine,\n"
    "and keep the relay connection that serves them. One agent runs per user session; starting it\n"
    "again brings the open window to the front. Without a display, use veldrin-headless.\n"
    "\n"
    "Options:\n"
    "  --version   print the version and exit\n"
    "  --help      print this help and exit\n"
    "\n"
    "Environment:\n"
    "  VELDRIN_CONTROL_PLANE_URL   control-plane base URL\n"
    "  VELDRIN_RELAY_GRPC_ADDR     relay address host:port (otherwise derived from the control plane)\n"
    "  VELDRIN_RENDERING           software or hardware: how the page is drawn (default: chosen by the\n"
    "                              machine; software where there is no GPU)\n";

// On Linux the window keeps the system's own title bar and buttons and is opaque; it starts in
// the light appearance, painted in the page's light background so nothing flashes before the
// page draws.
shell::WindowSettings windowSettings() {
  shell::WindowSettings w;
  w.title = "Veldrin";
  w.width = 1024;
  w.height = 768;
  w.resizable = true;
  w.background = shell::Colour{248, 251, 255, 255};
  w.appearance = shell::Appearance::Light;
  return w;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--version")) {
      std::cout << "veldrin " << VELDRIN_VERSION << std::endl;
      return 0;
    }
    if (!std::strcmp(argv[i], "--help")) {
      std::cout << kUsage;
      return 0;
    }
    // WebKitWebDriver starts the browser it drives with this flag; automation itself is allowed
    // only by the test variable (see shell/window.h).
    if (!std::strcmp(argv[i], "--automation")) continue;
    std::cerr << "veldrin: unknown " << (argv[i][0] == '-' ? "option " : "argument ") << argv[i]
              << "\nTry 'veldrin --help'." << std::endl;
    return 2;
  }

  auto app = app::NewApp();
  auto startup = app::Startup(*app);
  bridge::Table table = bridge::AppMethods(*app);
  auto st = shell::Run(windowSettings(), table, startup);
  app.reset();  // stops the relay and joins its tasks
  if (!st) {
    // Status 1, not 0: a shell that could not start is a failure to scripts and service managers.
    std::cerr << "Error: " << st.error().Text() << std::endl;
    return 1;
  }
  return 0;
}
