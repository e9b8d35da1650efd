/* The process that holds the program's tree: it mounts the image (or
   extracts it) into a private folder and takes it away again once the
   runtime lets go of it, even when the runtime is killed outright. */
#ifndef APPIMAGE_RUNTIME_KEEPER_H
#define APPIMAGE_RUNTIME_KEEPER_H

#include <limits.h>
#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

enum keeper_kind { KEEPER_MOUNT, KEEPER_EXTRACT };

struct keeper {
    pid_t pid;
    enum keeper_kind kind;
    int life_fd;   /* held by the runtime alone: its end tells the keeper to let go */
    int report_fd; /* the keeper's one report, then its end when it has let go */
    char dir[PATH_MAX];
    const char* program_name; /* the prefix of the runtime's lines */
};

/* What the keeper's children get: the signal mask the runtime started with. */
struct keeper_env {
    const char* program_name; /* the prefix of the keeper's own lines */
    const char* image;
    uint64_t offset;
    int signal_fd;
    const sigset_t* child_mask;
};

enum keeper_start_result {
    KEEPER_READY,
    KEEPER_NOT_STARTED, /* no private folder under tmp, or no process for it */
    KEEPER_FAILED,      /* the keeper could not mount or extract */
    KEEPER_INTERRUPTED  /* a stop signal arrived first */
};

/* Makes a private folder under tmp and starts the keeper. Waits until the
   tree is there, or until the keeper failed (the reason in why, its folder
   gone), or until a stop signal arrives on env->signal_fd (its number in
   *signo; the keeper is then told to let go and waited for). */
enum keeper_start_result keeper_start(struct keeper* k, enum keeper_kind kind, const char* tmp,
                                      const struct keeper_env* env, int* signo, char* why,
                                      size_t why_size);

/* How long the keeper may take to let go (unmount, delete the copy). */
enum { KEEPER_LET_GO_MS = 5000 };

/* Tells the keeper to let go, continuing it should it be stopped, and waits
   until the folder is gone. A process still using the mount then is named
   in one line on standard error. A keeper that has not let go within
   KEEPER_LET_GO_MS (still stopped, hung; for a copy, still stopped) is
   killed, its mount detached or its copy deleted by the caller's process,
   and that is said in one line on standard error: -1 then, else 0. */
int keeper_stop(struct keeper* k);

/* Whether the keeper is there and stopped (by a signal, or by a tracer):
   a stopped server holds every reader of the mount, whatever signal that
   reader is sent short of SIGKILL. */
int keeper_is_stopped(const struct keeper* k);

/* Continues the keeper where a signal stopped it (a tracer's stop is the
   tracer's to end). */
void keeper_continue(const struct keeper* k);

/* For a keeper whose report descriptor became readable after it was ready:
   it ended on its own (killed, crashed, or its mount was unmounted from
   outside). A keeper that knows why writes a '-' line before it ends. Reaps
   it, takes away what it left (the mount detached lazily, the folder, the
   extracted copy) and puts into why what ended, as one line, and into
   unmount_why a failed unmount's own line (or ""). Returns the keeper's
   wait status. The keeper needs no keeper_stop afterwards. */
int keeper_lost(struct keeper* k, char* why, size_t why_size, char* unmount_why,
                size_t unmount_why_size);

/* How a process ended (its wait status), as a line's ending says it: "was
   killed by signal 9 (Killed)", "exited with status 1". */
void describe_end(int status, char* text, size_t size);

/* Deletes a folder and everything in it, whatever the modes inside. */
int remove_tree(const char* path);

#endif
