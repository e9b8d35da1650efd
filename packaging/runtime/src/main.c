/* The AppImage runtime: the ELF program at the start of an AppImage. It finds
   the squashfs image appended to its own file, mounts it through FUSE (or
   extracts it where FUSE cannot be used) and runs the AppRun inside with the
   caller's arguments, passing its exit status back. */
#define _GNU_SOURCE
#include "digest.h"
#include "image.h"
#include "keeper.h"
#include "squash.h"
#include "tree.h"

#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <libgen.h>
#include <limits.h>
#include <linux/capability.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

enum { EXIT_USAGE = 2 };

static const char option_prefix[] = "--appimage-";

/* The file as the kernel mapped it: still the started file when an update
   has since renamed another over its name. */
static const char self_exe[] = "/proc/self/exe";

static const char* program_name = "appimage";

static void say(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    fprintf(stderr, "%s: ", program_name);
    vfprintf(stderr, format, ap);
    fputc('\n', stderr);
    va_end(ap);
}

struct runtime {
    int fd;
    char path[PATH_MAX]; /* APPIMAGE: the canonical path of the file */
    uint64_t offset;
    const char* argv0;
    sigset_t child_mask;   /* the mask the runtime started with, its children's */
    sigset_t stop_signals; /* those of the stop signals it waits for */
    int signal_fd;
};

static int open_self(struct runtime* rt) {
    char why[WHY_MAX];
    rt->fd = open(self_exe, O_RDONLY | O_CLOEXEC);
    ssize_t n = readlink(self_exe, rt->path, sizeof rt->path - 1);
    if (rt->fd < 0 || n < 0) {
        say("cannot read its own file %s: %s", self_exe, strerror(errno));
        return -1;
    }
    rt->path[n] = '\0';
    if (image_offset(rt->fd, &rt->offset, why, sizeof why) != 0) {
        say("%s", why);
        return -1;
    }
    return 0;
}

/* The digest first: a damaged image is named so, whatever part of it is hit. */
static int check_image(const struct runtime* rt, enum digest_extent extent) {
    char why[WHY_MAX];
    if (digest_check(rt->fd, rt->offset, extent, why, sizeof why) != 0 ||
        image_check(rt->fd, rt->offset, why, sizeof why) != 0) {
        say("%s", why);
        return -1;
    }
    return 0;
}

static const char* temporary_folder(void) {
    const char* tmp = getenv("TMPDIR");
    return tmp && tmp[0] ? tmp : "/tmp";
}

static int executable_in_path(const char* name) {
    const char* path = getenv("PATH");
    if (!path) return 0;
    char candidate[PATH_MAX];
    for (const char* p = path;; ++p) {
        const char* end = strchrnul(p, ':');
        int len = (int)(end - p);
        if (len > 0 &&
            snprintf(candidate, sizeof candidate, "%.*s/%s", len, p, name) <
                (int)sizeof candidate &&
            access(candidate, X_OK) == 0)
            return 1;
        if (!*end) return 0;
        p = end;
    }
}

/* Whether this process may unmount by itself (root, or a user holding the
   privilege, as in some containers). */
static int may_unmount(void) {
    if (geteuid() == 0) return 1;
    struct __user_cap_header_struct header = {.version = _LINUX_CAPABILITY_VERSION_3};
    struct __user_cap_data_struct data[2] = {{0}};
    return syscall(SYS_capget, &header, data) == 0 &&
           (data[CAP_SYS_ADMIN / 32].effective & (1u << (CAP_SYS_ADMIN % 32))) != 0;
}

/* Why a FUSE mount cannot even be tried, or NULL. A user's mount goes through
   fusermount3, which the FUSE library looks for in /usr/bin first. Its
   unmount, and the one of its auto_unmount watcher, reads /etc/mtab, which
   containers and chroots may lack: a user's mount would then stay behind. */
static const char* fuse_unusable(void) {
    struct stat st;
    if (stat("/dev/fuse", &st) != 0 || !S_ISCHR(st.st_mode)) return "there is no /dev/fuse";
    if (geteuid() != 0 && access("/usr/bin/fusermount3", X_OK) != 0 &&
        !executable_in_path("fusermount3"))
        return "fusermount3, which a user's mount needs, is not installed";
    if (stat("/etc/mtab", &st) != 0 && !may_unmount())
        return "there is no /etc/mtab, without which fusermount3 cannot unmount a user's mount "
               "again";
    return NULL;
}

/* Blocks the signals the runtime waits for and reads them from a descriptor.
   Signals the caller had ignored (nohup, a background job) stay ignored, and
   the program inherits that. SIGCHLD goes back to its default: an inherited
   SIG_IGN would have the kernel reap the program before its status is read. */
