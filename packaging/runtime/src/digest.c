/*
 * Hashes the squashfs image that starts at a given offset in a file and keeps the result in a
 * 40-byte record inside a section of the runtime's ELF in that same file. Checking and writing
 * share one path: find the record through the section headers, measure the image, take the start
 * of its tables from the superblock, then hash in chunks with a streaming XXH64. The check
 * compares the results with the record, cheapest test first, while the write stores them over the
 * old record. A watch runs the full check on its own thread and reports through an eventfd; its
 * owner polls that, reads it, and ends the watch to join the thread and free it.
 */
#define _GNU_SOURCE
#include "digest.h"

#include "image.h"

#include <elf.h>
#include <endian.h>
#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

/* ---- XXH64, after its published description ---- */

static const uint64_t prime1 = 0x9E3779B185EBCA87ull;
static const uint64_t prime2 = 0xC2B2AE3D27D4EB4Full;
static const uint64_t prime3 = 0x165667B19E3779F9ull;
static const uint64_t prime4 = 0x85EBCA77C2B2AE63ull;
static const uint64_t prime5 = 0x27D4EB2F165667C5ull;

/* r must stay between 1 and 63, as a shift by 64 is undefined; the callers pass only constants in
   that range. */
static uint64_t rotl(uint64_t x, int r) {
    return x << r | x >> (64 - r);
}

/* One XXH64 round. Products and sums are meant to wrap modulo 2^64, which unsigned arithmetic
   guarantees. */
static uint64_t mix_lane(uint64_t acc, uint64_t lane) {
    return rotl(acc + lane * prime2, 31) * prime1;
}

/* Folds one accumulator into the final hash, after a round of its own that starts from zero. */
static uint64_t merge_acc(uint64_t h, uint64_t acc) {
    return (h ^ mix_lane(0, acc)) * prime1 + prime4;
}

/* Takes exactly 32 bytes from p, 8 for each accumulator. The four lanes never mix here; xxh64_end
   brings them together. */
static void add_stripe(struct xxh64* h, const unsigned char* p) {
    for (int i = 0; i < 4; ++i) h->acc[i] = mix_lane(h->acc[i], le64_at(p + 8 * i));
}

/* Must come before the first xxh64_add, also when a state is used again: it clears the byte count
   and the held bytes. With a small seed the last accumulator wraps below zero, as intended. */
void xxh64_begin(struct xxh64* h, uint64_t seed) {
    memset(h, 0, sizeof *h);
    h->seed = seed;
    h->acc[0] = seed + prime1 + prime2;
    h->acc[1] = seed + prime2;
    h->acc[2] = seed;
    h->acc[3] = seed - prime1;
}

/* The hash depends only on the bytes, not on how calls split them, because an incomplete stripe
   waits in h->stripe. With 20 bytes held and 50 added, 12 complete the held stripe, 32 are hashed
   straight from the input and the last 6 are held. */
void xxh64_add(struct xxh64* h, const void* data, size_t size) {
    const unsigned char* p = data;
    h->total += size;
    if (h->held > 0) {
        size_t take = sizeof h->stripe - h->held < size ? sizeof h->stripe - h->held : size;
        memcpy(h->stripe + h->held, p, take);
        h->held += take;
        p += take;
        size -= take;
        /* The stripe is still short and the input is used up. Going on would reach the copy at the
           end, which sets held to the zero bytes left and so loses what was gathered. */
        if (h->held < sizeof h->stripe) return;
        add_stripe(h, h->stripe);
        h->held = 0;
    }
    for (; size >= sizeof h->stripe; p += sizeof h->stripe, size -= sizeof h->stripe)
        add_stripe(h, p);
    /* Fewer than 32 bytes are left, so they fit, and held is below 32 whenever this function
       returns. */
    memcpy(h->stripe, p, size);
    h->held = size;
}

/* Leaves the state untouched. The held bytes are the tail: 15 of them go in as one step of 8, one
   of 4 and three single bytes. */
