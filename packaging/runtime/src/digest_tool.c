/* Writes the digest of an AppImage's image into its runtime, as the last
   step of making it, and checks the file as the runtime will:
   appimage-digest FILE */
#define _GNU_SOURCE
#include "digest.h"
#include "image.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: appimage-digest FILE\n");
        return 2;
    }
    char why[WHY_MAX];
    uint64_t offset;
    int fd = open(argv[1], O_RDWR | O_CLOEXEC);
    int ok = fd >= 0;
    if (!ok)
        snprintf(why, sizeof why, "cannot open: %s", strerror(errno));
    else
        ok = image_offset(fd, &offset, why, sizeof why) == 0 &&
             image_check(fd, offset, why, sizeof why) == 0 &&
             digest_write(fd, offset, why, sizeof why) == 0 &&
             digest_check(fd, offset, DIGEST_WHOLE, why, sizeof why) == 0;
    if (fd >= 0) close(fd);
    if (!ok) {
        fprintf(stderr, "appimage-digest: %s: %s\n", argv[1], why);
        return 1;
    }
    return 0;
}
