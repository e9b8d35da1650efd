// The application's start-up with the console status window in place of the
// main window: every log line and status change goes to standard output, so
// tests can follow a whole run (the automatic run from the environment) by
// its lines and their times.
#include <zeq/app_shell.h>

int main(int argc, char** argv) {
    return zeq::runApplication(argc, argv, &zeq::makeConsoleStatusWindow);
}