uint64_t xxh64_end(const struct xxh64* h) {
    uint64_t r;
    /* Below 32 bytes in total no stripe ever reached the accumulators, so the hash starts from the
       seed alone. */
    if (h->total >= sizeof h->stripe) {
        r = rotl(h->acc[0], 1) + rotl(h->acc[1], 7) + rotl(h->acc[2], 12) + rotl(h->acc[3], 18);
        for (int i = 0; i < 4; ++i) r = merge_acc(r, h->acc[i]);
    } else {
        r = h->seed + prime5;
    }
    /* The length goes in too, so inputs of different length start their tail from different
       values. */
    r += h->total;
    const unsigned char* p = h->stripe;
    size_t n = h->held;
    for (; n >= 8; p += 8, n -= 8) r = rotl(r ^ mix_lane(0, le64_at(p)), 27) * prime1 + prime4;
    if (n >= 4) {
        r = rotl(r ^ (uint64_t)le32_at(p) * prime1, 23) * prime2 + prime3;
        p += 4;
        n -= 4;
    }
    for (; n > 0; ++p, --n) r = rotl(r ^ *p * prime5, 11) * prime1;
    /* The last shifts and multiplications let each input bit affect the whole result. */
    r ^= r >> 33;
    r *= prime2;
    r ^= r >> 29;
    r *= prime3;
    r ^= r >> 32;
    return r;
}

/* ---- the record in the runtime's file ---- */

/* mark, image size, tables start, tables hash, whole hash: little-endian,
   8 bytes each. Sizes and starts count from the image's first byte. */
enum { RECORD_SIZE = 40, SUPERBLOCK_SIZE = 96 };

/* Exactly eight characters with no terminating NUL, so it is compared by size with memcmp, never
   as a string. */
static const char record_mark[8] = {'i', 'm', 'g', 'd', 'g', 's', 't', '1'};
/* Its size of 14 includes the NUL, which find_record compares as well, so a longer name with this
   beginning does not match. */
static const char section_name[] = ".image_digest";

/* The record as the runtime is built: its mark, and zeros where the
   packaging writes the digest. Found by its section in the file, never read
   through this variable, whose contents the compiler knows. */
__attribute__((used, section(".image_digest"),
               aligned(8))) static const char digest_slot[RECORD_SIZE] = {'i', 'm', 'g', 'd',
                                                                          'g', 's', 't', '1'};

/* The four values after the mark, in the host's byte order. hash_image sets only the two hashes;
   size and tables start come from elsewhere. */
struct record {
    uint64_t image_size, tables_start, tables_hash, whole_hash;
};

/* What the hashes start from, so that a table never hashes like its image. */
static const uint64_t tables_seed = 1, whole_seed = 2;

