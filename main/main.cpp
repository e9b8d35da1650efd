// The new_zelora program: the application's start-up with its main window.
#include <zeq/app_shell.h>
#include <zeq/main_window.h>

int main(int argc, char** argv) {
    return zeq::runApplication(argc, argv, &zeq::makeMainWindow);
}
