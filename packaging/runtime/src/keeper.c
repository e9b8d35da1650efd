#define _GNU_SOURCE
#include "keeper.h"

#include "image.h"
#include "squash.h"
#include "tree.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static int remove_at(int parent, const char* name) {
    if (unlinkat(parent, name, 0) == 0 || errno == ENOENT) return 0;
    if (errno != EISDIR) return -1;
    int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    /* A folder extracted read-only keeps its entries otherwise. */
    fchmod(fd, 0700);
    DIR* d = fdopendir(fd);
    if (!d) {
        close(fd);
        return -1;
    }
    /* Entries removed while the folder is read may hide others from readdir,
       so it is read again until a pass finds nothing. */
    int removed;
    do {
        removed = 0;
        rewinddir(d);
        struct dirent* e;
        while ((e = readdir(d)) != NULL) {
            if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
            if (remove_at(dirfd(d), e->d_name) != 0) {
                closedir(d);
                return -1;
            }
            removed = 1;
        }
    } while (removed);
    closedir(d);
    return unlinkat(parent, name, AT_REMOVEDIR);
}

int remove_tree(const char* path) {
    return remove_at(AT_FDCWD, path);
}

static void report(int fd, char kind, const char* text) {
    char line[WHY_MAX + 2];
    int n = snprintf(line, sizeof line, "%c%s\n", kind, text);
    if (n > (int)sizeof line - 1) n = (int)sizeof line - 1;
    for (int off = 0; off < n;) {
        ssize_t w = write(fd, line + off, (size_t)(n - off));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return;
        off += (int)w;
    }
}

/* Blocks until every writer of the pipe has closed its end. */
static void wait_for_eof(int fd) {
    char buf[256];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n == 0 || (n < 0 && errno != EINTR)) return;
    }
}

/* Whether a mount point field of /proc/self/mountinfo, where space, tab,
   newline and backslash are written as octal escapes, names path. */
static int mount_field_is(const char* field, size_t len, const char* path) {
    size_t i = 0;
    while (i < len) {
        char c = field[i++];
        if (c == '\\' && i + 3 <= len) {
            c = (char)(((field[i] - '0') << 6) | ((field[i + 1] - '0') << 3) |
                       (field[i + 2] - '0'));
            i += 3;
        }
        if (*path++ != c) return 0;
    }
    return *path == '\0';
}

/* Read from the mount table rather than by a stat of the folder: that would
   ask the FUSE server, which may be this very process, no longer serving,
   or a dead one. */
static int is_mounted(const char* dir) {
    FILE* f = fopen("/proc/self/mountinfo", "re");
    if (!f) return 1;
    char* line = NULL;
    size_t cap = 0;
    int found = 0;
    while (!found && getline(&line, &cap, f) > 0) {
        /* The fifth field is the mount point. */
        char* p = line;
        for (int field = 0; field < 4 && p; ++field) {
            p = strchr(p, ' ');
            if (p) ++p;
        }
        if (!p) continue;
        size_t len = strcspn(p, " \n");
        found = mount_field_is(p, len, dir);
    }
    free(line);
    fclose(f);
    return found;
}

/* Runs fusermount3 -u -z on dir; its words, as one line, into said. */
static int fusermount_unmount(const char* dir, char* said, size_t said_size) {
    int err[2];
    said[0] = '\0';
    if (pipe2(err, O_CLOEXEC) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(err[1], STDERR_FILENO);
        int null = open("/dev/null", O_WRONLY);
        if (null >= 0) dup2(null, STDOUT_FILENO);
        char* argv[] = {"fusermount3", "-u", "-z", "--", (char*)dir, NULL};
        execv("/usr/bin/fusermount3", argv);
        execvp("fusermount3", argv);
        dprintf(STDERR_FILENO, "cannot run fusermount3: %s", strerror(errno));
        _exit(127);
    }
    close(err[1]);
    size_t used = 0;
    ssize_t n;
    while (used + 1 < said_size &&
           ((n = read(err[0], said + used, said_size - used - 1)) > 0 || (n < 0 && errno == EINTR)))
        if (n > 0) used += (size_t)n;
    close(err[0]);
    said[used] = '\0';
    while (used > 0 && (said[used - 1] == '\n' || said[used - 1] == ' ')) said[--used] = '\0';
    for (char* p = said; *p; ++p)
        if (*p == '\n') *p = ' ';
    int status = -1;
    if (pid < 0) return -1;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : -1;
}

