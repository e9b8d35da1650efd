#define _GNU_SOURCE
#include "tree.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

int tree_read_process(const char* proc, pid_t pid, struct process* p) {
    char path[PATH_MAX], stat[1024];
    snprintf(path, sizeof path, "%s/%d/stat", proc, (int)pid);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    ssize_t n = read(fd, stat, sizeof stat - 1);
    close(fd);
    if (n <= 0) return -1;
    stat[n] = '\0';
    /* The name may hold anything. */
    const char* rest = strrchr(stat, ')');
    int ppid, pgrp, session;
    if (!rest || sscanf(rest + 1,
                        " %c %d %d %d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %*d "
                        "%*d %llu",
                        &p->state, &ppid, &pgrp, &session, &p->start) != 5)
        return -1;
    p->pid = pid;
    p->ppid = (pid_t)ppid;
    p->session = (pid_t)session;
    return 0;
}

struct process* tree_read(const char* proc, size_t* count) {
    *count = 0;
    DIR* d = opendir(proc);
    if (!d) return NULL;
    size_t cap = 256;
    struct process* table = malloc(cap * sizeof *table);
    struct dirent* e;
    while (table && (e = readdir(d)) != NULL) {
        pid_t pid = (pid_t)strtol(e->d_name, NULL, 10);
        struct process p;
        if (pid <= 0 || tree_read_process(proc, pid, &p) != 0) continue;
        if (*count == cap) {
            struct process* more = realloc(table, 2 * cap * sizeof *table);
            if (!more) break;
            table = more;
            cap *= 2;
        }
        table[(*count)++] = p;
    }
    int err = errno;
    closedir(d);
    if (!table) errno = err;
    return table;
}

int tree_send_proven(const struct program_tree* t, const struct process* p, int signo) {
    int fd = (int)syscall(SYS_pidfd_open, p->pid, 0);
    if (fd < 0 && errno == ESRCH) return -1;
    struct process now;
    int same = tree_read_process(t->proc, p->pid, &now) == 0 && now.start == p->start;
    int r = -1;
    if (!same)
        errno = ESRCH;
    else if (fd >= 0)
        r = (int)syscall(SYS_pidfd_send_signal, fd, signo, NULL, 0);
    else
        /* Without pidfds the number can still be given out again between
           the check and the kill, but only in that moment. */
        r = kill(p->pid, signo);
    if (fd >= 0) close(fd);
    return r;
}

/* A reading of /proc with its processes found by number: a copy of the
   table sorted by pid (ties in the table's order), searched by halves, and
   each process's verdict, once found, kept for the processes below it. A
   walk up every process's parents by a search of the table would cost the
   square of its size times the tree's depth, and the walk is repeated at
   every end during the grace. */
struct reading {
    struct process* table;
    size_t count;
    struct by_pid {
        pid_t pid;
        size_t at;
    } * index;
    signed char* verdict; /* VERDICT_UNKNOWN, VERDICT_WALKED (on the walk now: a loop), 0 or 1 */
    size_t* path;         /* the walk's processes, which share its verdict */
};

enum { VERDICT_UNKNOWN = -1, VERDICT_WALKED = -2 };

static int by_pid_order(const void* a, const void* b) {
    const struct by_pid *x = a, *y = b;
    if (x->pid != y->pid) return x->pid < y->pid ? -1 : 1;
    return x->at < y->at ? -1 : x->at > y->at;
}

static void reading_free(struct reading* r) {
    free(r->table);
    free(r->index);
    free(r->verdict);
    free(r->path);
    memset(r, 0, sizeof *r);
}

/* 0, or -1 with errno when proc cannot be read (or without memory). */
static int reading_take(struct reading* r, const char* proc) {
    memset(r, 0, sizeof *r);
    r->table = tree_read(proc, &r->count);
    if (!r->table) return -1;
    size_t n = r->count ? r->count : 1;
    r->index = malloc(n * sizeof *r->index);
    r->verdict = malloc(n * sizeof *r->verdict);
    r->path = malloc(n * sizeof *r->path);
    if (!r->index || !r->verdict || !r->path) {
        reading_free(r);
        errno = ENOMEM;
        return -1;
    }
    for (size_t i = 0; i < r->count; ++i) {
        r->index[i].pid = r->table[i].pid;
        r->index[i].at = i;
        r->verdict[i] = VERDICT_UNKNOWN;
    }
    qsort(r->index, r->count, sizeof *r->index, by_pid_order);
    return 0;
}

/* Where the index's first entry with this pid is, or would be. */
static size_t first_of(const struct reading* r, pid_t pid) {
    size_t low = 0, high = r->count;
    while (low < high) {
        size_t mid = low + (high - low) / 2;
        if (r->index[mid].pid < pid)
            low = mid + 1;
        else
            high = mid;
    }
    return low;
}

/* The table's first process with this pid, as a search in the table's
   order finds it, or count. */
static size_t find(const struct reading* r, pid_t pid) {
    size_t at = first_of(r, pid);
    return at < r->count && r->index[at].pid == pid ? r->index[at].at : r->count;
}

/* Whether the process with this pid and start is in the reading. */
static int in_reading(const struct reading* r, const struct process* p) {
    for (size_t at = first_of(r, p->pid); at < r->count && r->index[at].pid == p->pid; ++at)
        if (r->table[r->index[at].at].start == p->start) return 1;
    return 0;
}

