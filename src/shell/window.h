#pragma once
// The desktop shell on Linux: one GTK window with a WebKitGTK view showing the embedded page from
// the window's own scheme, the page's commands bound to a method table, and the page runtime's
// window requests (appearance, background colour, window drag).
#include <cstdint>
#include <functional>
#include <string>

#include "bridge/table.h"
#include "core/context.h"
#include "core/error.h"

namespace veldrin::shell {

// The application id: one running agent per user, found on the session bus under this name.
inline constexpr const char* kApplicationID = "io.veldrin.Veldrin";

// Environment switches. Automation (WebDriver) and the test-only window query exist only when the
// first is "1"; the web inspector only when the second is "1".
inline constexpr const char* kAutomationEnv = "VELDRIN_TEST_AUTOMATION";
inline constexpr const char* kInspectorEnv = "VELDRIN_WEB_INSPECTOR";

struct Colour {
  uint8_t r = 0, g = 0, b = 0, a = 255;
};

enum class Appearance { Light, Dark };

struct WindowSettings {
  std::string title;
  int width = 0;
  int height = 0;
  bool resizable = true;
  Colour background;  // painted before the page draws
  Appearance appearance = Appearance::Light;
};

using StartupHook = std::function<void(const Context&)>;

// Runs the shell until its window closes. The first start of the user's session calls `startup`
// with the application context (before the page can call a command) and opens the window; a
// later start brings that window to the front and returns at once. When the window closes the
// context is cancelled and every command still running is waited for. `table` must outlive the
// call. An error means the shell could not start (no display, no session bus name).
Status Run(const WindowSettings& settings, const bridge::Table& table, StartupHook startup);

}  // namespace veldrin::shell
