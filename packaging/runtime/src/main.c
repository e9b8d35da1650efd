/* The AppImage runtime: the ELF program at the start of an AppImage. It finds
   the squashfs image appended to its own file, mounts it through FUSE (or
   extracts it where FUSE cannot be used) and runs the AppRun inside with the
   caller's arguments, passing its exit status back. */
#define _GNU_SOURCE
#include "digest.h"
#include "image.h"
#include "keeper.h"
#include "squash.h"

#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <libgen.h>
#include <limits.h>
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
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

enum { EXIT_USAGE = 2 };

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
/* Sanitizer builds only. A reader of the mount that is ended by a signal
   while it waits makes the kernel send an interrupt for its request; when
   that request has already been answered, libfuse keeps the interrupt on a
   list of its session that nothing frees, so a server ended then holds one
   request the leak checker counts. A request the server never answered
   would hang its reader, which the tests see on their own. */
const char* __lsan_default_suppressions(void);
const char* __lsan_default_suppressions(void) { return "leak:fuse_session_process_buf_int\n"; }
/* Its one line on standard error stays one line. */
const char* __lsan_default_options(void);
const char* __lsan_default_options(void) { return "print_suppressions=0"; }
#endif
#endif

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
    sigset_t child_mask; /* the mask the runtime started with, its children's */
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

/* Why a FUSE mount cannot even be tried, or NULL. A user's mount goes through
   fusermount3, which the FUSE library looks for in /usr/bin first. */
static const char* fuse_unusable(void) {
    struct stat st;
    if (stat("/dev/fuse", &st) != 0 || !S_ISCHR(st.st_mode)) return "there is no /dev/fuse";
    if (geteuid() != 0 && access("/usr/bin/fusermount3", X_OK) != 0 &&
        !executable_in_path("fusermount3"))
        return "fusermount3, which a user's mount needs, is not installed";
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

/* A process of the runtime's process group that takes no signal itself.
   A stop signal pending for it as well was sent to the whole group (the
   terminal's Ctrl-C, kill of the group), which the program belongs to, so
   it has reached the program directly; one sent to the runtime alone is
   handed on. */
struct witness {
    pid_t pid;
    int fd; /* the runtime's end: a signal number asked, a byte answered */
};

static void start_witness(const struct runtime* rt, struct witness* w) {
    int sv[2];
    w->pid = -1;
    w->fd = -1;
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return;
    pid_t parent = getpid();
    w->pid = fork();
    if (w->pid == 0) {
        /* The stop signals stay blocked, as the runtime has them: each one
           waits here until the runtime asks for it. */
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(0);
        close(rt->signal_fd);
        /* The runtime's end closed is the witness's end of work. */
        close(sv[0]);
        unsigned char signo;
        while (read(sv[1], &signo, 1) == 1) {
            sigset_t one;
            sigemptyset(&one);
            sigaddset(&one, signo);
            const struct timespec now = {0, 0};
            unsigned char seen = sigtimedwait(&one, NULL, &now) == signo;
            if (send(sv[1], &seen, 1, MSG_NOSIGNAL) != 1) break;
        }
        _exit(0);
    }
    close(sv[1]);
    if (w->pid < 0) {
        close(sv[0]);
        return;
    }
    w->fd = sv[0];
}

static void stop_witness(struct witness* w) {
    if (w->pid < 0) return;
    close(w->fd);
    while (waitpid(w->pid, NULL, 0) < 0 && errno == EINTR) {
    }
}

static int sent_to_the_group(const struct witness* w, const struct signalfd_siginfo* si) {
    /* Without a witness only the kernel's own (the terminal's) are known to
       have gone to the whole group. */
    if (w->pid < 0) return si->ssi_code > 0;
    unsigned char signo = (unsigned char)si->ssi_signo, seen = 0;
    if (send(w->fd, &signo, 1, MSG_NOSIGNAL) != 1) return 0;
    while (recv(w->fd, &seen, 1, 0) < 0 && errno == EINTR) {
    }
    return seen == 1;
}

/* Waits for the program, handing on the stop signals that did not reach it
   directly. Should the keeper end first, the program's files are gone with
   it: said, what the keeper left taken away, and the program told to end. */
/* With a digest watch, a mount that dies is first checked against the
   image's digest: a server ended by a damaged image is named as that, in
   one line, and the watch is then done with (*digest set to NULL). */
static int wait_for_program(const struct runtime* rt, struct keeper* k, pid_t pid,
                            struct digest_watch** digest, int* damaged) {
    struct witness w;
    start_witness(rt, &w);
    struct pollfd fds[2] = {{.fd = rt->signal_fd, .events = POLLIN},
                            {.fd = k->report_fd, .events = POLLIN}};
    int keeper_ended = 0;
    int status = EXIT_FAILURE;
    for (;;) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            say("cannot wait for the program: %s", strerror(errno));
            break;
        }
        if (fds[1].revents) {
            char why[WHY_MAX], unmount_why[WHY_MAX];
            keeper_lost(k, why, sizeof why, unmount_why, sizeof unmount_why);
            char digest_why[WHY_MAX];
            if (digest && *digest && digest_watch_end(*digest, digest_why, sizeof digest_why) != 0) {
                say("%s", digest_why);
                *damaged = 1;
            } else {
                say("%s; the program is told to end", why);
            }
            if (digest) *digest = NULL;
            if (unmount_why[0]) say("%s", unmount_why);
            kill(pid, SIGTERM);
            keeper_ended = 1;
            fds[1].fd = -1;
        }
        if (!fds[0].revents) continue;
        struct signalfd_siginfo si;
        ssize_t n = read(rt->signal_fd, &si, sizeof si);
        if (n < 0 && errno == EINTR) continue;
        if (n != sizeof si) {
            say("cannot read signals: %s", strerror(errno));
            break;
        }
        if (si.ssi_signo != SIGCHLD) {
            if (!sent_to_the_group(&w, &si)) kill(pid, (int)si.ssi_signo);
            continue;
        }
        int wstatus;
        if (waitpid(pid, &wstatus, WNOHANG) == pid) {
            status = exit_status(wstatus);
            break;
        }
    }
    stop_witness(&w);
    /* A program that ended well without its files still did not run whole. */
    return keeper_ended && status == 0 ? EXIT_FAILURE : status;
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
    pid_t pid = start_program(rt, k.dir, args, nargs);
    /* Mounted, the rest of the image is checked while the program starts. */
    int watched = pid > 0 && !extract;
    struct digest_watch* digest = watched ? digest_watch_start(rt->fd, rt->offset, pid) : NULL;
    int damaged = 0;
    if (pid > 0) status = wait_for_program(rt, &k, pid, watched ? &digest : NULL, &damaged);
    keeper_stop(&k);
    if (watched && digest && digest_watch_end(digest, why, sizeof why) != 0) {
        say("%s", why);
        damaged = 1;
    }
    return damaged ? EXIT_FAILURE : status;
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
    keeper_stop(&k);
    return EXIT_SUCCESS;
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
