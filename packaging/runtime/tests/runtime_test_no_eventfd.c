// Preloaded into a run by the runtime's tests (LD_PRELOAD): the process it
// is loaded into gets no eventfd, as at its limit of open files, while the
// processes that process forks (the keeper serving the mount among them)
// get theirs. A limit of open files cannot do this: the runtime holds more
// descriptors while it starts its keeper than when it sets up its watch of
// the image. A test tool, never installed.
#define _GNU_SOURCE
#include <errno.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

static pid_t loadedInto;

__attribute__((constructor)) static void noteProcess(void) {
    loadedInto = getpid();
}

int eventfd(unsigned int count, int flags) {
    if (getpid() == loadedInto) {
        errno = EMFILE;
        return -1;
    }
    return (int)syscall(SYS_eventfd2, count, flags);
}