static int failed(char* why, size_t why_size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
/* Always returns -1, so a caller can report and leave in one statement. A message too long for why
   is cut. */
static int failed(char* why, size_t why_size, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    vsnprintf(why, why_size, format, ap);
    va_end(ap);
    return -1;
}

/* The file offset of the digest section. */
static int find_record(int fd, uint64_t* at, char* why, size_t why_size) {
    Elf64_Ehdr eh;
    /* The index of the name table is tested before it is used, which also refuses a header that
       counts no sections. The entry size must match because the loop below steps by sizeof sh. */
    if (read_at(fd, &eh, sizeof eh, 0) != 0 || eh.e_shstrndx >= eh.e_shnum ||
        eh.e_shentsize != sizeof(Elf64_Shdr))
        return failed(why, why_size, "the runtime's ELF header is damaged");
    Elf64_Shdr names;
    if (read_at(fd, &names, sizeof names, eh.e_shoff + (uint64_t)eh.e_shstrndx * sizeof names) != 0)
        return failed(why, why_size, "cannot read the runtime's section names");
    for (unsigned i = 0; i < eh.e_shnum; ++i) {
        Elf64_Shdr sh;
        char name[sizeof section_name];
        if (read_at(fd, &sh, sizeof sh, eh.e_shoff + (uint64_t)i * sizeof sh) != 0)
            return failed(why, why_size, "cannot read the runtime's section %u", i);
        /* sh_name is compared with the table's size first, so the subtraction cannot wrap. A name
           too close to the table's end to be ours, or one that cannot be read, skips the section
           instead of failing the search. */
        if (sh.sh_name >= names.sh_size || names.sh_size - sh.sh_name < sizeof name ||
            read_at(fd, name, sizeof name, names.sh_offset + sh.sh_name) != 0 ||
            memcmp(name, section_name, sizeof name) != 0)
            continue;
        /* Only a section with bytes in the file has an offset where a record can lie, and it must
           hold all 40 of them. */
        if (sh.sh_type != SHT_PROGBITS || sh.sh_size < RECORD_SIZE)
            return failed(why, why_size, "the runtime's %s section is damaged", section_name);
        *at = sh.sh_offset;
        return 0;
    }
    return failed(why, why_size, "the runtime has no %s section", section_name);
}

/* Reads the record; *present is 0 for a runtime whose digest was never
   written. */
static int read_record(int fd, uint64_t* at, struct record* r, int* present, char* why,
                       size_t why_size) {
    unsigned char raw[RECORD_SIZE];
    if (find_record(fd, at, why, why_size) != 0) return -1;
    if (read_at(fd, raw, sizeof raw, *at) != 0)
        return failed(why, why_size, "cannot read the runtime's digest: %s", strerror(errno));
    /* The mark is there from the build on, so its absence means damage and not a digest that was
       never written. */
    if (memcmp(raw, record_mark, sizeof record_mark) != 0)
        return failed(why, why_size,
                      "the image is damaged: the digest record in its runtime is unreadable");
    r->image_size = le64_at(raw + 8);
    r->tables_start = le64_at(raw + 16);
    r->tables_hash = le64_at(raw + 24);
    r->whole_hash = le64_at(raw + 32);
    /* Any nonzero byte after the mark makes the record present. A written record cannot be all
       zeros, since image_size accepts only images longer than the superblock. */
    static const unsigned char zeros[RECORD_SIZE - sizeof record_mark];
    *present = memcmp(raw + sizeof record_mark, zeros, sizeof zeros) != 0;
    return 0;
}

/* Large reads, which the kernel reads ahead of. */
enum { CHUNK_BYTES = 1 << 20 };

/* Adds the bytes from `from` up to but not including `to`; an empty range succeeds and adds
   nothing. buf must hold CHUNK_BYTES. A range of 2.5 MiB is read as 1, 1 and 0.5 MiB, and those
   cuts do not affect the hash. */
static int hash_range(int fd, struct xxh64* h, uint64_t from, uint64_t to, char* buf, char* why,
                      size_t why_size) {
    while (from < to) {
        size_t n = to - from < CHUNK_BYTES ? (size_t)(to - from) : CHUNK_BYTES;
        if (read_at(fd, buf, n, from) != 0)
            return failed(why, why_size, "cannot read the image: %s",
                          errno ? strerror(errno) : "the file got shorter");
        xxh64_add(h, buf, n);
        from += n;
    }
    return 0;
}

/* Both hashes over the image as it is in the file, or one. */
static int hash_image(int fd, uint64_t offset, const struct record* layout,
                      enum digest_extent extent, struct record* got, char* why, size_t why_size) {
    char* buf = malloc(CHUNK_BYTES);
    if (!buf) return failed(why, why_size, "out of memory");
    /* Only a hint to the kernel, so its result is ignored; a length of 0 means up to the end of
       the file. */
    posix_fadvise(fd, (off_t)offset, 0, POSIX_FADV_SEQUENTIAL);
    const uint64_t end = offset + layout->image_size;
    struct xxh64 h;
    xxh64_begin(&h, tables_seed);
    /* Superblock and tables go into one hash as if they were adjacent. With tables at 5000 in an
       image of 6000 bytes, it covers bytes 0 to 95 and 5000 to 5999, 1096 in all. */
    int r = hash_range(fd, &h, offset, offset + SUPERBLOCK_SIZE, buf, why, why_size);
    if (r == 0) r = hash_range(fd, &h, offset + layout->tables_start, end, buf, why, why_size);
    got->tables_hash = xxh64_end(&h);
    /* A second pass with a fresh state and the other seed, which reads the superblock and tables
       again. Without it got->whole_hash keeps its old value, so callers must not compare it. */
    if (r == 0 && extent == DIGEST_WHOLE) {
        xxh64_begin(&h, whole_seed);
        r = hash_range(fd, &h, offset, end, buf, why, why_size);
        got->whole_hash = xxh64_end(&h);
    }
    /* Failed reads come through here too, so the buffer is freed on each path; the hashes in got
       mean something only when r is 0. */
    free(buf);
    return r;
}

/* The image is taken to run to the end of the file, so bytes appended later change its size and
   fail digest_check. */
static int image_size(int fd, uint64_t offset, uint64_t* size, char* why, size_t why_size) {
    struct stat st;
    if (fstat(fd, &st) != 0)
        return failed(why, why_size, "cannot read the file: %s", strerror(errno));
    if ((uint64_t)st.st_size <= offset + SUPERBLOCK_SIZE)
        return failed(why, why_size, "the image is damaged: it is cut off at byte %" PRIu64,
                      (uint64_t)st.st_size);
    *size = (uint64_t)st.st_size - offset;
    return 0;
}

/* The start of the image's tables: the lowest start of the tables the
   superblock names, all of which mksquashfs writes after the data. */
static int tables_start(int fd, uint64_t offset, uint64_t size, uint64_t* start, char* why,
                        size_t why_size) {
    /* Byte offsets in the superblock of the 64-bit starts of the id, xattr, inode, directory,
       fragment and lookup tables, as image_check reads them. */
    static const unsigned table_fields[] = {48, 56, 64, 72, 80, 88};
    static const uint64_t absent_table = UINT64_MAX;
    unsigned char sb[SUPERBLOCK_SIZE];
    if (read_at(fd, sb, sizeof sb, offset) != 0)
        return failed(why, why_size, "cannot read the superblock");
    *start = size;
    /* Starting from the image's size, the minimum wins: starts of 9000, 7000, 8000 and 8500, with
       two tables absent, give 7000. */
    for (size_t i = 0; i < sizeof table_fields / sizeof table_fields[0]; ++i) {
        uint64_t t = le64_at(sb + table_fields[i]);
        if (t != absent_table && t < *start) *start = t;
    }
    if (*start < SUPERBLOCK_SIZE)
        return failed(why, why_size, "the superblock's tables overlap it");
    return 0;
}

/* Goes from cheap to costly: record, size, layout, then the hashes. */
int digest_check(int fd, uint64_t offset, enum digest_extent extent, char* why, size_t why_size) {
    uint64_t at, size = 0;
    struct record want, got = {0};
    int present;
    if (read_record(fd, &at, &want, &present, why, why_size) != 0) return -1;
    /* Without a written digest nothing about the image is examined, not even its size. */
    if (!present) return 0;
    if (image_size(fd, offset, &size, why, why_size) != 0) return -1;
    if (size != want.image_size)
        return failed(why, why_size,
                      "the image is damaged: it is %" PRIu64 " bytes long, but was %" PRIu64
                      " when it was made",
                      size, want.image_size);
    /* Keeps the range hashed later inside the image and clear of the superblock. */
    if (want.tables_start < SUPERBLOCK_SIZE || want.tables_start > size)
        return failed(why, why_size,
                      "the image is damaged: the digest record in its runtime is unreadable");
    /* The tables' hash covers what the superblock, itself hashed, names as
       the tables: a record that starts them anywhere else leaves bytes the
       reader trusts unchecked. */
    uint64_t start = 0;
    if (tables_start(fd, offset, size, &start, why, why_size) != 0 || start != want.tables_start)
        return failed(why, why_size,
                      "the image is damaged: its superblock or tables differ from the digest "
                      "written when it was made");
    if (hash_image(fd, offset, &want, extent, &got, why, why_size) != 0) return -1;
    if (got.tables_hash != want.tables_hash)
        return failed(why, why_size,
                      "the image is damaged: its superblock or tables differ from the digest "
                      "written when it was made");
    if (extent == DIGEST_WHOLE && got.whole_hash != want.whole_hash)
        return failed(why, why_size,
                      "the image is damaged: its contents differ from the digest written when it "
                      "was made");
    return 0;
}

int digest_write(int fd, uint64_t offset, char* why, size_t why_size) {
    uint64_t at;
    struct record want, got = {0};
    int present;
    /* The order matters: the size is needed to find the tables, and both are needed to hash. got
       serves as layout and as result at once, which works because hash_image writes only the
       hashes. The old record's values are ignored, so a file can be given a new digest. */
    if (read_record(fd, &at, &want, &present, why, why_size) != 0 ||
        image_size(fd, offset, &got.image_size, why, why_size) != 0 ||
        tables_start(fd, offset, got.image_size, &got.tables_start, why, why_size) != 0 ||
        hash_image(fd, offset, &got, DIGEST_WHOLE, &got, why, why_size) != 0)
        return -1;
    unsigned char raw[RECORD_SIZE];
    const uint64_t fields[] = {got.image_size, got.tables_start, got.tables_hash, got.whole_hash};
    memcpy(raw, record_mark, sizeof record_mark);
    for (size_t i = 0; i < 4; ++i) {
        uint64_t le = htole64(fields[i]);
        memcpy(raw + sizeof record_mark + 8 * i, &le, sizeof le);
    }
    /* The record goes out in one write, and a short one counts as failure. */
    if (pwrite(fd, raw, sizeof raw, (off_t)at) != (ssize_t)sizeof raw)
        return failed(why, why_size, "cannot write the digest: %s", strerror(errno));
    return 0;
}

/* ---- the check beside a running program ---- */

struct digest_watch {
    /* Borrowed: digest_watch_end does not close it, so the caller keeps it open until then. */
    int fd;
    uint64_t offset;
    int done_fd; /* readable once the verdict is in */
    /* Whether there is a thread to join. */
    int threaded;
    pthread_t thread;
    /* Written by watch before it signals done_fd; read it only after that signal or after the
       join. */
    int verdict;
    char why[WHY_MAX];
};

static void* watch(void* arg) {
    struct digest_watch* w = arg;
    w->verdict = digest_check(w->fd, w->offset, DIGEST_WHOLE, w->why, sizeof w->why);
    /* Must follow the verdict, since whoever sees the descriptor readable goes on to read it. */
    eventfd_write(w->done_fd, 1);
    return NULL;
}

struct digest_watch* digest_watch_start(int fd, uint64_t offset) {
    struct digest_watch* w = calloc(1, sizeof *w);
    if (!w) return NULL;
    w->fd = fd;
    w->offset = offset;
    w->done_fd = eventfd(0, EFD_CLOEXEC);
    if (w->done_fd < 0) {
        /* free may change errno, which the caller needs to learn why there is no watch. */
        int err = errno;
        free(w);
        errno = err;
        return NULL;
    }
    w->threaded = pthread_create(&w->thread, NULL, watch, w) == 0;
    /* Without a thread the whole check runs here and blocks the caller; the descriptor is already
       readable on return. */
    if (!w->threaded) watch(w);
    return w;
}

int digest_watch_fd(const struct digest_watch* w) {
    return w ? w->done_fd : -1;
}

/* Call it once, after the descriptor has polled readable. The eventfd blocks and its read resets
   the count to zero, so an earlier call waits for the verdict and a second one would wait forever. */
int digest_watch_failed(struct digest_watch* w) {
    eventfd_t n;
    if (!w || eventfd_read(w->done_fd, &n) != 0) return 0;
    /* Read once: the descriptor is then no longer readable. */
    return w->verdict != 0;
}

int digest_watch_end(struct digest_watch* w, char* why, size_t why_size) {
    if (!w) return failed(why, why_size, "the image was not checked while the program ran");
    /* The thread still uses w and done_fd, so the join comes before the verdict is read and before
       anything is closed or freed. */
    if (w->threaded) pthread_join(w->thread, NULL);
    int verdict = w->verdict;
    if (verdict != 0) snprintf(why, why_size, "%s", w->why);
    close(w->done_fd);
    free(w);
    return verdict;
}
