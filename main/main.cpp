// The new_zelora program: the application's start-up with its main window.
#include <zeq/app_shell.h>

int main(int argc, char** argv) {
    return zeq::runApplication(argc, argv, &zeq::makeConsoleStatusWindow);
}