/* Where an unmount failed: umount2, which works wherever the user holds
   the mount privilege. One line says both. */
static int detach(const char* dir, const char* said, char* why, size_t why_size) {
    int detached = umount2(dir, MNT_DETACH) == 0 || !is_mounted(dir);
    snprintf(why, why_size, "%s could not unmount %s (%s); %s",
             geteuid() != 0 ? "fusermount3 -u" : "umount2", dir, said[0] ? said : "no word why",
             detached ? "it is detached with umount2 instead"
                      : "detaching it with umount2 failed too, so it stays mounted");
    return detached ? 0 : -1;
}

/* Detaches the mount at dir, if there is one: umount2 with MNT_DETACH for
   root, fusermount3 -u -z for a user, and where fusermount3 fails (no
   /etc/mtab, for one) umount2 all the same, which works wherever the user
   holds the mount privilege. Returns 0 when nothing is mounted there any
   more, -1 when the mount stays; where the first way failed, why has one
   line saying so and whether the fallback worked. */
static int unmount_lazily(const char* dir, char* why, size_t why_size) {
    why[0] = '\0';
    if (!is_mounted(dir)) return 0;
    char said[1024] = "";
    if (geteuid() != 0) {
        if (fusermount_unmount(dir, said, sizeof said) == 0) return 0;
    } else {
        if (umount2(dir, MNT_DETACH) == 0 || !is_mounted(dir)) return 0;
        snprintf(said, sizeof said, "%s", strerror(errno));
    }
    return detach(dir, said, why, why_size);
}

/* Runs squash_unmount with standard error kept back, in a file so that no
   amount of it can block the writer; as one line into said. */
static void unmount_quietly(struct squash_mount* m, char* said, size_t said_size) {
    said[0] = '\0';
    int saved = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    int kept = memfd_create("unmount", MFD_CLOEXEC);
    if (saved < 0 || kept < 0 || dup2(kept, STDERR_FILENO) < 0) {
        if (saved >= 0) close(saved);
        if (kept >= 0) close(kept);
        squash_unmount(m);
        return;
    }
    squash_unmount(m);
    dup2(saved, STDERR_FILENO);
    close(saved);
    ssize_t n = pread(kept, said, said_size - 1, 0);
    close(kept);
    size_t used = n > 0 ? (size_t)n : 0;
    said[used] = '\0';
    while (used > 0 && (said[used - 1] == '\n' || said[used - 1] == ' ')) said[--used] = '\0';
    for (char* p = said; *p; ++p)
        if (*p == '\n') *p = ' ';
}

static void keep_mount(const struct keeper* k, const struct keeper_env* env, int life, int out) {
    char why[WHY_MAX];
    struct squash_mount* m = squash_mount(env->image, env->offset, k->dir, why, sizeof why);
    if (!m) {
        rmdir(k->dir);
        report(out, '-', why);
        return;
    }
    report(out, '+', "");
    squash_serve(m, life);
    /* The FUSE library unmounts as it does (through fusermount3 for a user)
       and says something only when that fails, which is then said in the
       runtime's words, with the fallback. */
    char said[1024];
    unmount_quietly(m, said, sizeof said);
    if (is_mounted(k->dir)) {
        detach(k->dir, said, why, sizeof why);
        fprintf(stderr, "%s: %s\n", env->program_name, why);
    } else if (said[0]) {
        fprintf(stderr, "%s\n", said);
    }
    rmdir(k->dir);
}

