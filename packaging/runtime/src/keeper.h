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
    int life_fd;   /* held by the runtime alone: its end tells the keeper to let go */
    int report_fd; /* the keeper's one report, then its end when it has let go */
    char dir[PATH_MAX];
};

/* What the keeper's children get: the signal mask the runtime started with. */
struct keeper_env {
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

/* Tells the keeper to let go and waits until the folder is gone. */
void keeper_stop(struct keeper* k);

/* Deletes a folder and everything in it, whatever the modes inside. */
int remove_tree(const char* path);

#endif
