// What the sanitizer build adds to the program (and to the test programs
// that stand in for it) so that the leak check at the process's end judges
// the program alone. No build users run has it.
//
// Qt closes its display connection as the application object goes, and Mesa
// unloads its GL driver with it: the blocks the driver's globals still point
// to then look leaked, from frames in a module that is gone, which no
// suppression can name. Marking the loaded driver not to be deleted, while
// the application object still exists, keeps it mapped up to the check and
// its blocks reachable; nothing is hidden. The system libraries that keep
// caches for the life of the process are named in the window tests'
// suppressions file.

#include <QCoreApplication>

#include <dlfcn.h>
#include <link.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

void keepGlDriverLoaded() {
    std::vector<std::string> drivers;
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* found) {
            const char* name = info->dlpi_name;
            if (name != nullptr && (std::strstr(name, "/dri/") != nullptr ||
                                    std::strstr(name, "libgallium") != nullptr)) {
                static_cast<std::vector<std::string>*>(found)->push_back(name);
            }
            return 0;
        },
        &drivers);
    for (const std::string& driver : drivers) {
        // Never closed: the process keeps it to its end.
        (void)::dlopen(driver.c_str(), RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
    }
}

// Qt runs its post routines first thing as the application object goes,
// before the display is closed.
[[maybe_unused]] const bool registered = [] {
    qAddPostRoutine(&keepGlDriverLoaded);
    return true;
}();

}  // namespace

// A caller's LSAN_OPTIONS overrides these.
extern "C" const char* __lsan_default_options() {
    return "suppressions=" ZELORA_LSAN_SUPPRESSIONS ":print_suppressions=0";
}
