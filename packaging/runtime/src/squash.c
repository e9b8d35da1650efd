/* The squashfs library's configuration header sets the POSIX level it was
   built for; GNU extensions asked for first keep openat and friends visible. */
#define _GNU_SOURCE
#include <squashfuse/ll.h>

#include "squash.h"

#include <errno.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

int squash_compression_supported(unsigned id) {
    return id < SQFS_COMP_MAX && sqfs_decompressor_get((sqfs_compression_type)id) != NULL;
}

/* ---- extraction ---- */

/* One folder on the way from the destination down to the entry being
   written. fd is -1 until the folder exists: with a pattern, a folder is
   made only once something inside it matches. */
struct level {
    int fd;
    mode_t mode;
    char name[SQUASHFS_NAME_LEN + 1];
};

/* An entry this extraction made (or replaced), by its path below the
   destination: a failed extraction takes them out again. */
struct made {
    char* path;
    int folder;
};

struct extraction {
    sqfs fs;
    struct level* levels;
    size_t depth, capacity;
    struct made* made;
    size_t made_count, made_capacity;
    char* buf;
    char* why;
    size_t why_size;
};

/* Regular files are copied through a buffer of this many bytes. */
enum { COPY_CHUNK_BYTES = 1 << 20 };

static int fail(struct extraction* x, const char* path, const char* what, int err) {
    if (err)
        snprintf(x->why, x->why_size, "%s %s: %s", what, path, strerror(err));
    else
        snprintf(x->why, x->why_size, "%s %s", what, path);
    return -1;
}

/* Names come from the image: one that could climb out of the destination or
   name a deeper path is refused. */
static int safe_name(const char* name) {
    return name[0] != '\0' && strcmp(name, ".") != 0 && strcmp(name, "..") != 0 &&
           strchr(name, '/') == NULL;
}

