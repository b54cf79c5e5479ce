// veldrin: the desktop program. Builds the application, opens its one window on the embedded
// page, and runs until the window closes.
#include <iostream>

#include "app/app.h"
#include "bridge/app_methods.h"
#include "shell/window.h"

using namespace veldrin;

namespace {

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

int main() {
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
