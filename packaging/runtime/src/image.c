/*
 * Finds where the squashfs image begins behind a 64-bit ELF runtime and checks that its superblock
 * makes sense. The start is not stored anywhere: it is the furthest point in the file that the
 * ELF's section headers or section contents reach. The caller passes that offset on to the
 * superblock check, which reads 96 bytes and tests their fields against each other and against the
 * file's length. Both functions return 0, or -1 with a message in why.
 */
#define _GNU_SOURCE
#include "image.h"

#include "squash.h"

#include <elf.h>
#include <endian.h>
#include <errno.h>
#include <inttypes.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static uint64_t max_u64(uint64_t a, uint64_t b) {
    return a > b ? a : b;
}

/* Takes the largest end among the section header table and the sections. If the headers end at
   50000 and the last section at 48000, the image starts at 50000. *offset is set only on success. */
int image_offset(int fd, uint64_t* offset, char* why, size_t why_size) {
    struct stat st;
    Elf64_Ehdr eh;
    if (fstat(fd, &st) != 0 || read_at(fd, &eh, sizeof eh, 0) != 0 ||
        memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64) {
        snprintf(why, why_size, "the file does not start with a 64-bit ELF header");
        return -1;
    }
    /* Entries are read below as Elf64_Shdr at steps of that size, so any other size would misplace
       them. Without sections the field does not matter. */
    if (eh.e_shnum > 0 && eh.e_shentsize != sizeof(Elf64_Shdr)) {
        snprintf(why, why_size, "the ELF header gives a section header size of %u", eh.e_shentsize);
        return -1;
    }
    uint64_t size = (uint64_t)st.st_size;
    /* The product of two 16-bit fields cannot overflow 64 bits, but adding e_shoff can wrap; a sum
       below e_shoff shows that. */
    uint64_t end = eh.e_shoff + (uint64_t)eh.e_shnum * eh.e_shentsize;
    if (end < eh.e_shoff || end > size) {
        snprintf(why, why_size, "the ELF section headers end past the end of the file");
        return -1;
    }
    for (unsigned i = 0; i < eh.e_shnum; ++i) {
        Elf64_Shdr sh;
        if (read_at(fd, &sh, sizeof sh, eh.e_shoff + (uint64_t)i * sizeof sh) != 0) {
            snprintf(why, why_size, "cannot read ELF section header %u", i);
            return -1;
        }
        /* Such a section, like .bss, has a size but no bytes in the file; counting it would push
           the image's start too far. */
        if (sh.sh_type == SHT_NOBITS) continue;
        uint64_t section_end = sh.sh_offset + sh.sh_size;
        /* The same wrap test as for the header table, so a huge size cannot pass as a small end. */
        if (section_end < sh.sh_offset || section_end > size) {
            snprintf(why, why_size, "ELF section %u ends past the end of the file", i);
            return -1;
        }
        end = max_u64(end, section_end);
    }
    *offset = end;
    return 0;
}

/* The squashfs 4.0 superblock, little-endian on disk. */
enum {
    SB_SIZE = 96,
    /* Read as little-endian, this is the bytes 68 73 71 73 in hex, "hsqs" in the file. */
    SB_MAGIC = 0x73717368,
};

/* The compressions squashfs 4.0 knows, by their superblock id. */
static const char* const compression_names[] = {NULL, "gzip", "lzma", "lzo", "xz", "lz4", "zstd"};

/* The start an absent optional table (xattrs, fragments, export) is given. */
static const uint64_t absent_table = UINT64_MAX;

/* Always returns -1, so a check can return its result directly. */
static int damaged(char* why, size_t why_size, const char* what) {
    snprintf(why, why_size, "the squashfs superblock is damaged: %s", what);
    return -1;
}

/* Each test relies on the ones before it: length, then magic number, version, block size,
   compression, image size and table order. */