static int open_folder_at(int parent, const char* name) {
    return openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

/* Notes the first len bytes of path as made by this extraction. */
static int note_made(struct extraction* x, const char* path, size_t len, int folder) {
    if (x->made_count == x->made_capacity) {
        size_t capacity = x->made_capacity ? x->made_capacity * 2 : 64;
        struct made* made = realloc(x->made, capacity * sizeof *made);
        if (!made) return fail(x, path, "out of memory at", 0);
        x->made = made;
        x->made_capacity = capacity;
    }
    char* copy = strndup(path, len);
    if (!copy) return fail(x, path, "out of memory at", 0);
    x->made[x->made_count++] = (struct made){copy, folder};
    return 0;
}

/* The length of path's first n components. */
static size_t components_length(const char* path, size_t n) {
    const char* end = path;
    for (size_t i = 0; i < n; ++i) {
        end = strchrnul(end, '/');
        if (i + 1 < n && *end) ++end;
    }
    return (size_t)(end - path);
}

/* Removes one made entry, reaching it folder by folder without following
   links. Its folder got the image's mode, maybe read-only, on the way out. */
static void remove_made(int dest_fd, struct made* m) {
    int parent = dest_fd;
    char* leaf = m->path;
    for (char* slash; (slash = strchr(leaf, '/')) != NULL; leaf = slash + 1) {
        *slash = '\0';
        int next = open_folder_at(parent, leaf);
        if (parent != dest_fd) close(parent);
        if (next < 0) return;
        parent = next;
    }
    if (parent != dest_fd) fchmod(parent, 0700);
    unlinkat(parent, leaf, m->folder ? AT_REMOVEDIR : 0);
    if (parent != dest_fd) close(parent);
}

/* Makes the folders on the current path that do not exist yet. A non-folder
   in the way (left in ./squashfs-root by an earlier extraction) is replaced. */
static int make_levels(struct extraction* x, const char* path) {
    for (size_t i = 1; i <= x->depth; ++i) {
        struct level* l = &x->levels[i];
        if (l->fd >= 0) continue;
        int parent = x->levels[i - 1].fd;
        int made = mkdirat(parent, l->name, 0700) == 0;
        if (!made && errno == EEXIST) {
            l->fd = open_folder_at(parent, l->name);
            if (l->fd >= 0) continue;
            made = unlinkat(parent, l->name, 0) == 0 && mkdirat(parent, l->name, 0700) == 0;
        }
        if (!made) return fail(x, path, "cannot make the folder for", errno);
        if (note_made(x, path, components_length(path, i), 1) != 0) return -1;
        l->fd = open_folder_at(parent, l->name);
        if (l->fd < 0) return fail(x, path, "cannot make the folder for", errno);
    }
    return 0;
}

/* Folders are made writable for their contents and get their own mode once
   their last entry is written. */
static int leave_level(struct extraction* x, const char* path) {
    struct level* l = &x->levels[x->depth--];
    if (l->fd < 0) return 0;
    int err = fchmod(l->fd, l->mode & 0777) != 0 ? errno : 0;
    close(l->fd);
    return err ? fail(x, path, "cannot set the mode of", err) : 0;
}

static int enter_level(struct extraction* x, const char* name, mode_t mode) {
    if (x->depth + 1 >= x->capacity) {
        size_t capacity = x->capacity * 2;
        struct level* levels = realloc(x->levels, capacity * sizeof *levels);
        if (!levels) return fail(x, name, "out of memory at", 0);
        x->levels = levels;
        x->capacity = capacity;
    }
    struct level* l = &x->levels[++x->depth];
    l->fd = -1;
    l->mode = mode;
    snprintf(l->name, sizeof l->name, "%s", name);
    return 0;
}

/* Runs make(dir, name) and, where an entry of that name is in the way,
   removes it and runs make again. */
static int replace_at(int dir, const char* name, int (*make)(int, const char*, void*), void* arg) {
    int r = make(dir, name, arg);
    if (r < 0 && errno == EEXIST) {
        if (unlinkat(dir, name, 0) != 0) return -1;
        r = make(dir, name, arg);
    }
    return r;
}

static int create_file(int dir, const char* name, void* arg) {
    (void)arg;
    return openat(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
}

static int create_link(int dir, const char* name, void* target) {
    return symlinkat(target, dir, name);
}

static int write_all(int fd, const char* p, size_t size) {
    while (size > 0) {
        ssize_t n = write(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        p += n;
        size -= (size_t)n;
    }
    return 0;
}

static int write_file(struct extraction* x, sqfs_inode* inode, const char* name, const char* path) {
    int dir = x->levels[x->depth].fd;
    int fd = replace_at(dir, name, create_file, NULL);
    if (fd < 0) return fail(x, path, "cannot create", errno);
    if (note_made(x, path, strlen(path), 0) != 0) {
        close(fd);
        return -1;
    }
    uint64_t size = inode->xtra.reg.file_size;
    for (uint64_t pos = 0; pos < size;) {
        sqfs_off_t n = (sqfs_off_t)(size - pos < COPY_CHUNK_BYTES ? size - pos : COPY_CHUNK_BYTES);
        if (sqfs_read_range(&x->fs, inode, (sqfs_off_t)pos, &n, x->buf) != SQFS_OK || n <= 0) {
            close(fd);
            return fail(x, path, "the image is damaged: cannot read", 0);
        }
        if (write_all(fd, x->buf, (size_t)n) != 0) {
            int err = errno;
            close(fd);
            return fail(x, path, "cannot write", err);
        }
        pos += (uint64_t)n;
    }
    int err = fchmod(fd, inode->base.mode & 0777) != 0 ? errno : 0;
    if (close(fd) != 0 && !err) err = errno;
    return err ? fail(x, path, "cannot write", err) : 0;
}

static int write_link(struct extraction* x, sqfs_inode* inode, const char* name, const char* path) {
    size_t size = inode->xtra.symlink_size + 1;
    char* target = malloc(size);
    if (!target) return fail(x, path, "out of memory at", 0);
    int r = 0;
    if (sqfs_readlink(&x->fs, inode, target, &size) != SQFS_OK)
        r = fail(x, path, "the image is damaged: cannot read the link", 0);
    else if (replace_at(x->levels[x->depth].fd, name, create_link, target) != 0)
        r = fail(x, path, "cannot create the link", errno);
    else
        r = note_made(x, path, strlen(path), 0);
    free(target);
    return r;
}

static int extract_entry(struct extraction* x, sqfs_traverse* trv, const char* pattern,
                         size_t* written) {
    const char* name = sqfs_dentry_name(&trv->entry);
    if (!safe_name(name))
        return fail(x, trv->path, "the image holds an entry with an unusable name:", 0);
    sqfs_inode inode;
    if (sqfs_inode_get(&x->fs, &inode, sqfs_dentry_inode(&trv->entry)) != SQFS_OK)
        return fail(x, trv->path, "the image is damaged: cannot read the inode of", 0);
    int wanted = !pattern || fnmatch(pattern, trv->path, 0) == 0;
    mode_t type = sqfs_dentry_mode(&trv->entry) & S_IFMT;
    if (type == S_IFDIR) {
        if (enter_level(x, name, inode.base.mode) != 0) return -1;
        if (!wanted) return 0;
        ++*written;
        return make_levels(x, trv->path);
    }
    /* Devices, pipes and sockets have no place in an application's tree. */
    if (!wanted || (type != S_IFREG && type != S_IFLNK)) return 0;
    if (make_levels(x, trv->path) != 0) return -1;
    ++*written;
    return type == S_IFREG ? write_file(x, &inode, name, trv->path)
                           : write_link(x, &inode, name, trv->path);
}

int squash_extract(const char* image, uint64_t offset, int dest_fd, const char* pattern,
                   size_t* written, char* why, size_t why_size) {
    struct extraction x = {.why = why, .why_size = why_size, .capacity = 16};
    *written = 0;
    if (sqfs_open_image(&x.fs, image, (size_t)offset) != SQFS_OK) {
        snprintf(why, why_size, "cannot read the squashfs image");
        return -1;
    }
    x.levels = malloc(x.capacity * sizeof *x.levels);
    x.buf = malloc(COPY_CHUNK_BYTES);
    sqfs_traverse trv;
    int r = -1;
    if (!x.levels || !x.buf) {
        snprintf(why, why_size, "out of memory");
    } else if (sqfs_traverse_open(&trv, &x.fs, sqfs_inode_root(&x.fs)) != SQFS_OK) {
        snprintf(why, why_size, "the image is damaged: cannot read its root folder");
    } else {
        x.levels[0].fd = dest_fd;
        r = 0;
        sqfs_err err = SQFS_OK;
        while (r == 0 && sqfs_traverse_next(&trv, &err)) {
            if (!trv.dir_end)
                r = extract_entry(&x, &trv, pattern, written);
            else if (x.depth > 0)
                r = leave_level(&x, trv.path);
        }
        if (r == 0 && err != SQFS_OK) {
            snprintf(why, why_size, "the image is damaged: cannot read its folders");
            r = -1;
        }
        while (x.depth > 0) {
            if (x.levels[x.depth].fd >= 0) close(x.levels[x.depth].fd);
            --x.depth;
        }
        sqfs_traverse_close(&trv);
    }
    /* The deepest first: a folder goes once its entries have. */
    while (x.made_count > 0) {
        struct made* m = &x.made[--x.made_count];
        if (r != 0) remove_made(dest_fd, m);
        free(m->path);
    }
    free(x.made);
    free(x.buf);
    free(x.levels);
    sqfs_destroy(&x.fs);
    return r;
}

/* ---- mounting ---- */

/* The kernel sends reads of the program's files while it loads them, several
   at a time (read-ahead), and decompressing them is most of a start's cost:
   they are answered by this many threads at once. */
enum { SERVING_THREADS_MAX = 4 };

/* The kernel asks for a mapped library a page fault at a time, 128 KiB at
   most, and the faulting thread waits for each answer. The programs and
   libraries in the image are therefore read through the mount as soon as it
   is up, by threads of their own, so that the serving threads decompress
   them side by side and the program finds most of them in the kernel's
   cache. A core is left to the program itself.
   The readers live in a process of their own, which holds nothing of the
   keeper's: a process that waits on its own mount cannot die once its
   request is with a serving thread (the kernel waits for the answer
   uninterruptibly, and the device stays open for as long as it waits), so
   a killed or crashed keeper would hang there with its mount. */
enum { AHEAD_THREADS_MAX = 3, AHEAD_CHUNK_BYTES = 1 << 20 };

/* One thread answering requests. Each has a squashfs reader of its own: the
   library's readers keep their block caches without any locking, so a
   reader is never shared between threads. */
struct server {
    struct squash_mount* m;
    sqfs reader;
    int has_reader;
    pthread_t thread;
    int started;
};

struct squash_mount {
    sqfs_ll* ll;
    sqfs_ll_chan chan;
    char* dir;
    char* image;
    uint64_t offset;
    /* Written by a serving thread that finds the session ended. */
    int gone_fd;
    /* Written once serving is to end: every serving thread stops. */
    int quit_fd;
    /* Set when the kernel ended the session: nothing is left to answer. */
    atomic_int gone;
};

/* One thread reading ahead: the files whose place in the image's order
   modulo count is its index. */
struct reader_ahead {
    struct squash_mount* m;
    size_t index, count;
    pthread_t thread;
};

/* Everything but the reads of opened files goes through the library's own
   operations, which share its inode table and caches: one at a time. */
static pthread_mutex_t library_lock = PTHREAD_MUTEX_INITIALIZER;

/* The reader of the thread answering the request; NULL where it could not
   be opened, and then the library's own, under its lock. */
static _Thread_local sqfs* thread_reader;

#define LOCKED(call)                         \
    do {                                     \
        pthread_mutex_lock(&library_lock);   \
        call;                                \
        pthread_mutex_unlock(&library_lock); \
    } while (0)

static void locked_lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
    LOCKED(sqfs_ll_op_lookup(req, parent, name));
}
static void locked_forget(fuse_req_t req, fuse_ino_t ino, uint64_t nlookup) {
    LOCKED(sqfs_ll_op_forget(req, ino, (unsigned long)nlookup));
}
static void locked_getattr(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi) {
    LOCKED(sqfs_ll_op_getattr(req, ino, fi));
}
static void locked_readlink(fuse_req_t req, fuse_ino_t ino) {
    LOCKED(sqfs_ll_op_readlink(req, ino));
}
static void locked_opendir(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi) {
    LOCKED(sqfs_ll_op_opendir(req, ino, fi));
}
static void locked_readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off,
                           struct fuse_file_info* fi) {
    LOCKED(sqfs_ll_op_readdir(req, ino, size, off, fi));
}
static void locked_releasedir(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi) {
    LOCKED(sqfs_ll_op_releasedir(req, ino, fi));
}
static void locked_statfs(fuse_req_t req, fuse_ino_t ino) {
    LOCKED(stfs_ll_op_statfs(req, ino));
}
static void locked_getxattr(fuse_req_t req, fuse_ino_t ino, const char* name, size_t size) {
    LOCKED(sqfs_ll_op_getxattr(req, ino, name, size));
}
static void locked_listxattr(fuse_req_t req, fuse_ino_t ino, size_t size) {
    LOCKED(sqfs_ll_op_listxattr(req, ino, size));
}
static void locked_create(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode,
                          struct fuse_file_info* fi) {
    LOCKED(sqfs_ll_op_create(req, parent, name, mode, fi));
}

/* An opened file carries its own copy of its inode, which any thread's
   reader can read from: an inode holds positions in the image only. */
static void open_file(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi) {
    if ((fi->flags & O_ACCMODE) != O_RDONLY) {
        fuse_reply_err(req, EROFS);
        return;
    }
    sqfs_inode* inode = malloc(sizeof *inode);
    if (!inode) {
        fuse_reply_err(req, ENOMEM);
        return;
    }
    sqfs_err err;
    LOCKED(err = sqfs_ll_inode(fuse_req_userdata(req), inode, ino));
    int fault = err != SQFS_OK ? ENOENT : S_ISDIR(inode->base.mode) ? EISDIR : 0;
    if (fault) {
        free(inode);
        fuse_reply_err(req, fault);
        return;
    }
    fi->fh = (uintptr_t)inode;
    /* The image never changes under the mount: what the kernel has cached of
       a file stays good when the file is opened again (the program's
       re-execution opens all its libraries again). */
    fi->keep_cache = 1;
    if (fuse_reply_open(req, fi) != 0) free(inode);
}

static void release_file(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi) {
    free((sqfs_inode*)(uintptr_t)fi->fh);
    fuse_reply_err(req, 0);
}

static void read_file(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off,
                      struct fuse_file_info* fi) {
    sqfs_inode* inode = (sqfs_inode*)(uintptr_t)fi->fh;
    uint64_t file_size = inode->xtra.reg.file_size;
    if (off < 0 || (uint64_t)off >= file_size) {
        fuse_reply_buf(req, NULL, 0);
        return;
    }
    if (size > file_size - (uint64_t)off) size = (size_t)(file_size - (uint64_t)off);
    char* buf = malloc(size);
    if (!buf) {
        fuse_reply_err(req, ENOMEM);
        return;
    }
    sqfs_off_t n = (sqfs_off_t)size;
    sqfs_err err;
    if (thread_reader)
        err = sqfs_read_range(thread_reader, inode, off, &n, buf);
    else
        LOCKED(err = sqfs_read_range(&((sqfs_ll*)fuse_req_userdata(req))->fs, inode, off, &n, buf));
    if (err != SQFS_OK)
        fuse_reply_err(req, EIO);
    else
        fuse_reply_buf(req, buf, (size_t)n);
    free(buf);
}

static struct fuse_lowlevel_ops operations = {
    .lookup = locked_lookup,
    .forget = locked_forget,
    .getattr = locked_getattr,
    .readlink = locked_readlink,
    .open = open_file,
    .read = read_file,
    .release = release_file,
    .opendir = locked_opendir,
    .readdir = locked_readdir,
    .releasedir = locked_releasedir,
    .statfs = locked_statfs,
    .getxattr = locked_getxattr,
    .listxattr = locked_listxattr,
    .create = locked_create,
};

/* Standard error while mounting goes into a pipe, which the FUSE library's
   own messages and those of the fusermount3 it starts fit into many times. */
struct capture {
    int saved;
    int pipe[2];
};

static int capture_begin(struct capture* c) {
    if (pipe2(c->pipe, O_CLOEXEC | O_NONBLOCK) != 0) return -1;
    c->saved = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    if (c->saved < 0 || dup2(c->pipe[1], STDERR_FILENO) < 0) {
        if (c->saved >= 0) close(c->saved);
        close(c->pipe[0]);
        close(c->pipe[1]);
        return -1;
    }
    return 0;
}

/* Restores standard error and leaves what was written as one line. */
static void capture_end(struct capture* c, char* text, size_t size) {
    dup2(c->saved, STDERR_FILENO);
    close(c->saved);
    close(c->pipe[1]);
    size_t used = 0;
    ssize_t n;
    while (used + 1 < size && (n = read(c->pipe[0], text + used, size - used - 1)) > 0)
        used += (size_t)n;
    close(c->pipe[0]);
    text[used] = '\0';
    while (used > 0 && (text[used - 1] == '\n' || text[used - 1] == ' ')) text[--used] = '\0';
    for (char* p = text; *p; ++p)
        if (*p == '\n') *p = ' ';
}

struct squash_mount* squash_mount(const char* image, uint64_t offset, const char* dir, char* why,
                                  size_t why_size) {
    struct squash_mount* m = calloc(1, sizeof *m);
    if (m) m->quit_fd = m->gone_fd = -1;
    if (!m || !(m->dir = strdup(dir)) || !(m->image = strdup(image)) ||
        (m->quit_fd = eventfd(0, EFD_CLOEXEC)) < 0 || (m->gone_fd = eventfd(0, EFD_CLOEXEC)) < 0) {
        if (m) {
            if (m->quit_fd >= 0) close(m->quit_fd);
            free(m->dir);
            free(m->image);
        }
        free(m);
        snprintf(why, why_size, "out of memory");
        return NULL;
    }
    m->offset = offset;

    char said[1024] = "";
    struct capture capture;
    int captured = capture_begin(&capture) == 0;
    sqfs_err err = SQFS_ERR;
    m->ll = sqfs_ll_open(image, (size_t)offset);
    if (m->ll) {
        /* "subtype" makes the mount's type fuse.appimage, so that it is
           told apart from other FUSE mounts. */
        char* argv[] = {"appimage", "-o", "ro,subtype=appimage", NULL};
        struct fuse_args args = FUSE_ARGS_INIT(3, argv);
        err = sqfs_ll_mount(&m->chan, dir, &args, &operations, sizeof operations, m->ll);
        fuse_opt_free_args(&args);
    }
    if (captured) capture_end(&capture, said, sizeof said);
    if (err == SQFS_OK) {
        if (said[0]) fprintf(stderr, "%s\n", said);
        return m;
    }
    snprintf(why, why_size, "%s", said[0] ? said : "the FUSE library refused the mount");
    if (m->ll) {
        sqfs_ll_destroy(m->ll);
        free(m->ll);
    }
    close(m->quit_fd);
    close(m->gone_fd);
    free(m->image);
    free(m->dir);
    free(m);
    return NULL;
}

/* Reads one request and answers it. Returns 0 once the session is over. */
static int serve_one(struct fuse_session* se, struct fuse_buf* buf) {
    int n = fuse_session_receive_buf(se, buf);
    /* EAGAIN: another thread took the request this one woke for. */
    if (n == -EINTR || n == -EAGAIN) return 1;
    /* 0: the kernel ended the session (the mount was unmounted). */
    if (n <= 0) return 0;
    fuse_session_process_buf(se, buf);
    return !fuse_session_exited(se);
}

/* Answers requests until quit_fd becomes readable or the mount goes away. */
static void serve_until_stopped(struct server* s) {
    struct squash_mount* m = s->m;
    struct fuse_session* se = m->chan.session;
    thread_reader = s->has_reader ? &s->reader : NULL;
    struct fuse_buf buf = {0};
    struct pollfd fds[2] = {{.fd = fuse_session_fd(se), .events = POLLIN},
                            {.fd = m->quit_fd, .events = POLLIN}};
    for (;;) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[1].revents) break;
        if (fds[0].revents && !serve_one(se, &buf)) {
            atomic_store(&m->gone, 1);
            break;
        }
    }
    free(buf.mem);
    /* Ended by the kernel, or by a failure of its own: serving ends. */
    eventfd_write(m->gone_fd, 1);
}

