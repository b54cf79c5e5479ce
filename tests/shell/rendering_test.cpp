#include "shell/rendering.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "shell/page_runtime.h"
#include "testutil/tempdir.h"

namespace veldrin::shell {
namespace {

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

TEST(Rendering, TheMachineChoosesUnlessForced) {
  struct Case {
    GraphicsFacts facts;
    Rendering want;
  };
  for (const auto& c : std::initializer_list<Case>{
           {{"", false, ""}, Rendering::Software},                  // no GPU at all: a VM, Xvfb
           {{"", true, "llvmpipe (LLVM 15.0.6, 256 bits)"}, Rendering::Software},  // a node, a CPU rasteriser
           {{"", true, "Mesa Intel(R) Xe Graphics (TGL GT2)"}, Rendering::Hardware},
           {{"", true, ""}, Rendering::Hardware},                   // the driver could not be asked: WebKit's defaults
           {{"software", true, "Mesa Intel(R) Xe Graphics (TGL GT2)"}, Rendering::Software},
           {{"hardware", false, ""}, Rendering::Hardware},
           {{"Software", false, ""}, Rendering::Software},  // not a forcing value: the machine decides
           {{"gpu", true, "Mesa Intel(R) Xe Graphics (TGL GT2)"}, Rendering::Hardware},
       }) {
    EXPECT_EQ(ChooseRendering(c.facts), c.want)
        << "forced '" << c.facts.forced << "' node " << c.facts.renderNode << " renderer '" << c.facts.glRenderer << "'";
  }
}

TEST(Rendering, RenderNodesAreFoundByName) {
  testutil::TempDir tmp;
  std::string dir = tmp.path().string();
  EXPECT_FALSE(HasRenderNode(dir + "/missing"));
  EXPECT_FALSE(HasRenderNode(dir));
  std::ofstream(dir + "/card0");
  EXPECT_FALSE(HasRenderNode(dir));  // a display device alone renders nothing
  std::ofstream(dir + "/renderD128");
  EXPECT_TRUE(HasRenderNode(dir));
}

TEST(Rendering, ThePageRuntimeIsToldWhichOne) {
  for (Rendering r : {Rendering::Software, Rendering::Hardware}) {
    for (bool testHooks : {false, true}) {
      std::string script = PageRuntimeScript(testHooks, r);
      std::string expected = std::string("{ rendering: \"") + std::string(RenderingName(r)) + "\" }";
      EXPECT_NE(script.find(expected), std::string::npos) << script;
      EXPECT_EQ(script.find("OPTIONS"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace veldrin::shell
