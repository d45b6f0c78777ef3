// Loaded into the desktop program by the quitting test. Once the process runs
// its exit handlers, and OpenSSL has cleaned up after itself, it stops there
// until the test has let a connection's thread go on, and gives that thread a
// moment: a program that leaves through its exit handlers while such a thread
// still lives is then caught every time, not once in a thousand quits.
#define _GNU_SOURCE
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

static char gate[PATH_MAX];

static void pause_for(long milliseconds) {
    struct timespec wait = {milliseconds / 1000, (milliseconds % 1000) * 1000000L};
    nanosleep(&wait, NULL);
}

static void hold_after_cleanup(void) {
    char path[PATH_MAX + 16];
    snprintf(path, sizeof path, "%s/exiting", gate);
    int marker = open(path, O_CREAT | O_WRONLY, 0600);
    if (marker >= 0) close(marker);
    snprintf(path, sizeof path, "%s/go", gate);
    for (int tries = 0; tries < 400 && access(path, F_OK) != 0; ++tries) pause_for(50);
    pause_for(1000);
}

__attribute__((constructor)) static void arm(void) {
    const char* folder = getenv("QUORVEL_EXIT_GATE");
    if (!folder) return;
    snprintf(gate, sizeof gate, "%s", folder);
    // Only this process: the web processes it starts leave as they always do.
    unsetenv("QUORVEL_EXIT_GATE");
    unsetenv("LD_PRELOAD");
    // Exit handlers run last-registered first, and OpenSSL registers its
    // clean-up when it is first used, long after this.
    atexit(hold_after_cleanup);
}