int image_check(int fd, uint64_t offset, char* why, size_t why_size) {
    struct stat st;
    if (fstat(fd, &st) != 0) {
        snprintf(why, why_size, "cannot read the file: %s", strerror(errno));
        return -1;
    }
    uint64_t size = (uint64_t)st.st_size;
    /* Tested before the subtraction below, which would otherwise wrap to a huge length. */
    if (offset >= size) {
        snprintf(why, why_size,
                 "no squashfs image follows the runtime: the file ends at byte %" PRIu64
                 ", where the image should start",
                 size);
        return -1;
    }
    uint64_t avail = size - offset;
    unsigned char sb[SB_SIZE];
    /* The length is tested first, so a short file is not read past its end. */
    if (avail < SB_SIZE || read_at(fd, sb, sizeof sb, offset) != 0) {
        snprintf(why, why_size,
                 "the squashfs image is cut off: only %" PRIu64 " bytes follow the runtime", avail);
        return -1;
    }
    if (le32_at(sb + 0) != SB_MAGIC) {
        snprintf(why, why_size,
                 "no squashfs image at byte %" PRIu64
                 " (the superblock's magic number is wrong: a damaged image or a bare runtime)",
                 offset);
        return -1;
    }
    /* The fields are picked by their byte offset on disk, so the compiler's struct layout plays no
       part; those not needed here are skipped. */
    uint32_t inodes = le32_at(sb + 4);
    uint32_t block_size = le32_at(sb + 12);
    uint16_t compression = le16_at(sb + 20);
    uint16_t block_log = le16_at(sb + 22);
    uint16_t ids = le16_at(sb + 26);
    uint16_t major = le16_at(sb + 28);
    uint16_t minor = le16_at(sb + 30);
    /* Two values in one: 0x1230040 means block start 0x123 and offset 0x40 within the block. */
    uint64_t root_inode = le64_at(sb + 32);
    uint64_t bytes_used = le64_at(sb + 40);
    uint64_t id_table = le64_at(sb + 48);
    uint64_t xattr_table = le64_at(sb + 56);
    uint64_t inode_table = le64_at(sb + 64);
    uint64_t directory_table = le64_at(sb + 72);
    uint64_t fragment_table = le64_at(sb + 80);
    uint64_t lookup_table = le64_at(sb + 88);

    char what[128];
    if (major != 4 || minor != 0) {
        snprintf(what, sizeof what, "version %u.%u, where 4.0 is read", major, minor);
        return damaged(why, why_size, what);
    }
    /* Data blocks are 4 KiB to 1 MiB, a power of two the superblock gives twice. */
    if (block_log < 12 || block_log > 20 || block_size != (1u << block_log)) {
        snprintf(what, sizeof what, "block size %" PRIu32 " with log %u", block_size, block_log);
        return damaged(why, why_size, what);
    }
    /* Two different failures: a compression known by name but not built into this runtime is no
       damage and gets its own message, while an unknown id counts as damage. */
    if (!squash_compression_supported(compression)) {
        if (compression < sizeof compression_names / sizeof compression_names[0] &&
            compression_names[compression]) {
            snprintf(why, why_size,
                     "the squashfs image is compressed with %s, which this runtime does not read",
                     compression_names[compression]);
            return -1;
        }
        /* Reached by ids past the end of the names, and by 0, whose entry is NULL. */
        snprintf(what, sizeof what, "unknown compression %u", compression);
        return damaged(why, why_size, what);
    }
    if (bytes_used < SB_SIZE)
        return damaged(why, why_size, "it gives the image a size smaller than itself");
    /* Only a size beyond the file's end is refused; a smaller one passes, so bytes may follow the
       image. */
    if (bytes_used > avail) {
        snprintf(why, why_size,
                 "the squashfs image is cut off: it is %" PRIu64 " bytes long, but only %" PRIu64
                 " bytes follow the runtime",
                 bytes_used, avail);
        return -1;
    }
    /* Even an empty image has a root folder, which takes an inode and an owner. */
    if (inodes == 0 || ids == 0)
        return damaged(why, why_size, "it counts no inodes or no owner ids");
    /* In their order on disk, so the directory table starts inside too. */
    if (inode_table < SB_SIZE || directory_table <= inode_table || id_table < directory_table ||
        id_table >= bytes_used)
        return damaged(why, why_size, "its tables lie outside the image");
    const uint64_t optional_tables[] = {xattr_table, fragment_table, lookup_table};
    /* These tables have no required order here; each must be absent or start within the image. */
    for (size_t i = 0; i < sizeof optional_tables / sizeof optional_tables[0]; ++i) {
        uint64_t start = optional_tables[i];
        if (start != absent_table && start >= bytes_used)
            return damaged(why, why_size, "its tables lie outside the image");
    }
    /* The root inode's reference: metadata block start (relative to the inode
       table) above 16 bits, offset into the 8 KiB block below. */
    if ((root_inode >> 16) >= directory_table - inode_table || (root_inode & 0xffff) >= 8192)
        return damaged(why, why_size, "its root inode lies outside the inode table");
    /* Only the superblock was read, so damage inside the tables or the data does not show here;
       finding that is left to the digest. */
    return 0;
}
