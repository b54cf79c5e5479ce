/*
 * Turns facts about the machine into a choice between GPU and CPU drawing. Two probes read the
 * file system, one for device nodes and one for sysfs driver links, and callers pass their results
 * in through GraphicsFacts. The first rule that applies decides, with the renderer name consulted
 * last.
 */
#include "shell/rendering.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>

namespace veldrin::shell {

bool IsSoftwareRenderer(std::string_view glRenderer) {
  std::string lower(glRenderer);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  // Mesa's CPU drivers, Google's, and Windows' fallback as WSL shows it. Not "LLVM" alone: radeonsi
  // names its LLVM too.
  constexpr std::array kNames = {"llvmpipe",    "softpipe",           "swrast", "software rasterizer",
                                 "swiftshader", "basic render driver"};
  return std::any_of(kNames.begin(), kNames.end(),
                     [&](const char* name) { return lower.find(name) != std::string::npos; });
}

Rendering ChooseRendering(const GraphicsFacts& facts) {
  if (facts.forced == "software") return Rendering::Software;
  if (facts.forced == "hardware") return Rendering::Hardware;
  if (!facts.renderNode) return Rendering::Software;
  if (facts.vendorGL) return Rendering::Hardware;
  // An empty name matches no entry, so a renderer that could not be asked ends as Hardware.
  return IsSoftwareRenderer(facts.glRenderer) ? Rendering::Software : Rendering::Hardware;
}

std::string_view RenderingName(Rendering r) { return r == Rendering::Software ? "software" : "hardware"; }

bool HasRenderNode(const std::string& dir) {
  std::error_code ec;
  // A missing or unreadable directory sets ec and gives an empty range, so the result is false.
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    if (entry.path().filename().string().starts_with("renderD") && ::access(entry.path().c_str(), R_OK | W_OK) == 0)
      return true;
  }
  return false;
}

bool HasVendorGLDriver(const std::string& sysDir) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(sysDir + "/class/drm", ec)) {
    if (!entry.path().filename().string().starts_with("renderD")) continue;
    // The link target's last component names the driver: a target ending in drivers/nvidia gives
    // "nvidia". A successful read clears ec, so one node's failure does not carry over to the
    // next.
    auto driver = std::filesystem::read_symlink(entry.path() / "device" / "driver", ec);
    if (!ec && driver.filename() == "nvidia") return true;
  }
  return false;
}

}  // namespace veldrin::shell
