// The first process of every run the runtime's tests start: the test spawns
// it (nothing of the test process is copied), it sets itself up as the run
// asks and becomes the program by exec, so the pid the test holds is the
// program's. stdout and stderr come already redirected; its environment is
// the program's.
//
//   runtime_test_launch [options] -- EXE ARGV0 ARGS...
//     --ignore=SIGNAL     left ignored across the exec (repeatable)
//     --own-group         a process group of its own, as a shell starts a job
//     --terminal=PATH     session leader with this controlling terminal as stdin
//     --cwd=PATH
//     --nobody            the unprivileged user
//     --keep-mount-privilege  CAP_SYS_ADMIN kept across that switch and the exec
//     --without-pidfd-open    pidfd_open fails with ENOSYS
//     --own-pid-namespace     the program in a pid namespace of its own, where
//                             the kernel allows one: a broken walk of its
//                             processes reaches none of the host's
//     --namespace-left=FILE   with that namespace: once all of it has ended,
//                             its first process writes here the namespace's
//                             name (as /proc/self/ns/pid reads) and then its
//                             mount table, which still holds what the run left
//                             mounted (mounts that go with the namespace, and
//                             that the test's own table never shows)
//
// A step it cannot take ends it with 125; a program the system refuses to
// start ends it with 126 and the reason on stderr, as a shell reports it.

#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/audit.h>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <signal.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

enum { kCannotSetUp = 125, kCannotStart = 126 };

static const uid_t kNobody = 65534;

// Keeps one capability of a process that left root, across its exec (as an
// ambient capability).
static bool keepCapability(int cap) {
    struct __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    struct __user_cap_data_struct data[2];
    memset(data, 0, sizeof data);
    const unsigned bit = 1u << (cap % 32);
    data[cap / 32].effective = data[cap / 32].permitted = data[cap / 32].inheritable = bit;
    return syscall(SYS_capset, &header, data) == 0 &&
           prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, cap, 0, 0) == 0;
}

// A seccomp filter on this process and what it starts: pidfd_open fails
// with ENOSYS, every other call goes through.
static bool refusePidfdOpen(void) {
    struct sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_pidfd_open, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog program = {(unsigned short)(sizeof code / sizeof code[0]), code};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// A shell's status for a wait status.
static int statusOf(int wstatus) {
    return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
}

// The namespace's name and the mount table this process sees, in the file
// at path: false when they cannot be written whole.
static bool writeWhatIsLeft(const char* path) {
    char name[128];
    const ssize_t n = readlink("/proc/self/ns/pid", name, sizeof name);
    const int in = open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    const int out = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    bool ok = n > 0 && n < (ssize_t)sizeof name && in >= 0 && out >= 0 &&
              dprintf(out, "%.*s\n", (int)n, name) == (int)n + 1;
    char buffer[4096];
    ssize_t got = 0;
    while (ok && (got = read(in, buffer, sizeof buffer)) > 0)
        for (ssize_t at = 0; ok && at < got;) {
            const ssize_t put = write(out, buffer + at, (size_t)(got - at));
            ok = put > 0;
            at += put;
        }
    ok = ok && got == 0;
    if (in >= 0) close(in);
    if (out >= 0 && close(out) != 0) ok = false;
    return ok;
}

// Returns in the program's process, in a pid namespace of its own with its
// own /proc, below a first process that waits until every process of the
// namespace has ended (the namespace would end with it, taking away the
// processes a test looks for) and then ends with the program's status, as
// this one does. Where no namespace can be made, it returns at once. With
// left, what the namespace held at its end is written there (see
// --namespace-left).
static void enterPidNamespace(const char* left) {
    if (unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) return;
    pid_t first = fork();
    if (first < 0) exit(kCannotSetUp);
    if (first > 0) {
        int wstatus = 0;
        while (waitpid(first, &wstatus, 0) < 0 && errno == EINTR) {
        }
        exit(statusOf(wstatus));
    }
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (mount(NULL, "/", NULL, MS_REC | MS_PRIVATE, NULL) != 0 ||
        mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, NULL) != 0)
        exit(kCannotSetUp);
    pid_t program = fork();
    if (program < 0) exit(kCannotSetUp);
    if (program == 0) return;
    int status = kCannotSetUp;
    for (;;) {
        int wstatus = 0;
        pid_t ended = wait(&wstatus);
        if (ended < 0 && errno == EINTR) continue;
        if (ended < 0) break;
        if (ended == program) status = statusOf(wstatus);
    }
    if (left && !writeWhatIsLeft(left)) exit(kCannotSetUp);
    exit(status);
}

