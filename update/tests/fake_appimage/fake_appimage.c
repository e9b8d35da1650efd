/* Stands in for an AppImage in the installation tests: once its bytes 8-10
 * carry the AppImage magic (they are ELF padding, so it still runs) the
 * updater takes it for one. When run it leaves a marker file named after
 * its build beside its own executable, so a test sees which program the
 * updater started. */
#include <libgen.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#ifndef FAKE_NAME
#error FAKE_NAME names this build
#endif

int main(void) {
    char exe[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (length < 0) return 1;
    exe[length] = '\0';
    char marker[PATH_MAX + 64];
    snprintf(marker, sizeof marker, "%s/marker-%s", dirname(exe), FAKE_NAME);
    FILE* file = fopen(marker, "w");
    if (!file) return 1;
    fputs(FAKE_NAME "\n", file);
    return fclose(file) == 0 ? 0 : 1;
}