static int watch_signals(struct runtime* rt) {
    static const int stop_signals[] = {SIGINT, SIGTERM, SIGHUP};
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGCHLD);
    signal(SIGCHLD, SIG_DFL);
    for (size_t i = 0; i < sizeof stop_signals / sizeof stop_signals[0]; ++i) {
        struct sigaction old;
        if (sigaction(stop_signals[i], NULL, &old) == 0 && old.sa_handler != SIG_IGN)
            sigaddset(&set, stop_signals[i]);
    }
    rt->stop_signals = set;
    sigdelset(&rt->stop_signals, SIGCHLD);
    sigprocmask(SIG_BLOCK, &set, &rt->child_mask);
    rt->signal_fd = signalfd(-1, &set, SFD_CLOEXEC);
    if (rt->signal_fd < 0) {
        say("cannot watch for signals: %s", strerror(errno));
        return -1;
    }
    return 0;
}

static int exit_status(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    /* As a shell reports a program a signal ended. */
    return 128 + WTERMSIG(status);
}

static pid_t start_program(const struct runtime* rt, const char* dir, char** args, int nargs) {
    char app_run[PATH_MAX + sizeof "/AppRun"];
    snprintf(app_run, sizeof app_run, "%s/AppRun", dir);
    char** argv = calloc((size_t)nargs + 2, sizeof *argv);
    if (!argv) {
        say("out of memory");
        return -1;
    }
    argv[0] = app_run;
    memcpy(argv + 1, args, (size_t)nargs * sizeof *argv);
    /* What the program starts stays under the runtime even when its own
       parent ends first (a script's "command &"), so that a damaged image
       can end it too; the runtime reaps those orphans. */
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) {
        /* The program's tree goes with the runtime: should the runtime be
           killed, the program is told to end rather than run on without
           its files. */
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent) _exit(128 + SIGTERM);
        sigprocmask(SIG_SETMASK, &rt->child_mask, NULL);
        execv(app_run, argv);
        int err = errno;
        say("cannot run %s: %s", app_run, strerror(err));
        _exit(err == ENOENT ? 127 : 126);
    }
    free(argv);
    if (pid < 0) say("cannot start a process: %s", strerror(errno));
    return pid;
}

/* A process of the runtime's process group that takes no signal itself. A
   stop signal that reached it as well was sent to the whole group (the
   terminal's Ctrl-C, kill of the group), which the program belongs to, so
   it has reached the program directly; one sent to the runtime alone is
   handed on. The witness tells each stop signal it gets, at once and when
   asked; the runtime pairs them with its own. */
struct witness {
    pid_t pid;
    int fd;                  /* the runtime's end: a 0 asks, a signal number tells, a 0 answers */
    unsigned char got[NSIG]; /* told and not yet paired with the runtime's own */
    int unanswered;          /* asked, it did not answer in time */
};

/* How long the witness may take to answer before it is taken for stopped
   or hung and killed: a stop signal must end the program and the runtime
   whatever state the witness is in. */
static const int witness_answer_ms = 2000;

/* Tells the runtime every stop signal that has arrived. A signal to the
   group reaches its processes one by one, the witness before the runtime,
   and the sender may be held up between them (a busy host's virtual CPU):
   told too soon, the runtime would not have its own yet and take the
   witness's for one sent to it alone. No manual page offers a wait for a
   send to a group; this one rests on how Linux (every version since 2.6)
   locks its process list, which no interface promises: a send to a group
   (kill with a negative pid, the terminal's signals through kill_pgrp)
   walks the group's processes with tasklist_lock held for reading
   (kill_something_info and __kill_pgrp_info in kernel/signal.c), and
   setpgid, given a pid and group that pass its first checks, takes that
   lock for writing before it looks any process up (kernel/sys.c), so it
   returns only after every walk under way has ended. This one changes
   nothing: the witness's own group again. The runtime's tests hold it with
   a group that takes its time between the witness and the runtime
   (SignalGuards.GroupSignalSlowToReachTheRuntimeIsTheGroups), which fails
   without this wait. */
static int tell_signals(int signals, int sock) {
    struct signalfd_siginfo si;
    unsigned char told[NSIG];
    size_t count = 0;
    while (count < sizeof told && read(signals, &si, sizeof si) == sizeof si)
        told[count++] = (unsigned char)si.ssi_signo;
    if (count == 0) return 0;
    setpgid(0, getpgrp());
    return send(sock, told, count, MSG_NOSIGNAL) == (ssize_t)count ? 0 : -1;
}

