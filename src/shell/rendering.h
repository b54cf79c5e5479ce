#pragma once
// How the window's page is drawn: by the GPU, or by the CPU on a machine without one (a VM, a
// remote desktop, Xvfb). Decided once, before GTK starts. Kept free of GTK and EGL so that the
// decision can be tested directly; window.cpp gathers the facts.
#include <string>
#include <string_view>

namespace veldrin::shell {

enum class Rendering { Hardware, Software };

// "software" or "hardware" forces the choice (to see one look on a machine made for the other);
// anything else leaves it to the machine.
inline constexpr const char* kRenderingEnv = "VELDRIN_RENDERING";

// What the machine offers, as far as the choice needs it.
struct GraphicsFacts {
  std::string forced;       // the value of kRenderingEnv; "" when unset
  bool renderNode = false;  // a GPU render node (/dev/dri/renderD*) this user may open exists
  bool vendorGL = false;    // one of them is driven by a vendor's own GL (NVIDIA's), not Mesa's
  std::string glRenderer;   // the GL renderer Mesa names for that node; "" when it could not be asked
};

// Software when forced so, when there is no usable render node, or when the renderer is a CPU
// rasteriser (llvmpipe, softpipe, ...). Hardware otherwise: behind a vendor's driver (Mesa's answer
// would not speak for it) and when the renderer could not be asked, nothing changes from WebKit's
// own defaults.
Rendering ChooseRendering(const GraphicsFacts& facts);

// True for the GL renderer names of CPU rasterisers, e.g. "llvmpipe (LLVM 15.0.6, 256 bits)".
bool IsSoftwareRenderer(std::string_view glRenderer);

// "software" or "hardware", as the page runtime reports it.
std::string_view RenderingName(Rendering r);

// True when /dev/dri (or `dir`) holds a render node this user can open for reading and writing.
bool HasRenderNode(const std::string& dir = "/dev/dri");

// True when a render node's kernel driver (sysfs `class/drm/renderD*/device/driver`, under `sysDir`)
// comes with its vendor's own GL: NVIDIA's.
bool HasVendorGLDriver(const std::string& sysDir = "/sys");

}  // namespace veldrin::shell
