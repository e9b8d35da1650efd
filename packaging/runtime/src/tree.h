/* The program's tree of processes: the program and what it started, found in
   /proc, which a damaged image ends. A number /proc showed may belong to
   another process by the time it is signalled (the one read ended and the
   number was given out again): a process is signalled only once it is
   proven to be the one read. */
#ifndef APPIMAGE_RUNTIME_TREE_H
#define APPIMAGE_RUNTIME_TREE_H

#include <stddef.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A process as /proc tells it: "pid (name) state ppid pgrp session ...",
   its start (field 22) in clock ticks after boot. A pid and its start name
   one process: a number given out again comes with a later start. */
struct process {
    pid_t pid, ppid, session;
    char state;
    unsigned long long start;
};

struct program_tree {
    const char* proc; /* "/proc" */
    pid_t self;       /* the runtime, which adopts the tree's orphans */
    pid_t program;    /* signalled by its number (the runtime's own child), or <= 0 */
    pid_t witness, keeper;
    pid_t session; /* the runtime's, which the program shares */
    /* Sent after each signal that reached the program or a process of its
       tree, or 0. */
    int then;
    /* Signals p: 0, or -1 with errno. */
    int (*send)(const struct program_tree* t, const struct process* p, int signo);
    void* context; /* the sender's */
    /* Where not NULL, counts each step the walks take from a process to its
       parent: a walk's cost, which a test holds to the table's size. */
    size_t* steps;
};

/* The process pid as proc shows it: 0, or -1 once it has gone (or its stat
   cannot be read). */
int tree_read_process(const char* proc, pid_t pid, struct process* p);

/* Every process proc shows; *count of them. NULL with errno when proc
   cannot be read (or without memory). */
struct process* tree_read(const char* proc, size_t* count);

/* Signals p if the process now under its number is still the one read (its
   start the same), through a pidfd where the kernel has them: the pidfd is
   opened first, so the check shows the process it reaches. */
int tree_send_proven(const struct program_tree* t, const struct process* p, int signo);

/* Signals the program and every process of its tree; the number signalled
   besides the program (signal 0: how many are left), or -1 with errno when
   proc cannot be read. */
int tree_signal(const struct program_tree* t, int signo);

/* The program's tree in this process's /proc, signalled as tree_signal. */
int signal_program_tree(pid_t program, pid_t witness, pid_t keeper, int signo);

/* Asks the program and its tree to end, as signal_program_tree with
   SIGTERM, each SIGTERM followed by a SIGCONT: a stopped process that
   takes SIGTERM acts on it only once it is continued. */
int end_program_tree(pid_t program, pid_t witness, pid_t keeper);

/* Reaps the orphans the runtime adopted, none of its own children. */
void reap_adopted(pid_t program, pid_t witness, pid_t keeper);

#ifdef __cplusplus
}
#endif

#endif