static void witness_main(const struct runtime* rt, int sock) {
    /* The socket alone: it is the witness's one tie to the runtime. */
    if (sock != STDERR_FILENO + 1) {
        dup2(sock, STDERR_FILENO + 1);
        sock = STDERR_FILENO + 1;
    }
    close_range(STDERR_FILENO + 2, ~0U, 0);
    /* The stop signals stay blocked, as the runtime has them, and are read. */
    int signals = signalfd(-1, &rt->stop_signals, SFD_NONBLOCK | SFD_CLOEXEC);
    unsigned char ready = 0;
    if (signals < 0 || send(sock, &ready, 1, MSG_NOSIGNAL) != 1) _exit(1);
    struct pollfd fds[2] = {{.fd = sock, .events = POLLIN}, {.fd = signals, .events = POLLIN}};
    for (;;) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[1].revents && tell_signals(signals, sock) != 0) break;
        if (!fds[0].revents) continue;
        unsigned char asked;
        ssize_t n = read(sock, &asked, 1);
        if (n < 0 && errno == EINTR) continue;
        /* The runtime's end closed is the witness's end of work. */
        if (n != 1) break;
        unsigned char answer = 0;
        if (tell_signals(signals, sock) != 0 || send(sock, &answer, 1, MSG_NOSIGNAL) != 1) break;
    }
    _exit(0);
}

static void start_witness(const struct runtime* rt, struct witness* w) {
    int sv[2];
    memset(w, 0, sizeof *w);
    w->pid = -1;
    w->fd = -1;
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return;
    pid_t parent = getpid();
    w->pid = fork();
    if (w->pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(0);
        close(sv[0]);
        witness_main(rt, sv[1]);
    }
    close(sv[1]);
    unsigned char ready = 1;
    if (w->pid > 0)
        while (recv(sv[0], &ready, 1, 0) < 0 && errno == EINTR) {
        }
    if (ready != 0) {
        /* Without a witness, as without a process for it. */
        close(sv[0]);
        if (w->pid > 0)
            while (waitpid(w->pid, NULL, 0) < 0 && errno == EINTR) {
            }
        w->pid = -1;
        return;
    }
    w->fd = sv[0];
}

/* The witness holds nothing that needs letting go, and a stopped one would
   never see its socket close: it is killed, which works in any state. */
static void stop_witness(struct witness* w) {
    if (w->pid < 0) return;
    close(w->fd);
    kill(w->pid, SIGKILL);
    while (waitpid(w->pid, NULL, 0) < 0 && errno == EINTR) {
    }
    w->pid = -1;
}