static void keep_extraction(const struct keeper* k, const struct keeper_env* env, int life,
                            int out) {
    char why[WHY_MAX];
    size_t written;
    int fd = open(k->dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int ok = fd >= 0 &&
             squash_extract(env->image, env->offset, fd, NULL, &written, why, sizeof why) == 0;
    if (fd < 0)
        snprintf(why, sizeof why, "cannot open %s: %s", k->dir, strerror(errno));
    else
        close(fd);
    if (ok) {
        report(out, '+', "");
        wait_for_eof(life);
    }
    remove_tree(k->dir);
    if (!ok) report(out, '-', why);
}

static void keeper_main(const struct keeper* k, enum keeper_kind kind, const struct keeper_env* env,
                        int life, int out) {
    /* A session of its own: the terminal's Ctrl-C or hang-up, meant for the
       program, must not take the tree away under it before it has ended. */
    setsid();
    close(env->signal_fd);
    signal(SIGPIPE, SIG_IGN);
    sigprocmask(SIG_SETMASK, env->child_mask, NULL);
    int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
        dup2(null, STDIN_FILENO);
        dup2(null, STDOUT_FILENO);
        close(null);
    }
    if (kind == KEEPER_MOUNT)
        keep_mount(k, env, life, out);
    else
        keep_extraction(k, env, life, out);
}

static int reap(pid_t pid) {
    int status;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return -1;
    return 0;
}

void describe_end(int status, char* text, size_t size) {
    if (WIFSIGNALED(status))
        snprintf(text, size, "was killed by signal %d (%s)", WTERMSIG(status),
                 strsignal(WTERMSIG(status)));
    else
        snprintf(text, size, "exited with status %d", WEXITSTATUS(status));
}

int keeper_lost(struct keeper* k, char* why, size_t why_size, char* unmount_why,
                size_t unmount_why_size) {
    /* What the keeper said before it ended, up to its end. */
    char said[WHY_MAX];
    size_t used = 0;
    ssize_t n;
    while (used + 1 < sizeof said &&
           ((n = read(k->report_fd, said + used, sizeof said - 1 - used)) > 0 ||
            (n < 0 && errno == EINTR)))
        if (n > 0) used += (size_t)n;
    said[used] = '\0';
    said[strcspn(said, "\n")] = '\0';
    close(k->report_fd);
    close(k->life_fd);
    int status = 0;
    while (waitpid(k->pid, &status, 0) < 0 && errno == EINTR) {
    }
    char how[128];
    describe_end(status, how, sizeof how);
    const char* what = k->kind == KEEPER_MOUNT ? "the process serving the mounted image"
                                               : "the process holding the extracted image";
    if (said[0] == '-')
        snprintf(why, why_size, "%s", said + 1);
    else if (k->kind == KEEPER_MOUNT && WIFEXITED(status) && WEXITSTATUS(status) == 0)
        snprintf(why, why_size, "the mounted image %s was unmounted from outside", k->dir);
    else
        snprintf(why, why_size, "%s (pid %d) %s", what, (int)k->pid, how);
    unmount_why[0] = '\0';
    if (k->kind == KEEPER_MOUNT) {
        unmount_lazily(k->dir, unmount_why, unmount_why_size);
        rmdir(k->dir);
    } else {
        remove_tree(k->dir);
    }
    k->pid = -1;
    return status;
}

/* Reads fd until every writer has closed it, for ms at most: 0, or -1 when
   the time ran out. */
static int wait_for_eof_within(int fd, int ms) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    const long long give_up = (long long)t.tv_sec * 1000 + t.tv_nsec / 1000000 + ms;
    char buf[256];
    for (;;) {
        clock_gettime(CLOCK_MONOTONIC, &t);
        long long left = give_up - ((long long)t.tv_sec * 1000 + t.tv_nsec / 1000000);
        struct pollfd p = {.fd = fd, .events = POLLIN};
        int r = left > 0 ? poll(&p, 1, (int)left) : 0;
        if (r < 0 && errno == EINTR) continue;
        if (r == 0) return -1;
        ssize_t n = read(fd, buf, sizeof buf);
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return 0;
    }
}

/* The state of pid as /proc/<pid>/stat gives it ('T' stopped by a signal,
   't' by a tracer), or 0. */
static char state_of(pid_t pid) {
    struct process p;
    return tree_read_process("/proc", pid, &p) == 0 ? p.state : 0;
}

/* Whether pid is stopped (by a signal, or by a tracer). */
static int is_stopped(pid_t pid) {
    const char state = state_of(pid);
    return state == 'T' || state == 't';
}

int keeper_is_stopped(const struct keeper* k) {
    return k->pid > 0 && is_stopped(k->pid);
}

/* Only once it is stopped: a SIGCONT also discards a SIGSTOP still on its
   way, which a tracer attaching (a debugger, the leak checker of a
   sanitizer build at the keeper's exit) waits on to see it stop. */
