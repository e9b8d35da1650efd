/* Stands in for an AppImage in the installation tests: once its bytes 8-10
 * carry the AppImage magic (they are ELF padding, so it still runs) the
 * updater takes it for one. When run it leaves a marker file named after
 * its build beside its own executable, so a test sees which program the
 * updater started, then the folder it was started in, followed by its
 * environment, one variable a line, so a test sees what it was started
 * with. */
#include <libgen.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#ifndef FAKE_NAME
#error FAKE_NAME names this build
#endif

extern char** environ;

int main(void) {
    char exe[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (length < 0) return 1;
    exe[length] = '\0';
    char marker[PATH_MAX + 64];
    char part[PATH_MAX + 64];
    snprintf(marker, sizeof marker, "%s/marker-%s", dirname(exe), FAKE_NAME);
    snprintf(part, sizeof part, "%s.part", marker);
    /* Written beside it and renamed: a test that sees the marker reads it whole. */
    FILE* file = fopen(part, "w");
    if (!file) return 1;
    fputs(FAKE_NAME "\n", file);
    char folder[PATH_MAX];
    fprintf(file, "cwd %s\n", getcwd(folder, sizeof folder) ? folder : "(gone)");
    for (char** entry = environ; *entry; ++entry) fprintf(file, "%s\n", *entry);
    if (fclose(file) != 0) return 1;
    return rename(part, marker) == 0 ? 0 : 1;
}