static long long now_ms(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

/* Reads what the witness tells; with until_answer, up to its answer, for
   witness_answer_ms at most (then w->unanswered). -1 once it has gone or
   did not answer. */
static int hear_witness(struct witness* w, int until_answer) {
    const long long give_up = now_ms() + witness_answer_ms;
    for (;;) {
        if (until_answer) {
            long long left = give_up - now_ms();
            struct pollfd p = {.fd = w->fd, .events = POLLIN};
            int r = left > 0 ? poll(&p, 1, (int)left) : 0;
            if (r < 0 && errno == EINTR) continue;
            if (r == 0) {
                w->unanswered = 1;
                return -1;
            }
        }
        unsigned char b;
        ssize_t n = recv(w->fd, &b, 1, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (until_answer) continue;
            return 0;
        }
        if (n != 1) return -1;
        if (b == 0) return 0;
        if (b < NSIG && w->got[b] < UCHAR_MAX) ++w->got[b];
    }
}

static const char witness_name[] = "the process telling the runtime's stop signals apart";

/* The witness ended, did not answer in time (stopped, say), or got a stop
   signal nobody else got: it can no longer tell the signals apart, which is
   said, and it is taken away. The runtime then hands on every stop signal
   it gets itself. */
static void lose_witness(struct witness* w, int signalled, const char* then) {
    char how[128];
    if (w->unanswered)
        snprintf(how, sizeof how, "did not answer within %d s and is killed",
                 witness_answer_ms / 1000);
    else if (signalled)
        snprintf(how, sizeof how, "got signal %d (%s) on its own", signalled, strsignal(signalled));
    if (w->unanswered || signalled) kill(w->pid, SIGKILL);
    close(w->fd);
    int status = 0;
    while (waitpid(w->pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!w->unanswered && !signalled) describe_end(status, how, sizeof how);
    say("%s (pid %d) %s; %s", witness_name, (int)w->pid, how, then);
    w->pid = -1;
}

/* A stop signal the witness told of that the runtime has neither paired
   with one of its own nor has waiting (the witness tells of a group's
   signal only once the runtime has it too): it went to the witness alone.
   0 if none. */
static int witness_alone(struct witness* w) {
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    for (int s = 1; s < NSIG; ++s)
        if (w->got[s] > 0 && !sigismember(&pending, s)) return s;
    return 0;
}

/* Whether signal s waits for the process pid, for the whole process or for
   one of its threads, as /proc/<pid>/status shows it. A witness that does
   not answer keeps the stop signals it got pending, blocked as they are
   until it reads them. 0 where the file cannot be read. */
static int pending_at(pid_t pid, int s) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/status", (int)pid);
    FILE* f = fopen(path, "re");
    if (!f) return 0;
    char line[256];
    int found = 0;
    while (!found && fgets(line, sizeof line, f)) {
        if (strncmp(line, "ShdPnd:", 7) != 0 && strncmp(line, "SigPnd:", 7) != 0) continue;
        unsigned long long mask = strtoull(line + 7, NULL, 16);
        found = (mask >> (s - 1) & 1) != 0;
    }
    fclose(f);
    return found;
}

/* Whether the stop signal s just read went to the whole group. The witness
   joined the group after the runtime, and the kernel signals a group's
   later members first: a group's signal the runtime has is queued for the
   witness too, so asked now, the witness tells of it before it answers.
   Signals of one number coalesce while pending, in the runtime and in the
   witness alike, so the tellings are not counted one for one: any telling
   of s since the last read makes this read the group's. The rest were
   coalesced into this read, unless another s already waits for the
   runtime and the witness told more than one: one telling is kept for
   that one, whose own telling came with these and will not come again.
   A single telling is this read's: the s waiting may be one sent to the
   runtime alone while it waited for the answer, which a kept telling
   would merge into this one and never hand on. What that leaves: two of
   the group's signals the witness read as one while the runtime read them
   apart, the second of which is handed on as well. A witness that does
   not answer in time (stopped, hung) is lost, and said so; it still holds
   what it got, unread: a signal waiting for it too went to the group and
   has reached the program, which a second one would cut short. Any other
   is handed on. */
static int sent_to_the_group(struct witness* w, const struct signalfd_siginfo* si) {
    /* Without a witness only the kernel's own (the terminal's) are known to
       have gone to the whole group. */
    if (w->pid < 0) return si->ssi_code > 0;
    int s = (int)si->ssi_signo;
    if (s <= 0 || s >= NSIG) return 0;
    unsigned char ask = 0;
    if (send(w->fd, &ask, 1, MSG_NOSIGNAL | MSG_DONTWAIT) != 1) {
        if (errno != EAGAIN && errno != EWOULDBLOCK) return 0;
        w->unanswered = 1;
        return pending_at(w->pid, s);
    }
    if (hear_witness(w, 1) != 0) return w->unanswered && pending_at(w->pid, s);
    if (w->got[s] == 0) return 0;
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    w->got[s] = w->got[s] > 1 && sigismember(&pending, s) ? 1 : 0;
    return 1;
}

/* The program runs from the image and may hold the user's work: told to end
   for a damaged image, it gets this long before it is killed. */
static const int end_grace_ms = 10000;

/* The program ended within its grace, what it started may not have: that
   still runs from the damaged image, and gets the same grace. Until it has
   all ended; from kill_at on, what is left is killed at every look (an
   orphan adopted since the last look among it). */
static void wait_out_grace(const struct runtime* rt, pid_t witness, pid_t keeper,
                           long long kill_at) {
    for (;;) {
        reap_adopted(-1, witness, keeper);
        long long left = kill_at - now_ms();
        if (signal_program_tree(-1, witness, keeper, left > 0 ? 0 : SIGKILL) <= 0) return;
        /* A child's end wakes it; what is left is looked at again. */
        struct pollfd p = {.fd = rt->signal_fd, .events = POLLIN};
        int ready = poll(&p, 1, left > 0 ? (int)left : -1);
        struct signalfd_siginfo si;
        if (ready > 0 && read(rt->signal_fd, &si, sizeof si) < 0 && errno != EINTR &&
            errno != EAGAIN)
            return;
        if (ready < 0 && errno != EINTR) return;
    }
}

/* The program's end once it has been asked for: by a stop signal, handed
   on or straight from the group, or by the runtime's own SIGTERM when a
   helper is lost. One request is enough, since a second cuts short the
   close the first began (the app ends at once on a second signal). A
   stopped program acts on no request until it is continued, so each comes
   with a SIGCONT, as service managers send it. A SIGTERM gives the program
   end_grace_ms before it is killed with what it started; SIGINT and SIGHUP
   it may take otherwise (a prompt's Ctrl-C, a reload). A stopped server
   of the mount holds every reader of it, whatever its signals, and the
   program's close reads the mount: the server is the runtime's own, so it
   is continued with each request as well. One still stopped
   KEEPER_LET_GO_MS after a request (a tracer's stop, which SIGCONT does
   not end) is killed then, as after the program's end, and the program
   carries on without its files. */
struct ending {
    int asked;
    long long kill_at;   /* when a program deaf to SIGTERM is killed, or -1 */
    long long keeper_at; /* when a stopped server is looked for, or -1 */
    int keeper_killed;   /* found stopped and killed */
};

static void note_request(struct ending* e, const struct keeper* k, int signo) {
    e->asked = 1;
    if (signo == SIGTERM && e->kill_at < 0) e->kill_at = now_ms() + end_grace_ms;
    if (k->pid > 0 && k->kind == KEEPER_MOUNT && e->keeper_at < 0)
        e->keeper_at = now_ms() + KEEPER_LET_GO_MS;
}

/* After a request to end: the program, and the server its close reads. */
static void continue_program(const struct keeper* k, pid_t pid) {
    kill(pid, SIGCONT);
    keeper_continue(k);
}

/* A stop signal the runtime got: handed on unless it went to the group. */
static void pass_on(struct ending* e, const struct keeper* k, struct witness* w, pid_t pid,
                    const struct signalfd_siginfo* si) {
    if (!sent_to_the_group(w, si)) kill(pid, (int)si->ssi_signo);
    continue_program(k, pid);
    note_request(e, k, (int)si->ssi_signo);
}

/* The runtime's own request, for a helper that is lost; what the line
   about it ends with. */
static const char* ask_to_end(struct ending* e, const struct keeper* k, pid_t pid) {
    const int asked = e->asked;
    if (!asked) {
        kill(pid, SIGTERM);
        continue_program(k, pid);
    }
    note_request(e, k, SIGTERM);
    return asked ? "the program was asked to end already" : "the program is told to end";
}

/* The milliseconds until the nearest of these times (-1 for none), for
   poll: -1 when none is set. */
static int poll_timeout(const long long* at, size_t count) {
    long long nearest = -1;
    for (size_t i = 0; i < count; ++i)
        if (at[i] >= 0 && (nearest < 0 || at[i] < nearest)) nearest = at[i];
    if (nearest < 0) return -1;
    long long left = nearest - now_ms();
    return left > 0 ? (int)(left < INT_MAX ? left : INT_MAX) : 0;
}

/* Whether the time at has come (and is then cleared). */
static int due(long long* at) {
    if (*at < 0 || *at > now_ms()) return 0;
    *at = -1;
    return 1;
}

/* A program a signal ended is named in one line, as a shell names it, since
   the status the runtime passes back leaves the shell nothing to name.
   Not where the signal is what it was asked to end by (a stop signal, or
   the kill after its grace, which has a line of its own), and not for
   SIGINT and SIGPIPE, which shells leave unsaid too. */
static void say_how_it_ended(pid_t pid, int status, int asked) {
    if (!WIFSIGNALED(status)) return;
    const int s = WTERMSIG(status);
    if (s == SIGINT || s == SIGPIPE) return;
    if (asked && (s == SIGTERM || s == SIGHUP || s == SIGKILL)) return;
    char how[128];
    describe_end(status, how, sizeof how);
    say("the program (pid %d) %s", (int)pid, how);
}

/* Waits for the program, handing on the stop signals that did not reach it
   directly. Should the keeper end first, the program's files are gone with
   it: said, what the keeper left taken away, and the program told to end.
   So too when the witness ends or does not answer in time. Every request
   to end is bounded (see struct ending). */
/* With a digest watch, a damaged image ends the program and what it
   started; a mount that dies is first checked against the image's digest:
   a server ended by a damaged image is named as that, in one line, and the
   watch is then done with (*digest set to NULL). */
static int wait_for_program(const struct runtime* rt, struct keeper* k, struct witness* w,
                            pid_t pid, struct digest_watch** digest, int* damaged) {
    enum { SIGNALS, KEEPER, WITNESS, DIGEST };
    struct pollfd fds[4] = {
        [SIGNALS] = {.fd = rt->signal_fd, .events = POLLIN},
        [KEEPER] = {.fd = k->report_fd, .events = POLLIN},
        [WITNESS] = {.fd = w->pid > 0 ? w->fd : -1, .events = POLLIN},
        [DIGEST] = {.fd = digest ? digest_watch_fd(*digest) : -1, .events = POLLIN},
    };
    int lost = 0;
    long long kill_at = -1;
    int damage_asked = 0; /* told to end for a damaged image */
    struct ending e = {.kill_at = -1, .keeper_at = -1};
    int status = EXIT_FAILURE;
    for (;;) {
        int timeout = -1;
        if (kill_at >= 0) {
            long long left = kill_at - now_ms();
            timeout = left > 0 ? (int)left : 0;
        }
        const long long ending_at[] = {e.kill_at, e.keeper_at};
        int ending_timeout = poll_timeout(ending_at, 2);
        if (ending_timeout >= 0 && (timeout < 0 || ending_timeout < timeout))
            timeout = ending_timeout;
        int ready = poll(fds, 4, timeout);
        if (ready < 0) {
            if (errno == EINTR) continue;
            say("cannot wait for the program: %s", strerror(errno));
            break;
        }
        if (ready == 0 && kill_at >= 0 && kill_at <= now_ms()) {
            signal_program_tree(pid, w->pid, k->pid, SIGKILL);
            kill_at = -1;
        }
        siginfo_t ended = {0};
        if (due(&e.kill_at) &&
            !(waitid(P_PID, (id_t)pid, &ended, WEXITED | WNOHANG | WNOWAIT) == 0 &&
              ended.si_pid == pid)) {
            say("the program (pid %d) did not end within %d s of SIGTERM and is killed, with "
                "what it started",
                (int)pid, end_grace_ms / 1000);
            signal_program_tree(pid, w->pid, k->pid, SIGKILL);
        }
        if (due(&e.keeper_at) && keeper_is_stopped(k)) {
            kill(k->pid, SIGKILL);
            e.keeper_killed = 1;
        }
        if (fds[DIGEST].revents) {
            fds[DIGEST].fd = -1;
            if (digest_watch_failed(*digest)) {
                if (end_program_tree(pid, w->pid, k->pid) < 0)
                    say("cannot read the processes in /proc (%s): of what the program started "
                        "none is told to end for the damaged image",
                        strerror(errno));
                kill_at = now_ms() + end_grace_ms;
            }
        }
        if (kill_at >= 0) damage_asked = 1;
        if (fds[KEEPER].revents) {
            const pid_t keeper = k->pid;
            char why[WHY_MAX], unmount_why[WHY_MAX];
            keeper_lost(k, why, sizeof why, unmount_why, sizeof unmount_why);
            if (e.keeper_killed)
                snprintf(why, sizeof why,
                         "the process serving the mounted image (pid %d) was still stopped %d s "
                         "after the program was asked to end and is killed",
                         (int)keeper, KEEPER_LET_GO_MS / 1000);
            const char* then = ask_to_end(&e, k, pid);
            char digest_why[WHY_MAX];
            if (digest && *digest &&
                digest_watch_end(*digest, digest_why, sizeof digest_why) != 0) {
                say("%s", digest_why);
                *damaged = 1;
            } else {
                say("%s; %s", why, then);
            }
            if (digest) *digest = NULL;
            fds[DIGEST].fd = -1;
            if (unmount_why[0]) say("%s", unmount_why);
            lost = 1;
            fds[KEEPER].fd = -1;
        }
        if (fds[SIGNALS].revents) {
            struct signalfd_siginfo si;
            ssize_t n = read(rt->signal_fd, &si, sizeof si);
            if (n < 0 && errno != EINTR && errno != EAGAIN) {
                say("cannot read signals: %s", strerror(errno));
                break;
            }
            int wstatus;
            if (n == sizeof si && si.ssi_signo != SIGCHLD) {
                pass_on(&e, k, w, pid, &si);
            } else if (n == sizeof si && waitpid(pid, &wstatus, WNOHANG) == pid) {
                status = exit_status(wstatus);
                say_how_it_ended(pid, wstatus, e.asked || damage_asked);
                break;
            } else if (n == sizeof si) {
                reap_adopted(pid, w->pid, k->pid);
            }
        }
        /* What the witness told, also while it was asked about a signal:
           its end, its silence, or a signal that reached it alone. */
        if (w->pid > 0 && (fds[WITNESS].revents || fds[SIGNALS].revents)) {
            int gone = w->unanswered || (fds[WITNESS].revents && hear_witness(w, 0) != 0);
            int alone = gone ? 0 : witness_alone(w);
            if (gone || alone) {
                lose_witness(w, alone, ask_to_end(&e, k, pid));
                lost = 1;
                fds[WITNESS].fd = -1;
            }
        }
    }
    if (kill_at >= 0) wait_out_grace(rt, w->pid, k->pid, kill_at);
    /* A program that ended well without its files still did not run whole. */
    return lost && status == 0 ? EXIT_FAILURE : status;
}

static void set_environment(const struct runtime* rt, const char* dir) {
    setenv("APPIMAGE", rt->path, 1);
    setenv("APPDIR", dir, 1);
    setenv("ARGV0", rt->argv0, 1);
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd)) setenv("OWD", cwd, 1);
}

