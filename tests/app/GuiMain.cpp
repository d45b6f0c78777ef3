// Tests that need a display: run under Xvfb (with-xvfb.sh).
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "platform/MainQueue.h"

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    g_set_prgname("quorvel-tests");
    if (!gtk_init_check()) {
        fprintf(stderr, "no display: run these tests under Xvfb\n");
        return 1;
    }
    MainQueue::adoptCurrentThread();
    return RUN_ALL_TESTS();
}