void keeper_continue(const struct keeper* k) {
    if (k->pid > 0 && state_of(k->pid) == 'T') kill(k->pid, SIGCONT);
}

/* Whether the symbolic link at path (a /proc link) names dir or a path
   under it. Only the link is read: a look at its target would ask the
   mount's server. */
static int links_under(const char* path, const char* dir) {
    char target[PATH_MAX];
    ssize_t n = readlink(path, target, sizeof target - 1);
    if (n <= 0) return 0;
    target[n] = '\0';
    size_t len = strlen(dir);
    return strncmp(target, dir, len) == 0 && (target[len] == '\0' || target[len] == '/');
}

/* Whether the process pid has its folder, its root, its program or an
   open file in dir. */
static int uses(const char* pid, const char* dir) {
    static const char* const links[] = {"cwd", "root", "exe"};
    char path[PATH_MAX];
    for (size_t i = 0; i < sizeof links / sizeof links[0]; ++i) {
        snprintf(path, sizeof path, "/proc/%s/%s", pid, links[i]);
        if (links_under(path, dir)) return 1;
    }
    snprintf(path, sizeof path, "/proc/%s/fd", pid);
    DIR* d = opendir(path);
    if (!d) return 0;
    int found = 0;
    struct dirent* e;
    while (!found && (e = readdir(d)) != NULL) {
        if (e->d_name[0] == '.') continue;
        snprintf(path, sizeof path, "/proc/%s/fd/%s", pid, e->d_name);
        found = links_under(path, dir);
    }
    closedir(d);
    return found;
}

/* What still uses the mount when the runtime lets go of it (a process that
   left the program's session, say) is cut off from it: the unmount is a
   lazy detach, and with the server gone every read there fails. Each such
   process is named in one line, so that its failures have a cause. The
   keeper and its reader ahead are the mount's own, not users of it. */
static void name_users_left(const struct keeper* k) {
    DIR* d = opendir("/proc");
    if (!d) return;
    const pid_t self = getpid();
    struct dirent* e;
    while ((e = readdir(d)) != NULL) {
        char* end;
        const long pid = strtol(e->d_name, &end, 10);
        if (*end || pid <= 0 || pid == self || pid == k->pid) continue;
        struct process p;
        if (tree_read_process("/proc", (pid_t)pid, &p) != 0 || p.ppid == k->pid ||
            !uses(e->d_name, k->dir))
            continue;
        char path[64], name[64] = "";
        snprintf(path, sizeof path, "/proc/%s/comm", e->d_name);
        int fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            ssize_t n = read(fd, name, sizeof name - 1);
            close(fd);
            name[n > 0 ? n : 0] = '\0';
            name[strcspn(name, "\n")] = '\0';
        }
        fprintf(stderr,
                "%s: process %ld (%s) still uses the mounted image %s as the runtime ends; the "
                "mount is detached lazily, so that process can read nothing more from it\n",
                k->program_name, pid, name, k->dir);
    }
    closedir(d);
}

int keeper_stop(struct keeper* k) {
    if (k->pid < 0) return 0;
    if (k->kind == KEEPER_MOUNT) name_users_left(k);
    close(k->life_fd);
    /* The keeper is the runtime's own: stopped by a signal, it is
       continued, and lets go. One that still does not (hung, or stopped by
       a tracer, which SIGCONT does not end) would hold the runtime, and
       anything reading the mount, for good: it is killed, which works in
       any state, and what it held is taken away here, in one line. A
       copy's keeper has nothing to hang on but may take long to delete a
       big copy: it is killed only when stopped. */
    keeper_continue(k);
    int let_go;
    while (!(let_go = wait_for_eof_within(k->report_fd, KEEPER_LET_GO_MS) == 0) &&
           k->kind == KEEPER_EXTRACT && !is_stopped(k->pid)) {
    }
    close(k->report_fd);
    if (!let_go) kill(k->pid, SIGKILL);
    reap(k->pid);
    if (!let_go) {
        char why[WHY_MAX] = "";
        if (k->kind == KEEPER_MOUNT) {
            int detached = unmount_lazily(k->dir, why, sizeof why) == 0;
            rmdir(k->dir);
            fprintf(stderr,
                    "%s: the process serving the mounted image (pid %d) did not let go of "
                    "it within %d s and is killed; %s\n",
                    k->program_name, (int)k->pid, KEEPER_LET_GO_MS / 1000,
                    why[0]     ? why
                    : detached ? "the mount is detached"
                               : "the mount stays");
        } else {
            remove_tree(k->dir);
            fprintf(stderr,
                    "%s: the process holding the extracted image (pid %d) did not let go of "
                    "it within %d s and is killed; the copy is deleted\n",
                    k->program_name, (int)k->pid, KEEPER_LET_GO_MS / 1000);
        }
    }
    k->pid = -1;
    return let_go ? 0 : -1;
}

