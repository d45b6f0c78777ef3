#include <string>

#include <gtest/gtest.h>

#include "app/ChildEnvironment.h"
#include "app/Drawing.h"

namespace {

TEST(Drawing, tellsMesasSoftwareRasterizersFromGpus) {
    struct Case {
        const char* renderer;
        bool software;
    };
    for (const Case& c : {
             Case{"llvmpipe (LLVM 15.0.6, 256 bits)", true},
             Case{"softpipe", true},
             Case{"Software Rasterizer", true},
             // A GPU whose shader compiler is LLVM draws in hardware.
             Case{"AMD Radeon RX 6600 (navi23, LLVM 15.0.6, DRM 3.49, 6.1.0-18-amd64)", false},
             Case{"Mesa Intel(R) UHD Graphics 620 (KBL GT2)", false},
             Case{"NVIDIA GeForce GTX 1650/PCIe/SSE2", false},
             Case{"", false},
         }) {
        EXPECT_EQ(Drawing::isSoftware(c.renderer), c.software) << c.renderer;
    }
}

// Xvfb has no GPU: its OpenGL is Mesa's software rasterizer.
TEST(Drawing, softwareOpenGlDrawsWithCairoUnlessTheUserChoseARenderer) {
    const char* before = g_getenv("GSK_RENDERER");
    const std::string saved = before ? before : "";
    const char* debugBefore = g_getenv("GDK_DEBUG");
    const std::string savedDebug = debugBefore ? debugBefore : "";
    g_setenv("GSK_RENDERER", "ngl", TRUE);
    g_setenv("GDK_DEBUG", "nograbs", TRUE);
    Drawing::chooseBeforeDisplay();
    Drawing::chooseFor(gdk_display_get_default());
    EXPECT_STREQ(g_getenv("GSK_RENDERER"), "ngl");
    EXPECT_STREQ(g_getenv("GDK_DEBUG"), "nograbs");

    g_unsetenv("GSK_RENDERER");
    // Before the display is open where the machine has no GPU at all, or
    // else from the display's own OpenGL: either way once.
    Drawing::chooseBeforeDisplay();
    Drawing::chooseFor(gdk_display_get_default());
    EXPECT_STREQ(g_getenv("GSK_RENDERER"), "cairo");
    // The web process, started after this, opens no OpenGL; the user's own
    // GDK_DEBUG values stay.
    EXPECT_STREQ(g_getenv("GDK_DEBUG"), "nograbs:gl-disable");
    // A program opened from here draws as it would anyway.
    g_autoptr(GAppLaunchContext) launch = g_app_launch_context_new();
    ChildEnvironment::leaveOut(launch);
    g_auto(GStrv) environment = g_app_launch_context_get_environment(launch);
    EXPECT_EQ(g_environ_getenv(environment, "GSK_RENDERER"), nullptr);
    EXPECT_STREQ(g_environ_getenv(environment, "GDK_DEBUG"), "nograbs");

    if (before) g_setenv("GSK_RENDERER", saved.c_str(), TRUE);
    else g_unsetenv("GSK_RENDERER");
    if (debugBefore) g_setenv("GDK_DEBUG", savedDebug.c_str(), TRUE);
    else g_unsetenv("GDK_DEBUG");
}

}  // namespace