static enum keeper_start_result start_keeper(struct runtime* rt, struct keeper* k,
                                             enum keeper_kind kind, const char* tmp, char* why,
                                             size_t why_size, int* status) {
    struct keeper_env env = {
        .program_name = program_name,
        .image = self_exe,
        .offset = rt->offset,
        .signal_fd = rt->signal_fd,
        .child_mask = &rt->child_mask,
    };
    int signo = 0;
    enum keeper_start_result r = keeper_start(k, kind, tmp, &env, &signo, why, why_size);
    *status = r == KEEPER_INTERRUPTED ? 128 + signo : EXIT_FAILURE;
    return r;
}

/* Runs AppRun from the mounted image or, where mounting fails or
   extraction is asked for, from a copy extracted into the temporary
   folder. */
static int run(struct runtime* rt, int extract, char** args, int nargs) {
    if (check_image(rt, DIGEST_TABLES) != 0 || watch_signals(rt) != 0) return EXIT_FAILURE;
    const char* tmp = temporary_folder();
    char why[WHY_MAX];
    struct keeper k;
    int status = EXIT_FAILURE;
    if (!extract) {
        const char* unusable = fuse_unusable();
        if (unusable) {
            say("FUSE cannot be used (%s), so the image is extracted into %s instead", unusable,
                tmp);
            extract = 1;
        } else {
            enum keeper_start_result r =
                start_keeper(rt, &k, KEEPER_MOUNT, tmp, why, sizeof why, &status);
            if (r == KEEPER_INTERRUPTED) return status;
            /* Without a folder or a process there is no extracting either. */
            if (r == KEEPER_NOT_STARTED) {
                say("%s", why);
                return status;
            }
            if (r == KEEPER_FAILED) {
                say("cannot mount the image with FUSE (%s), so it is extracted into %s instead",
                    why, tmp);
                extract = 1;
            }
        }
    }
    if (extract) {
        /* A mount of its own is not affected, but a copy in a noexec folder
           could not be run: said before any time goes into extracting it. */
        struct statvfs vfs;
        if (statvfs(tmp, &vfs) == 0 && (vfs.f_flag & ST_NOEXEC)) {
            say("the temporary folder %s is mounted noexec, so the program cannot run from it; "
                "set TMPDIR to a folder that allows programs",
                tmp);
            return EXIT_FAILURE;
        }
        if (check_image(rt, DIGEST_WHOLE) != 0) return EXIT_FAILURE;
        enum keeper_start_result r =
            start_keeper(rt, &k, KEEPER_EXTRACT, tmp, why, sizeof why, &status);
        if (r != KEEPER_READY) {
            if (r != KEEPER_INTERRUPTED) say("%s", why);
            return status;
        }
    }
    set_environment(rt, k.dir);
    /* Mounted, the rest of the image is checked while the program starts.
       Where no watch can be set up, nothing would check it: all of it is
       checked now, before the program reads any of it. */
    struct digest_watch* digest = extract ? NULL : digest_watch_start(rt->fd, rt->offset);
    if (!extract && !digest) {
        say("cannot check the image while the program runs (%s), so all of it is checked before "
            "it starts",
            strerror(errno));
        if (check_image(rt, DIGEST_WHOLE) != 0) {
            keeper_stop(&k);
            return EXIT_FAILURE;
        }
    }
    /* The witness first: a signal to the group can come as soon as the
       program is there. */
    struct witness w;
    start_witness(rt, &w);
    pid_t pid = start_program(rt, k.dir, args, nargs);
    int damaged = 0;
    if (pid > 0) status = wait_for_program(rt, &k, &w, pid, digest ? &digest : NULL, &damaged);
    stop_witness(&w);
    /* A server that had to be killed is a run that did not end cleanly. */
    int let_go = keeper_stop(&k);
    if (digest && digest_watch_end(digest, why, sizeof why) != 0) {
        say("%s", why);
        damaged = 1;
    }
    return damaged || (status == 0 && let_go != 0) ? EXIT_FAILURE : status;
}

