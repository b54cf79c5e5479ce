#pragma once
#include <string>

#include "shell/rendering.h"

namespace veldrin::shell {

// Script message channels between the page runtime and the window.
inline constexpr const char* kBridgeChannel = "veldrin";        // commands: {"method","args"} as JSON text
inline constexpr const char* kWindowChannel = "veldrinWindow";  // window requests: {"request","args"}
inline constexpr const char* kTestChannel = "veldrinTest";      // test automation only

// The script injected at document start into the page's own origin. It defines `window.veldrin`
// (see the contract at its top), whose runtime reports `rendering`; with `testHooks` also
// `window.veldrinTest.windowState()`.
std::string PageRuntimeScript(bool testHooks, Rendering rendering = Rendering::Hardware);

}  // namespace veldrin::shell
