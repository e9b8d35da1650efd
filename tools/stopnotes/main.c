// Stands in for the program where a script's handling of its stop signals is
// tested. As the program, it closes on its first SIGINT, SIGTERM or SIGHUP
// and ends at once, without its close, on a second; it keeps a signal it was
// started with ignored. Every delivery is counted, none merged with another
// in user space, and each is noted, with its sender, as a line of the events
// file:
//   zelora_stopnotes <events file> closes|deaf [<name>=<pid file>]...
// Once it has installed its handlers it notes "app running". Closing takes a
// second, after which it notes, for each named part, whether the process its
// pid file names is still there ("app closed with <name>" or "without"),
// then "app ended". A deaf one notes its signals and never closes.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static const char* events_path;
static volatile sig_atomic_t deliveries;

// One write of the whole line, in append mode: the other stand-ins note
// their events in the same file.
static void note(const char* line, size_t length) {
    const int fd = open(events_path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    ssize_t written;
    do {
        written = write(fd, line, length);
    } while (written < 0 && errno == EINTR);
    close(fd);
}

static size_t append(char* at, const char* text) {
    const size_t length = strlen(text);
    memcpy(at, text, length);
    return length;
}

static size_t append_number(char* at, long value) {
    char digits[24];
    size_t count = 0;
    if (value < 0) {
        *at = '-';
        return 1 + append_number(at + 1, -value);
    }
    do {
        digits[count++] = (char)('0' + value % 10);
        value /= 10;
    } while (value > 0);
    for (size_t i = 0; i < count; ++i) at[i] = digits[count - 1 - i];
    return count;
}

static const char* signal_name(int signo) {
    switch (signo) {
        case SIGINT:
            return "INT";
        case SIGTERM:
            return "TERM";
        case SIGHUP:
            return "HUP";
        default:
            return "other";
    }
}

// Only what is safe in a handler: the line is formatted by hand.
static void on_stop(int signo, siginfo_t* info, void* context) {
    char line[96];
    size_t length = append(line, "app got ");
    length += append(line + length, signal_name(signo));
    length += append(line + length, " from ");
    length += append_number(line + length, (long)info->si_pid);
    line[length++] = '\n';
    note(line, length);
    if (++deliveries > 1) {
        static const char at_once[] = "app ended at once\n";
        note(at_once, sizeof at_once - 1);
        _exit(128 + signo);
    }
}

static void note_text(const char* first, const char* second, const char* third) {
    char line[512];
    snprintf(line, sizeof line, "%s%s%s\n", first, second, third);
    note(line, strlen(line));
}

// Whether the process named in <pid file> is there and has not ended (a
// zombie has).
static int still_there(const char* pid_file) {
    FILE* file = fopen(pid_file, "r");
    long pid = 0;
    if (file == NULL) return 0;
    const int read = fscanf(file, "%ld", &pid);
    fclose(file);
    if (read != 1 || pid <= 0) return 0;
    char path[64];
    snprintf(path, sizeof path, "/proc/%ld/stat", pid);
    file = fopen(path, "r");
    if (file == NULL) return 0;
    char stat[1024];
    const size_t length = fread(stat, 1, sizeof stat - 1, file);
    fclose(file);
    stat[length] = '\0';
    const char* end_of_name = strrchr(stat, ')');
    return end_of_name != NULL && end_of_name[1] == ' ' && end_of_name[2] != 'Z' &&
           end_of_name[2] != 'X';
}

int main(int argc, char** argv) {
    if (argc < 3 || (strcmp(argv[2], "closes") != 0 && strcmp(argv[2], "deaf") != 0)) {
        fprintf(stderr, "usage: %s <events file> closes|deaf [<name>=<pid file>]...\n", argv[0]);
        return 2;
    }
    events_path = argv[1];
    const int deaf = strcmp(argv[2], "deaf") == 0;

    // Held off outside the waits below, so that a signal that comes between
    // a look at the count and the wait ends the wait.
    sigset_t stops, waiting;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGHUP);
    sigprocmask(SIG_BLOCK, &stops, &waiting);
    sigdelset(&waiting, SIGINT);
    sigdelset(&waiting, SIGTERM);
    sigdelset(&waiting, SIGHUP);

    const int signals[] = {SIGINT, SIGTERM, SIGHUP};
    for (size_t i = 0; i < sizeof signals / sizeof signals[0]; ++i) {
        struct sigaction old;
        sigaction(signals[i], NULL, &old);
        if (old.sa_handler == SIG_IGN) continue;
        struct sigaction action;
        memset(&action, 0, sizeof action);
        action.sa_sigaction = on_stop;
        action.sa_flags = SA_SIGINFO;
        // One handler at a time: the count and the lines keep the kernel's
        // order.
        action.sa_mask = stops;
        sigaction(signals[i], &action, NULL);
    }
    note_text("app running", "", "");

    while (deliveries == 0 || deaf) sigsuspend(&waiting);

    // The close, during which a second signal still ends it at once.
    sigprocmask(SIG_UNBLOCK, &stops, NULL);
    struct timespec left = {1, 0};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
    sigprocmask(SIG_BLOCK, &stops, NULL);
    for (int i = 3; i < argc; ++i) {
        char* equals = strchr(argv[i], '=');
        if (equals == NULL) continue;
        *equals = '\0';
        note_text("app closed ", still_there(equals + 1) ? "with " : "without ", argv[i]);
    }
    note_text("app ended", "", "");
    return 0;
}