static int mount_and_wait(struct runtime* rt) {
    if (check_image(rt, DIGEST_WHOLE) != 0 || watch_signals(rt) != 0) return EXIT_FAILURE;
    const char* unusable = fuse_unusable();
    if (unusable) {
        say("FUSE cannot be used: %s", unusable);
        return EXIT_FAILURE;
    }
    char why[WHY_MAX];
    struct keeper k;
    int status = EXIT_FAILURE;
    enum keeper_start_result r =
        start_keeper(rt, &k, KEEPER_MOUNT, temporary_folder(), why, sizeof why, &status);
    if (r != KEEPER_READY) {
        if (r == KEEPER_NOT_STARTED)
            say("%s", why);
        else if (r == KEEPER_FAILED)
            say("cannot mount the image with FUSE: %s", why);
        return status;
    }
    printf("%s\n", k.dir);
    fflush(stdout);
    /* Until a stop signal, from anyone, or until the keeper goes (the mount
       was unmounted from outside). */
    struct pollfd fds[2] = {{.fd = rt->signal_fd, .events = POLLIN},
                            {.fd = k.report_fd, .events = POLLIN}};
    for (;;) {
        if (poll(fds, 2, -1) < 0 && errno != EINTR) break;
        if (fds[1].revents) {
            char why[WHY_MAX], unmount_why[WHY_MAX];
            int ended = keeper_lost(&k, why, sizeof why, unmount_why, sizeof unmount_why);
            /* Unmounted by its user: the way this option ends as well. */
            int unmounted = WIFEXITED(ended) && WEXITSTATUS(ended) == 0;
            if (!unmounted) say("%s", why);
            if (unmount_why[0]) say("%s", unmount_why);
            return unmounted ? EXIT_SUCCESS : EXIT_FAILURE;
        }
        struct signalfd_siginfo si;
        if (fds[0].revents && read(rt->signal_fd, &si, sizeof si) == sizeof si &&
            si.ssi_signo != SIGCHLD)
            break;
    }
    return keeper_stop(&k) == 0 ? EXIT_SUCCESS : EXIT_FAILURE;
}

