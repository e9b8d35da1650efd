// Preloaded into a run by the runtime's tests (LD_PRELOAD): the check of the
// image beside the program, in a thread of the process it is loaded into,
// hands in its verdict only once the file RUNTIME_TEST_HOLD_VERDICT names
// exists. The program makes the file once all it starts runs, so that a
// damaged image ends a tree known to be whole. A test tool, never installed.
#define _GNU_SOURCE
#include <stdlib.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

static pid_t loadedInto;
static const char* holdUntil;

__attribute__((constructor)) static void noteProcess(void) {
    loadedInto = getpid();
    holdUntil = getenv("RUNTIME_TEST_HOLD_VERDICT");
}

int eventfd_write(int fd, eventfd_t value) {
    const struct timespec poll = {0, 10 * 1000 * 1000};
    if (holdUntil && getpid() == loadedInto && gettid() != loadedInto)
        while (access(holdUntil, F_OK) != 0) nanosleep(&poll, NULL);
    return write(fd, &value, sizeof value) == sizeof value ? 0 : -1;
}
