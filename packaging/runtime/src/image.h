/* The file an AppImage is: an ELF program followed by a squashfs image. */
#ifndef APPIMAGE_RUNTIME_IMAGE_H
#define APPIMAGE_RUNTIME_IMAGE_H

#include <endian.h>
#include <errno.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

/* Room for one line of explanation, paths included. */
#define WHY_MAX 8192

/* Reads exactly size bytes at pos, across short reads and interruptions.
   Returns 0, or -1 at the end of the file or on an error. */
static inline int read_at(int fd, void* buf, size_t size, uint64_t pos) {
    char* p = buf;
    while (size > 0) {
        ssize_t n = pread(fd, p, size, (off_t)pos);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return -1;
        p += n;
        size -= (size_t)n;
        pos += (uint64_t)n;
    }
    return 0;
}

/* The little-endian numbers of the image's and the runtime's own records,
   read from bytes of any alignment. */
static inline uint16_t le16_at(const unsigned char* p) {
    uint16_t v;
    memcpy(&v, p, sizeof v);
    return le16toh(v);
}

static inline uint32_t le32_at(const unsigned char* p) {
    uint32_t v;
    memcpy(&v, p, sizeof v);
    return le32toh(v);
}

static inline uint64_t le64_at(const unsigned char* p) {
    uint64_t v;
    memcpy(&v, p, sizeof v);
    return le64toh(v);
}

/* The byte where the appended image starts: the end of the ELF file, which is
   the end of its section header table or of its last section, whichever is
   later. Returns 0, or -1 with the reason in why. */
int image_offset(int fd, uint64_t* offset, char* why, size_t why_size);

/* Checks the superblock at offset against the file, so that a file cut off
   inside the image, a damaged superblock or a runtime with no image behind it
   is refused before anything mounts or reads it. Returns 0, or -1 with the
   reason in why. */
int image_check(int fd, uint64_t offset, char* why, size_t why_size);

#endif