/* Reads the keeper's one line, or notes a stop signal arriving first. */
static enum keeper_start_result await_report(struct keeper* k, const struct keeper_env* env,
                                             int* signo, char* why, size_t why_size) {
    char line[WHY_MAX + 2];
    size_t used = 0;
    struct pollfd fds[2] = {{.fd = k->report_fd, .events = POLLIN},
                            {.fd = env->signal_fd, .events = POLLIN}};
    for (;;) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            snprintf(why, why_size, "cannot wait for the image: %s", strerror(errno));
            return KEEPER_FAILED;
        }
        if (fds[1].revents) {
            struct signalfd_siginfo si;
            if (read(env->signal_fd, &si, sizeof si) == sizeof si && si.ssi_signo != SIGCHLD) {
                *signo = (int)si.ssi_signo;
                return KEEPER_INTERRUPTED;
            }
            continue;
        }
        if (!fds[0].revents) continue;
        ssize_t n = read(k->report_fd, line + used, sizeof line - 1 - used);
        if (n < 0 && errno == EINTR) continue;
        if (n > 0) used += (size_t)n;
        if (n <= 0 || memchr(line, '\n', used) || used == sizeof line - 1) break;
    }
    line[used] = '\0';
    char* end = strchr(line, '\n');
    if (end) *end = '\0';
    if (line[0] == '+') return KEEPER_READY;
    snprintf(why, why_size, "%s",
             line[0] == '-' ? line + 1 : "the process holding the image ended unexpectedly");
    return KEEPER_FAILED;
}

enum keeper_start_result keeper_start(struct keeper* k, enum keeper_kind kind, const char* tmp,
                                      const struct keeper_env* env, int* signo, char* why,
                                      size_t why_size) {
    char name[PATH_MAX];
    int n = snprintf(name, sizeof name, "%s/appimage-%s.XXXXXX", tmp,
                     kind == KEEPER_MOUNT ? "mount" : "extract");
    if (n >= (int)sizeof name) {
        snprintf(why, why_size, "the temporary folder's name is too long: %s", tmp);
        return KEEPER_NOT_STARTED;
    }
    if (!mkdtemp(name)) {
        snprintf(why, why_size, "cannot make a folder in the temporary folder %s: %s", tmp,
                 strerror(errno));
        return KEEPER_NOT_STARTED;
    }
    /* The program sees an absolute path without symbolic links, as the
       mount table names it. */
    if (!realpath(name, k->dir)) {
        snprintf(why, why_size, "cannot resolve %s: %s", name, strerror(errno));
        rmdir(name);
        return KEEPER_NOT_STARTED;
    }
    int life[2] = {-1, -1}, out[2] = {-1, -1};
    if (pipe2(life, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || (k->pid = fork()) < 0) {
        snprintf(why, why_size, "cannot start a process: %s", strerror(errno));
        for (int i = 0; i < 2; ++i) {
            if (life[i] >= 0) close(life[i]);
            if (out[i] >= 0) close(out[i]);
        }
        rmdir(k->dir);
        return KEEPER_NOT_STARTED;
    }
    k->kind = kind;
    k->program_name = env->program_name;
    if (k->pid == 0) {
        close(life[1]);
        close(out[0]);
        keeper_main(k, kind, env, life[0], out[1]);
        exit(0);
    }
    close(life[0]);
    close(out[1]);
    k->life_fd = life[1];
    k->report_fd = out[0];
    enum keeper_start_result r = await_report(k, env, signo, why, why_size);
    if (r != KEEPER_READY) keeper_stop(k);
    return r;
}
