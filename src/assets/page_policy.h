#pragma once
// The headers every answer that carries the page gets, on both transports (the headless server
// and the desktop window's custom scheme). It travels with the page: both sides link it.
#include <string_view>

namespace veldrin::assets {

// Scripts, styles and fetches only from the page's own origin; no inline script (a script the
// page ever needs inline must be added here by its hash), no plugins, no framing by anyone.
inline constexpr std::string_view kPageContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; font-src 'self'; "
    "connect-src 'self'; manifest-src 'self'; base-uri 'none'; form-action 'none'; object-src 'none'; "
    "frame-ancestors 'none'";

}  // namespace veldrin::assets