static int extract_here(struct runtime* rt, const char* pattern) {
    static const char dest[] = "squashfs-root";
    if (check_image(rt, DIGEST_WHOLE) != 0) return EXIT_FAILURE;
    /* A folder this run made goes again when nothing comes of it; one that
       was there keeps what it had (what was written into it is taken out
       again by a failed extraction itself). */
    int made = mkdir(dest, 0755) == 0;
    if (!made && errno != EEXIST) {
        say("cannot make ./%s: %s", dest, strerror(errno));
        return EXIT_FAILURE;
    }
    char why[WHY_MAX];
    size_t written = 0;
    int fd = open(dest, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        say("cannot open ./%s: %s", dest, strerror(errno));
    } else {
        int r = squash_extract(self_exe, rt->offset, fd, pattern, &written, why, sizeof why);
        close(fd);
        if (r != 0)
            say("%s", why);
        else if (pattern && written == 0)
            say("nothing in the image matches %s", pattern);
        else
            return EXIT_SUCCESS;
    }
    if (made) remove_tree(dest);
    return EXIT_FAILURE;
}

static void print_help(void) {
    printf(
        "Usage: %s [ARGUMENT...]\n"
        "       %s --appimage-OPTION\n"
        "\n"
        "Runs the program inside this AppImage with the ARGUMENTs given, its image mounted\n"
        "through FUSE under the temporary folder ($TMPDIR, or /tmp). Where FUSE cannot be\n"
        "used the image is extracted there instead, and deleted when the program ends.\n"
        "\n"
        "Options, recognised as the first argument only:\n"
        "  --appimage-extract [PATTERN]  extract the image into ./squashfs-root; with a\n"
        "                                shell PATTERN, only the paths it matches\n"
        "  --appimage-extract-and-run [ARGUMENT...]\n"
        "                                run from an extracted copy, without FUSE (as does\n"
        "                                APPIMAGE_EXTRACT_AND_RUN=1 in the environment)\n"
        "  --appimage-mount              mount the image, print where, wait for Ctrl-C\n"
        "  --appimage-offset             print the byte offset of the image in the file\n"
        "  --appimage-help               print this help\n"
        "  --appimage-version            print the runtime's version\n",
        program_name, program_name);
}