// The value of "--name=value" in arg, or NULL.
static const char* valueOf(const char* arg, const char* name) {
    const size_t n = strlen(name);
    return strncmp(arg, name, n) == 0 && arg[n] == '=' ? arg + n + 1 : NULL;
}

int main(int argc, char** argv) {
    // Every signal number fits: NSIG is below 128.
    int ignored[128];
    int ignoredCount = 0;
    bool ownGroup = false, nobody = false, keepMountPrivilege = false, withoutPidfdOpen = false,
         ownPidNamespace = false;
    const char* terminal = NULL;
    const char* cwd = NULL;
    const char* left = NULL;
    int i = 1;
    for (; i < argc && strcmp(argv[i], "--") != 0; ++i) {
        const char* v;
        if ((v = valueOf(argv[i], "--ignore"))) {
            char* end;
            long s = strtol(v, &end, 10);
            if (*v == '\0' || *end != '\0' || s < 1 || s >= NSIG || ignoredCount == 128)
                return kCannotSetUp;
            ignored[ignoredCount++] = (int)s;
        } else if ((v = valueOf(argv[i], "--terminal"))) {
            terminal = v;
        } else if ((v = valueOf(argv[i], "--namespace-left"))) {
            left = v;
        } else if ((v = valueOf(argv[i], "--cwd"))) {
            cwd = v;
        } else if (strcmp(argv[i], "--own-group") == 0) {
            ownGroup = true;
        } else if (strcmp(argv[i], "--nobody") == 0) {
            nobody = true;
        } else if (strcmp(argv[i], "--keep-mount-privilege") == 0) {
            keepMountPrivilege = true;
        } else if (strcmp(argv[i], "--without-pidfd-open") == 0) {
            withoutPidfdOpen = true;
        } else if (strcmp(argv[i], "--own-pid-namespace") == 0) {
            ownPidNamespace = true;
        } else {
            fprintf(stderr, "runtime_test_launch: unknown option %s\n", argv[i]);
            return kCannotSetUp;
        }
    }
    if (i + 1 >= argc) {
        fprintf(stderr, "runtime_test_launch: no program after --\n");
        return kCannotSetUp;
    }
    const char* exe = argv[i + 1];
    char** programArgv = argv + i + 2;

    // A test that fails half-way takes its runtime with it. The test process
    // spawned this one: it is the parent meant.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Nothing of the test's own: what the program holds came from the
    // runtime.
    syscall(SYS_close_range, 3u, ~0u, 0u);
    for (int s = 1; s < NSIG; ++s) signal(s, SIG_DFL);
    for (int k = 0; k < ignoredCount; ++k) signal(ignored[k], SIG_IGN);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, NULL);
    if (terminal) {
        int t = -1;
        if (setsid() < 0 || (t = open(terminal, O_RDWR)) < 0 || ioctl(t, TIOCSCTTY, 0) != 0 ||
            dup2(t, STDIN_FILENO) < 0)
            return kCannotSetUp;
        close(t);
    }
    if (nobody && keepMountPrivilege) prctl(PR_SET_KEEPCAPS, 1);
    if (ownPidNamespace) enterPidNamespace(left);
    // The group made in the program's own namespace, where it can lead it:
    // one led from outside shows there as no group at all.
    if (ownGroup) setpgid(0, 0);
    if (cwd && chdir(cwd) != 0) return kCannotSetUp;
    if (nobody && (setgroups(0, NULL) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0))
        return kCannotSetUp;
    if (nobody && keepMountPrivilege && !keepCapability(CAP_SYS_ADMIN)) return kCannotSetUp;
    if (withoutPidfdOpen && !refusePidfdOpen()) return kCannotSetUp;
    execve(exe, programArgv, environ);
    // As a shell reports a program the system refuses to start.
    dprintf(STDERR_FILENO, "cannot start %s: %s\n", exe, strerror(errno));
    return kCannotStart;
}
