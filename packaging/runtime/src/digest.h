/* The image's digest, written into a section of the runtime's own file when
   the AppImage is made. The squashfs reader trusts every byte of the image
   (squashfs carries no checksum of its own): a damaged image either crashes
   it or gives damaged files, so an image that fails its digest is refused
   before the reader gets to it. A fast hash is enough against damage; the
   AppImage is a program its user trusts anyway. */
#ifndef APPIMAGE_RUNTIME_DIGEST_H
#define APPIMAGE_RUNTIME_DIGEST_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* XXH64, fed piece by piece. */
struct xxh64 {
    uint64_t acc[4];
    uint64_t total;
    uint64_t seed;
    unsigned char stripe[32];
    size_t held;
};
void xxh64_begin(struct xxh64* h, uint64_t seed);
void xxh64_add(struct xxh64* h, const void* data, size_t size);
uint64_t xxh64_end(const struct xxh64* h);

enum digest_extent {
    /* The superblock and the tables after the data (inodes, folders,
       fragments, ids...): what the reader needs before it reads any file,
       and a short read at the end of the image. */
    DIGEST_TABLES,
    DIGEST_WHOLE
};

/* Checks the image at offset against the digest in the same file. A file
   whose runtime holds no digest (an image appended by hand) passes.
   Returns 0, or -1 with the reason in why ("the image is damaged: ..."). */
int digest_check(int fd, uint64_t offset, enum digest_extent extent, char* why, size_t why_size);

/* Writes the digest of the image at offset into the file's digest section;
   fd is open for reading and writing. Returns 0, or -1 with the reason. */
int digest_write(int fd, uint64_t offset, char* why, size_t why_size);

/* Checks the whole image in a thread of its own while the program runs from
   the mounted image; without a thread the check is made at once. NULL, with
   errno saying why, where no watch can be set up (no memory, no descriptor):
   then nothing checks the image, and the caller checks it with digest_check
   before the program reads any of it. */
struct digest_watch* digest_watch_start(int fd, uint64_t offset);

/* A descriptor that becomes readable once the verdict is in (-1 for NULL);
   digest_watch_failed then reads it and says whether the image is damaged,
   which the caller answers by ending the program. */
int digest_watch_fd(const struct digest_watch* w);
int digest_watch_failed(struct digest_watch* w);

/* Waits for the verdict and frees the watch. Returns 0, or -1 with the
   reason in why; for NULL, which checked nothing, -1. */
int digest_watch_end(struct digest_watch* w, char* why, size_t why_size);

#ifdef __cplusplus
}
#endif

#endif