int main(int argc, char** argv) {
    struct runtime rt = {.fd = -1, .signal_fd = -1, .argv0 = argc > 0 ? argv[0] : ""};
    if (argc > 0 && argv[0][0]) {
        char* copy = strdup(argv[0]);
        if (copy) program_name = basename(copy);
    }
    if (open_self(&rt) != 0) return EXIT_FAILURE;

    const char* option = argc > 1 && strncmp(argv[1], option_prefix, sizeof option_prefix - 1) == 0
                             ? argv[1] + sizeof option_prefix - 1
                             : NULL;
    if (!option) {
        const char* env = getenv("APPIMAGE_EXTRACT_AND_RUN");
        return run(&rt, env && strcmp(env, "1") == 0, argv + 1, argc - 1);
    }
    if (strcmp(option, "extract-and-run") == 0) return run(&rt, 1, argv + 2, argc - 2);

    /* The options of the runtime itself take no more than these arguments. */
    static const struct {
        const char* name;
        int max_args;
    } options[] = {{"extract", 1}, {"mount", 0}, {"offset", 0}, {"help", 0}, {"version", 0}};
    size_t i = 0;
    while (i < sizeof options / sizeof options[0] && strcmp(option, options[i].name) != 0) ++i;
    if (i == sizeof options / sizeof options[0]) {
        say("unknown option %s (see --appimage-help)", argv[1]);
        return EXIT_USAGE;
    }
    if (argc - 2 > options[i].max_args) {
        say("too many arguments for %s (see --appimage-help)", argv[1]);
        return EXIT_USAGE;
    }
    if (strcmp(option, "extract") == 0) return extract_here(&rt, argc > 2 ? argv[2] : NULL);
    if (strcmp(option, "mount") == 0) return mount_and_wait(&rt);
    if (strcmp(option, "offset") == 0) {
        printf("%" PRIu64 "\n", rt.offset);
        return EXIT_SUCCESS;
    }
    if (strcmp(option, "help") == 0)
        print_help();
    else
        printf("AppImage runtime %s (type 2)\n", RUNTIME_VERSION);
    return EXIT_SUCCESS;
}