static void* serving_thread(void* arg) {
    serve_until_stopped(arg);
    return NULL;
}

static int is_elf(sqfs* fs, sqfs_inode* inode) {
    static const char magic[] = {0x7f, 'E', 'L', 'F'};
    char head[sizeof magic];
    sqfs_off_t n = sizeof head;
    return inode->xtra.reg.file_size >= sizeof head &&
           sqfs_read_range(fs, inode, 0, &n, head) == SQFS_OK && n == sizeof head &&
           memcmp(head, magic, sizeof magic) == 0;
}

/* Reads the file through the mount, into nothing. */
static void read_through_mount(struct squash_mount* m, const char* path, char* buf) {
    char full[PATH_MAX];
    if (snprintf(full, sizeof full, "%s/%s", m->dir, path) >= (int)sizeof full) return;
    int fd = open(full, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return;
    while (read(fd, buf, AHEAD_CHUNK_BYTES) > 0) {
    }
    close(fd);
}

static void* reading_ahead_thread(void* arg) {
    struct reader_ahead* r = arg;
    struct squash_mount* m = r->m;
    sqfs fs;
    if (sqfs_open_image(&fs, m->image, (size_t)m->offset) != SQFS_OK) return NULL;
    char* buf = malloc(AHEAD_CHUNK_BYTES);
    sqfs_traverse trv;
    if (buf && sqfs_traverse_open(&trv, &fs, sqfs_inode_root(&fs)) == SQFS_OK) {
        sqfs_err err = SQFS_OK;
        size_t place = 0;
        while (sqfs_traverse_next(&trv, &err)) {
            if (trv.dir_end || (sqfs_dentry_mode(&trv.entry) & S_IFMT) != S_IFREG) continue;
            if (place++ % r->count != r->index) continue;
            sqfs_inode inode;
            if (sqfs_inode_get(&fs, &inode, sqfs_dentry_inode(&trv.entry)) == SQFS_OK &&
                is_elf(&fs, &inode))
                read_through_mount(m, trv.path, buf);
        }
        sqfs_traverse_close(&trv);
    }
    free(buf);
    sqfs_destroy(&fs);
    return NULL;
}

/* The process reading ahead, reaped as soon as it is done: it would
   otherwise stay a zombie of the keeper for the whole run. The lock keeps
   its pid from being signalled once reaped (and maybe reused). */
struct ahead {
    pid_t pid;
    pthread_mutex_t lock;
    int reaped;
    pthread_t reaper;
    int reaping;
};

static void* reap_ahead(void* arg) {
    struct ahead* a = arg;
    siginfo_t info;
    /* Waits for its end without reaping it, so that it stays signallable. */
    while (waitid(P_PID, (id_t)a->pid, &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    pthread_mutex_lock(&a->lock);
    while (waitpid(a->pid, NULL, 0) < 0 && errno == EINTR) {
    }
    a->reaped = 1;
    pthread_mutex_unlock(&a->lock);
    return NULL;
}

/* Starts the process reading ahead; the keeper ends it with SIGKILL. */
static void start_reading_ahead(struct ahead* a, struct squash_mount* m, size_t count) {
    pid_t keeper = getpid();
    a->reaped = a->reaping = 0;
    pthread_mutex_init(&a->lock, NULL);
    a->pid = fork();
    if (a->pid > 0) {
        a->reaping = pthread_create(&a->reaper, NULL, reap_ahead, a) == 0;
        return;
    }
    if (a->pid < 0) return;
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != keeper) _exit(0);
    /* The FUSE device above all: open here, it would keep the mount's
       connection up past the keeper's end. */
    close_range(STDERR_FILENO + 1, ~0U, 0);
    struct reader_ahead ahead[AHEAD_THREADS_MAX];
    size_t started = 0;
    for (size_t i = 0; i < count; ++i) {
        ahead[started] = (struct reader_ahead){.m = m, .index = i, .count = count};
        started += pthread_create(&ahead[started].thread, NULL, reading_ahead_thread,
                                  &ahead[started]) == 0;
    }
    for (size_t i = 0; i < started; ++i) pthread_join(ahead[i].thread, NULL);
    _exit(0);
}

static void end_reading_ahead(struct ahead* a) {
    if (a->pid <= 0) return;
    pthread_mutex_lock(&a->lock);
    if (!a->reaped) kill(a->pid, SIGKILL);
    pthread_mutex_unlock(&a->lock);
    if (a->reaping)
        pthread_join(a->reaper, NULL);
    else
        while (waitpid(a->pid, NULL, 0) < 0 && errno == EINTR) {
        }
    pthread_mutex_destroy(&a->lock);
    a->pid = -1;
}

/* Between 1 and max, and no more than the cores online less spare. */
static size_t threads_for_cores(long spare, size_t max) {
    long n = sysconf(_SC_NPROCESSORS_ONLN) - spare;
    return n < 1 ? 1 : (size_t)n > max ? max : (size_t)n;
}

void squash_serve(struct squash_mount* m, int stop_fd) {
    struct fuse_session* se = m->chan.session;
    /* All threads wait for the device in poll; the one that does not get a
       request must come back to poll, where it sees a stop, instead of
       blocking in read. */
    int fd = fuse_session_fd(se);
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    /* Forked while this process has one thread only; its reads wait in the
       kernel until the serving threads are there. */
    struct ahead ahead;
    start_reading_ahead(&ahead, m, threads_for_cores(1, AHEAD_THREADS_MAX));
    struct server servers[SERVING_THREADS_MAX] = {0};
    size_t count = threads_for_cores(0, SERVING_THREADS_MAX), serving = 0;
    for (size_t i = 0; i < count; ++i) {
        servers[i].m = m;
        servers[i].has_reader =
            sqfs_open_image(&servers[i].reader, m->image, (size_t)m->offset) == SQFS_OK;
        servers[i].started =
            pthread_create(&servers[i].thread, NULL, serving_thread, &servers[i]) == 0;
        serving += (size_t)servers[i].started;
    }
    if (serving) {
        struct pollfd fds[2] = {{.fd = stop_fd, .events = POLLIN},
                                {.fd = m->gone_fd, .events = POLLIN}};
        while (!fds[0].revents && !fds[1].revents)
            if (poll(fds, 2, -1) < 0 && errno != EINTR) break;
    } else {
        /* No thread of its own: this one serves, until the stop, and nothing
           is read ahead. */
        end_reading_ahead(&ahead);
        struct pollfd stop = {.fd = stop_fd, .events = POLLIN};
        struct pollfd device = {.fd = fd, .events = POLLIN};
        struct fuse_buf buf = {0};
        thread_reader = servers[0].has_reader ? &servers[0].reader : NULL;
        while (poll(&stop, 1, 0) == 0 && !atomic_load(&m->gone))
            if (poll(&device, 1, 100) == 1 && !serve_one(se, &buf)) atomic_store(&m->gone, 1);
        free(buf.mem);
    }
    /* The readers ahead first, while what they asked for is still answered. */
    end_reading_ahead(&ahead);
    eventfd_write(m->quit_fd, 1);
    for (size_t i = 0; i < count; ++i)
        if (servers[i].started) pthread_join(servers[i].thread, NULL);
    /* The program's last closes reach the kernel before its exit does, so
       their release requests are queued by now: answered, they free the
       handles of the program's open files. */
    struct fuse_buf buf = {0};
    struct pollfd device = {.fd = fd, .events = POLLIN};
    int open = !atomic_load(&m->gone) && !fuse_session_exited(se);
    thread_reader = servers[0].has_reader ? &servers[0].reader : NULL;
    while (open && poll(&device, 1, 0) == 1) open = serve_one(se, &buf);
    free(buf.mem);
    thread_reader = NULL;
    for (size_t i = 0; i < count; ++i)
        if (servers[i].has_reader) sqfs_destroy(&servers[i].reader);
}

void squash_unmount(struct squash_mount* m) {
    sqfs_ll_unmount(&m->chan, m->dir);
    sqfs_ll_destroy(m->ll);
    free(m->ll);
    close(m->quit_fd);
    close(m->gone_fd);
    free(m->image);
    free(m->dir);
    free(m);
}
