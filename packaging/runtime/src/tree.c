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

static int read_process(const char* proc, pid_t pid, struct process* p) {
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
        if (pid <= 0 || read_process(proc, pid, &p) != 0) continue;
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
    int same = read_process(t->proc, p->pid, &now) == 0 && now.start == p->start;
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

/* Whether table[i] is of the program's tree: down the parents to the
   runtime, which adopts the orphans among them, and still in the program's
   session. A process that left it (setsid: a browser the program opened, a
   copy restarted after an update, a session bus) runs on its own, as does
   the keeper's tree in its session; neither is the runtime's to end. */
static int of_the_tree(const struct program_tree* t, const struct process* table, size_t count,
                       size_t i) {
    if (table[i].state == 'Z' || table[i].session != t->session) return 0;
    for (size_t depth = 0, at = i; depth < count; ++depth) {
        pid_t pid = table[at].pid;
        if (pid == t->self || pid == t->program || pid == t->witness || pid == t->keeper) return 0;
        if (table[at].ppid == t->self || (t->program > 0 && table[at].ppid == t->program)) return 1;
        size_t j = 0;
        while (j < count && table[j].pid != table[at].ppid) ++j;
        if (j == count) return 0;
        at = j;
    }
    return 0;
}

static int listed(const struct process* list, size_t count, const struct process* p) {
    for (size_t i = 0; i < count; ++i)
        if (list[i].pid == p->pid && list[i].start == p->start) return 1;
    return 0;
}

/* One walk of the table. A parent that ends while /proc is read leaves its
   child listed under a parent that no longer is, and the child goes to the
   runtime: the table is read again while the last reading found one more of
   those listed in the first. Those started since are signalled as they are
   found, but do not keep the walk going: a script that starts a command for
   every one ended would keep it going for ever. */
int tree_signal(const struct program_tree* t, int signo) {
    if (t->program > 0) kill(t->program, signo);
    struct process *first = NULL, *sent = NULL;
    size_t first_count = 0, sent_count = 0, sent_cap = 0;
    int signalled = 0, result = 0, stop = 0;
    for (int again = 1; again;) {
        size_t count;
        struct process* table = tree_read(t->proc, &count);
        if (!table) {
            if (!first) result = -1;
            break;
        }
        again = !first;
        for (size_t i = 0; i < count; ++i) {
            if (!of_the_tree(t, table, count, i) || listed(sent, sent_count, &table[i])) continue;
            if (t->send(t, &table[i], signo) == 0) ++signalled;
            if (first && listed(first, first_count, &table[i])) again = 1;
            if (sent_count == sent_cap) {
                size_t cap = sent_cap ? 2 * sent_cap : 64;
                struct process* more = realloc(sent, cap * sizeof *sent);
                /* Without a note of it, the next walk would signal it again. */
                if (!more) {
                    stop = 1;
                    continue;
                }
                sent = more;
                sent_cap = cap;
            }
            sent[sent_count++] = table[i];
        }
        if (stop) again = 0;
        if (first)
            free(table);
        else {
            first = table;
            first_count = count;
        }
    }
    int err = errno;
    free(first);
    free(sent);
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
