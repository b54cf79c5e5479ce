/*
 * Checks how the program decides between software and hardware rendering. HasRenderNode and
 * HasVendorGLDriver look at directories given to them, so temporary trees can stand in for the
 * machine's. ChooseRendering weighs facts of this kind, together with the GL renderer's name and
 * an optional forced value, and PageRuntimeScript passes the choice on to the page.
 */
#include "shell/rendering.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "shell/page_runtime.h"
#include "testutil/tempdir.h"

namespace veldrin::shell {
namespace {

// The telling name may stand anywhere in the string: zink reports the Vulkan driver beneath it,
// and llvmpipe there still means software. An empty name is not taken for software.
TEST(Rendering, SoftwareRenderersAreKnownByTheirGLNames) {
  struct Case {
    const char* renderer;
    bool software;
  };
  for (const auto& c : std::initializer_list<Case>{
           {"llvmpipe (LLVM 15.0.6, 256 bits)", true},
           {"softpipe", true},
           {"Software Rasterizer", true},
           {"SwiftShader Device (Subzero)", true},
           {"D3D12 (Microsoft Basic Render Driver)", true},
           {"zink Vulkan 1.3(llvmpipe (LLVM 15.0.6, 256 bits) (MESA_LLVMPIPE))", true},
           // radeonsi names its LLVM too: a GPU all the same.
           {"AMD Radeon RX 6600 (navi23, LLVM 15.0.6, DRM 3.49, 6.1.0-18-amd64)", false},
           {"Mesa Intel(R) UHD Graphics 620 (KBL GT2)", false},
           {"NVIDIA GeForce RTX 3060/PCIe/SSE2", false},
           {"virgl (NVIDIA GeForce GTX 1080)", false},
           {"", false},
       }) {
    EXPECT_EQ(IsSoftwareRenderer(c.renderer), c.software) << c.renderer;
  }
}

// A forced value of exactly software or hardware settles it, whatever the other facts say.
// Otherwise, without the vendor's driver, a missing render node or a software renderer's name
// leads to software. The capitalised value is ignored, and its row gives Software only because it
// has no node.
TEST(Rendering, TheMachineChoosesUnlessForced) {
  struct Case {
    GraphicsFacts facts;
    Rendering want;
  };
  for (const auto& c : std::initializer_list<Case>{
           {{"", false, false, ""}, Rendering::Software},                                 // no GPU at all: a VM, Xvfb
           {{"", true, false, "llvmpipe (LLVM 15.0.6, 256 bits)"}, Rendering::Software},  // a node Mesa cannot drive
           {{"", true, false, "Mesa Intel(R) Xe Graphics (TGL GT2)"}, Rendering::Hardware},
           {{"", true, false, ""}, Rendering::Hardware},  // the driver could not be asked: WebKit's defaults
           // Mesa falls back to llvmpipe beside NVIDIA's driver, whose own GL WebKit uses.
           {{"", true, true, "llvmpipe (LLVM 15.0.6, 256 bits)"}, Rendering::Hardware},
           {{"software", true, false, "Mesa Intel(R) Xe Graphics (TGL GT2)"}, Rendering::Software},
           {{"hardware", false, false, ""}, Rendering::Hardware},
           {{"Software", false, false, ""}, Rendering::Software},  // not a forcing value: the machine decides
           {{"gpu", true, false, "Mesa Intel(R) Xe Graphics (TGL GT2)"}, Rendering::Hardware},
       }) {
    EXPECT_EQ(ChooseRendering(c.facts), c.want) << "forced '" << c.facts.forced << "' node " << c.facts.renderNode
                                                << " renderer '" << c.facts.glRenderer << "'";
  }
}

TEST(Rendering, RenderNodesAreFoundByName) {
  testutil::TempDir tmp;
  std::string dir = tmp.path().string();
  EXPECT_FALSE(HasRenderNode(dir + "/missing"));
  EXPECT_FALSE(HasRenderNode(dir));
  // An empty regular file will do for a device node, since the name is what counts.
  std::ofstream(dir + "/card0");
  EXPECT_FALSE(HasRenderNode(dir));  // a display device alone renders nothing
  std::ofstream(dir + "/renderD128");
  EXPECT_TRUE(HasRenderNode(dir));
}

TEST(Rendering, NVIDIAsDriverIsFoundBehindItsRenderNode) {
  testutil::TempDir tmp;
  std::string sys = tmp.path().string();
  EXPECT_FALSE(HasVendorGLDriver(sys));
  // Builds the sysfs layout, where device/driver is a link and the last part of its target names
  // the driver. Using one driver twice is harmless, as create_directories accepts existing
  // folders.
  auto node = [&](const std::string& name, const std::string& driver) {
    std::filesystem::create_directories(sys + "/bus/drivers/" + driver);
    std::filesystem::create_directories(sys + "/class/drm/" + name + "/device");
    std::filesystem::create_directory_symlink(sys + "/bus/drivers/" + driver,
                                              sys + "/class/drm/" + name + "/device/driver");
  };
  node("renderD128", "i915");
  node("card1", "nvidia");  // a display node, not a render node
  EXPECT_FALSE(HasVendorGLDriver(sys));
  // The search must go on past renderD128, whose driver is i915.
  node("renderD129", "nvidia");
  EXPECT_TRUE(HasVendorGLDriver(sys));
}

TEST(Rendering, ThePageRuntimeIsToldWhichOne) {
  for (Rendering r : {Rendering::Software, Rendering::Hardware}) {
    for (bool testHooks : {false, true}) {
      std::string script = PageRuntimeScript(testHooks, r);
      // The match includes both braces, so adding another option to this object in the script
      // means changing the expected text too.
      std::string expected = std::string("{ rendering: \"") + std::string(RenderingName(r)) + "\" }";
      EXPECT_NE(script.find(expected), std::string::npos) << script;
      EXPECT_EQ(script.find("OPTIONS"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace veldrin::shell
