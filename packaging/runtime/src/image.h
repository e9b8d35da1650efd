/* The file an AppImage is: an ELF program followed by a squashfs image. */
#ifndef APPIMAGE_RUNTIME_IMAGE_H
#define APPIMAGE_RUNTIME_IMAGE_H

#include <stddef.h>
#include <stdint.h>

/* Room for one line of explanation, paths included. */
#define WHY_MAX 8192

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
