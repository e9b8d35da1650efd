#include "tflite_library.h"

#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

namespace zelora_magsensor::tflite {
namespace {

std::string parentOf(const std::string& path) {
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return {};
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

}  // namespace

std::string programDirectory() {
    // dladdr names the object holding this function. For the main program
    // glibc reports argv[0], which may be relative to the working directory
    // of the start; the kernel's record of the executable is used then.
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&programDirectory), &info) != 0 &&
        info.dli_fname != nullptr && info.dli_fname[0] == '/') {
        return parentOf(info.dli_fname);
    }
    char path[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return {};
    path[n] = '\0';
    return path[0] == '/' ? parentOf(path) : std::string();
}

LibraryCandidates libraryCandidates(const std::string& applicationDir) {
    LibraryCandidates out;
    // A relative folder would be resolved against the working directory.
    if (!applicationDir.empty() && applicationDir[0] == '/') {
        for (const char* name : kLibraryNames) out.inApplicationDir.push_back(applicationDir + "/" + name);
    }
    for (const char* name : kLibraryNames) out.systemNames.emplace_back(name);
    return out;
}

}  // namespace zelora_magsensor::tflite