/* Whether table[i] is of the program's tree: down the parents to the
   runtime, which adopts the orphans among them, and still in the program's
   session. A process that left it (setsid: a browser the program opened, a
   copy restarted after an update, a session bus) runs on its own, as does
   the keeper's tree in its session; neither is the runtime's to end. A
   table read while processes end and start may hold a loop of parents,
   which leads to neither. */
static int of_the_tree(const struct program_tree* t, struct reading* r, size_t i) {
    const struct process* table = r->table;
    if (table[i].state == 'Z' || table[i].session != t->session) return 0;
    size_t walked = 0;
    int verdict = 0;
    for (size_t at = i;;) {
        if (r->verdict[at] >= 0) {
            verdict = r->verdict[at];
            break;
        }
        if (r->verdict[at] == VERDICT_WALKED) break;
        r->verdict[at] = VERDICT_WALKED;
        r->path[walked++] = at;
        pid_t pid = table[at].pid;
        if (pid == t->self || pid == t->program || pid == t->witness || pid == t->keeper) break;
        if (table[at].ppid == t->self || (t->program > 0 && table[at].ppid == t->program)) {
            verdict = 1;
            break;
        }
        if (t->steps) ++*t->steps;
        at = find(r, table[at].ppid);
        if (at == r->count) break;
    }
    while (walked > 0) r->verdict[r->path[--walked]] = (signed char)verdict;
    return verdict;
}

/* The processes signalled, sorted by pid and start: a number given out
   again names another process, which is signalled too. */
struct signalled {
    struct process* list;
    size_t count, cap;
};

static int before(const struct process* a, const struct process* b) {
    return a->pid != b->pid ? a->pid < b->pid : a->start < b->start;
}

/* Where p is, or would go, in the list. */
static size_t place(const struct signalled* s, const struct process* p) {
    size_t low = 0, high = s->count;
    while (low < high) {
        size_t mid = low + (high - low) / 2;
        if (before(&s->list[mid], p))
            low = mid + 1;
        else
            high = mid;
    }
    return low;
}

static int listed(const struct signalled* s, const struct process* p) {
    size_t at = place(s, p);
    return at < s->count && s->list[at].pid == p->pid && s->list[at].start == p->start;
}

static int note(struct signalled* s, const struct process* p) {
    if (s->count == s->cap) {
        size_t cap = s->cap ? 2 * s->cap : 64;
        struct process* more = realloc(s->list, cap * sizeof *more);
        if (!more) return -1;
        s->list = more;
        s->cap = cap;
    }
    size_t at = place(s, p);
    memmove(s->list + at + 1, s->list + at, (s->count - at) * sizeof *s->list);
    s->list[at] = *p;
    ++s->count;
    return 0;
}

/* One walk of the table. A parent that ends while /proc is read leaves its
   child listed under a parent that no longer is, and the child goes to the
   runtime: the table is read again while the last reading found one more of
   those listed in the first. Those started since are signalled as they are
   found, but do not keep the walk going: a script that starts a command for
   every one ended would keep it going for ever. */
int tree_signal(const struct program_tree* t, int signo) {
    if (t->program > 0 && kill(t->program, signo) == 0 && t->then) kill(t->program, t->then);
    struct reading first = {0};
    struct signalled sent = {0};
    int signalled = 0, result = 0, stop = 0, have_first = 0;
    for (int again = 1; again;) {
        struct reading r;
        if (reading_take(&r, t->proc) != 0) {
            if (!have_first) result = -1;
            break;
        }
        again = !have_first;
        for (size_t i = 0; i < r.count; ++i) {
            if (!of_the_tree(t, &r, i) || listed(&sent, &r.table[i])) continue;
            if (t->send(t, &r.table[i], signo) == 0) {
                ++signalled;
                if (t->then) t->send(t, &r.table[i], t->then);
            }
            if (have_first && in_reading(&first, &r.table[i])) again = 1;
            /* Without a note of it, the next walk would signal it again. */
            if (note(&sent, &r.table[i]) != 0) stop = 1;
        }
        if (stop) again = 0;
        if (have_first)
            reading_free(&r);
        else {
            first = r;
            have_first = 1;
        }
    }
    int err = errno;
    reading_free(&first);
    free(sent.list);
    errno = err;
    return result < 0 ? -1 : signalled;
}

static struct program_tree this_tree(pid_t program, pid_t witness, pid_t keeper) {
    struct program_tree t = {
        .proc = "/proc",
        .self = getpid(),
        .program = program,
        .witness = witness,
        .keeper = keeper,
        .session = getsid(0),
        .send = tree_send_proven,
    };
    return t;
}

int signal_program_tree(pid_t program, pid_t witness, pid_t keeper, int signo) {
    struct program_tree t = this_tree(program, witness, keeper);
    return tree_signal(&t, signo);
}

int end_program_tree(pid_t program, pid_t witness, pid_t keeper) {
    struct program_tree t = this_tree(program, witness, keeper);
    t.then = SIGCONT;
    return tree_signal(&t, SIGTERM);
}

void reap_adopted(pid_t program, pid_t witness, pid_t keeper) {
    struct program_tree t = this_tree(program, witness, keeper);
    size_t count;
    struct process* table = tree_read(t.proc, &count);
    for (size_t i = 0; table && i < count; ++i) {
        pid_t pid = table[i].pid;
        if (table[i].ppid == t.self && table[i].state == 'Z' && pid != program && pid != witness &&
            pid != keeper)
            waitpid(pid, NULL, WNOHANG);
    }
    free(table);
}
