// Preloaded into a run by the runtime's tests (LD_PRELOAD): holds the
// runtime's own process once, at the moment RUNTIME_TEST_HOLD_AT names,
// until the test lets it go, so that a test can make happen in that moment
// what would otherwise come there only by chance. RUNTIME_TEST_HOLD is a
// path prefix: the hold is made once PREFIX.arm exists, says it holds by
// making PREFIX.held and ends when PREFIX.go exists (or after a minute and
// more, should the test have gone). The moments:
//   answer     the runtime has read its witness's answer, before it judges
//   handed-on  the runtime has handed a stop signal on to a process
//   grace      the program has ended within its grace and the runtime has
//              looked at what is left of its tree, before it waits on its
//              signals alone for the next end
// With RUNTIME_TEST_FILL=N it also puts N idle processes into the
// runtime's process group as soon as the runtime starts, before its
// witness: the kernel signals a group's later members first, so a send to
// the group then takes its time between the witness and the runtime. They
// take no signal but SIGKILL and are not the runtime's children (their
// parent ends at once); the test kills them by the group, and they end on
// their own after ten minutes should it not.
// With RUNTIME_TEST_BEFORE_KILL=DIR, a process that made DIR/<its pid> is
// given the moment just before the runtime kills it (SIGKILL sent by kill,
// as where there are no pidfds) to start another: it is sent SIGUSR1, and
// the kill waits until the process has made DIR/<its pid>.answered (or a
// minute and more has passed).
// Nothing of it reaches the program: the preload is taken out of the
// environment the runtime passes on. A test tool, never installed.
#define _GNU_SOURCE
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

enum moment { NONE, ANSWER, HANDED_ON, GRACE };

static pid_t loadedInto = -1;
static enum moment holdAt = NONE;
static char prefix[PATH_MAX];
static int held;
static char beforeKill[PATH_MAX];

static void fillGroup(int count) {
    pid_t parent = fork();
    if (parent != 0) {
        if (parent > 0) waitpid(parent, NULL, 0);
        return;
    }
    int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    for (int fd = 0; fd < 3; ++fd) dup2(null, fd);
    close_range(3, ~0U, 0);
    posix_spawnattr_t attr;
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_init(&attr);
    posix_spawnattr_setsigmask(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    char* const argv[] = {"sleep", "600", NULL};
    char* const env[] = {NULL};
    for (int i = 0; i < count; ++i) {
        pid_t pid;
        if (posix_spawn(&pid, "/bin/sleep", NULL, &attr, argv, env) != 0) break;
    }
    _exit(0);
}

// The runtime is the process running a file named *.AppImage; the launcher
// in front of it, which passes the preload on, is not held.
__attribute__((constructor)) static void setUp(void) {
    char exe[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    static const char suffix[] = ".AppImage";
    if (n < (ssize_t)sizeof suffix - 1) return;
    exe[n] = '\0';
    if (strcmp(exe + n - (sizeof suffix - 1), suffix) != 0) return;
    loadedInto = getpid();
    const char* p = getenv("RUNTIME_TEST_HOLD");
    const char* at = getenv("RUNTIME_TEST_HOLD_AT");
    if (p && at && strlen(p) + sizeof ".held" < sizeof prefix) {
        strcpy(prefix, p);
        holdAt = strcmp(at, "answer") == 0      ? ANSWER
                 : strcmp(at, "handed-on") == 0 ? HANDED_ON
                 : strcmp(at, "grace") == 0     ? GRACE
                                                : NONE;
    }
    const char* before = getenv("RUNTIME_TEST_BEFORE_KILL");
    if (before && strlen(before) < sizeof beforeKill - 32) strcpy(beforeKill, before);
    unsetenv("RUNTIME_TEST_BEFORE_KILL");
    const char* fill = getenv("RUNTIME_TEST_FILL");
    if (fill) fillGroup((int)strtol(fill, NULL, 10));
    unsetenv("RUNTIME_TEST_FILL");
    unsetenv("LD_PRELOAD");
    unsetenv("RUNTIME_TEST_HOLD");
    unsetenv("RUNTIME_TEST_HOLD_AT");
}

static int exists(const char* suffix) {
    char path[PATH_MAX];
    snprintf(path, sizeof path, "%s%s", prefix, suffix);
    return access(path, F_OK) == 0;
}

static void holdIfArmed(enum moment now) {
    if (held || holdAt == NONE || holdAt != now || getpid() != loadedInto || !exists(".arm"))
        return;
    held = 1;
    char path[PATH_MAX];
    snprintf(path, sizeof path, "%s.held", prefix);
    int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) close(fd);
    const struct timespec step = {0, 10 * 1000 * 1000};
    for (int i = 0; i < 12000 && !exists(".go"); ++i) nanosleep(&step, NULL);
}

ssize_t recv(int fd, void* buf, size_t len, int flags) {
    ssize_t n = syscall(SYS_recvfrom, fd, buf, len, flags, NULL, NULL);
    // The witness's answer is a 0 read without waiting; its ready byte, the
    // only other 0, is read before any hold can be armed.
    if (n == 1 && ((unsigned char*)buf)[0] == 0 && (flags & MSG_DONTWAIT)) holdIfArmed(ANSWER);
    return n;
}

// A process that asked for it answers before it is killed.
static void answerBeforeKill(pid_t pid) {
    char path[PATH_MAX];
    snprintf(path, sizeof path, "%s/%d", beforeKill, (int)pid);
    if (access(path, F_OK) != 0 || syscall(SYS_kill, pid, SIGUSR1) != 0) return;
    snprintf(path, sizeof path, "%s/%d.answered", beforeKill, (int)pid);
    const struct timespec step = {0, 10 * 1000 * 1000};
    for (int i = 0; i < 6000 && access(path, F_OK) != 0; ++i) nanosleep(&step, NULL);
}

int kill(pid_t pid, int sig) {
    if (sig == SIGKILL && pid > 0 && beforeKill[0] && getpid() == loadedInto) answerBeforeKill(pid);
    int r = (int)syscall(SYS_kill, pid, sig);
    if (pid > 0 && (sig == SIGINT || sig == SIGTERM || sig == SIGHUP)) holdIfArmed(HANDED_ON);
    return r;
}

// Only the grace's wait polls the runtime's signal descriptor alone; its
// other waits poll it beside others, or poll other descriptors.
static int isSignalfd(int fd) {
    char path[64], link[64];
    snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(path, link, sizeof link - 1);
    if (n < 0) return 0;
    link[n] = '\0';
    return strcmp(link, "anon_inode:[signalfd]") == 0;
}

int poll(struct pollfd* fds, nfds_t count, int timeout) {
    if (holdAt == GRACE && !held && count == 1 && getpid() == loadedInto && isSignalfd(fds[0].fd))
        holdIfArmed(GRACE);
    struct timespec t = {timeout / 1000, (long)(timeout % 1000) * 1000000};
    return (int)syscall(SYS_ppoll, fds, count, timeout < 0 ? NULL : &t, NULL, 0);
}
