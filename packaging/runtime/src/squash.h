/* Reading the appended squashfs image: served through FUSE, or extracted. */
#ifndef APPIMAGE_RUNTIME_SQUASH_H
#define APPIMAGE_RUNTIME_SQUASH_H

#include <stddef.h>
#include <stdint.h>

/* Whether the squashfs reader decompresses this superblock compression id. */
int squash_compression_supported(unsigned id);

/* Writes the image's tree below the folder dest_fd: regular files with their
   permission bits, symbolic links as links, folders; only the paths matching
   the shell pattern if one is given (their folders are made as needed).
   Counts the entries written in *written. Returns 0, or -1 with the reason;
   what a failed extraction wrote is taken out again. */
int squash_extract(const char* image, uint64_t offset, int dest_fd, const char* pattern,
                   size_t* written, char* why, size_t why_size);

struct squash_mount;

/* Mounts the image read-only at dir. Whatever the FUSE library and
   fusermount3 print while mounting ends up in why (on failure) rather than on
   standard error. Returns NULL on failure. */
struct squash_mount* squash_mount(const char* image, uint64_t offset, const char* dir, char* why,
                                  size_t why_size);

/* Answers the kernel's requests until stop_fd becomes readable (its writer
   closed it) or the mount goes away. */
void squash_serve(struct squash_mount* m, int stop_fd);

/* Unmounts (lazily: a process still inside loses its files, never hangs the
   unmount) and frees the mount. */
void squash_unmount(struct squash_mount* m);

#endif
