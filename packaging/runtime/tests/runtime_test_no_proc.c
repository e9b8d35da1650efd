// Preloaded into a run by the runtime's tests (LD_PRELOAD): the process it
// is loaded into cannot list /proc, as where /proc is not mounted or is
// mounted hidepid, while what it starts can. A test tool, never installed.
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <string.h>
#include <unistd.h>

static pid_t loadedInto;

__attribute__((constructor)) static void noteProcess(void) {
    loadedInto = getpid();
}

DIR* opendir(const char* name) {
    if (getpid() == loadedInto && strcmp(name, "/proc") == 0) {
        errno = EACCES;
        return NULL;
    }
    DIR* (*next)(const char*) = (DIR * (*)(const char*)) dlsym(RTLD_NEXT, "opendir");
    if (!next) {
        errno = ENOSYS;
        return NULL;
    }
    return next(name);
}
