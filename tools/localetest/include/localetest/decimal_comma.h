#pragma once

// Puts the whole process in de_DE.UTF-8, where the decimal point is a comma,
// as a Qt program started with LANG=de_DE.UTF-8 does (QCoreApplication calls
// setlocale(LC_ALL, "")). The locale is built once per process with localedef
// into a temporary folder named by LOCPATH and removed at exit. Failing to
// build it is a test failure, not a skip: the dependency script installs
// "locales".

#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace localetest {

constexpr const char* kDecimalCommaLocale = "de_DE.UTF-8";

namespace detail {

struct BuiltLocale {
    std::string folder;
    std::string failure;  // empty when built

    BuiltLocale() {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/zelora-locale-XXXXXX";
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        if (!mkdtemp(name.data())) {
            failure = "cannot make a folder for the locale: " + std::string(std::strerror(errno));
            return;
        }
        folder = name.data();
        const std::string target = folder + "/" + kDecimalCommaLocale;
        const char* argv[] = {"localedef", "-i", "de_DE", "-f", "UTF-8", target.c_str(), nullptr};
        pid_t pid = 0;
        if (posix_spawnp(&pid, "localedef", nullptr, nullptr, const_cast<char* const*>(argv),
                         environ) != 0) {
            failure = "localedef not found (Debian package \"locales\")";
            return;
        }
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        // localedef exits 1 on mere warnings and still writes the locale;
        // whether setlocale takes it is the test that counts.
        if (!std::filesystem::exists(target + "/LC_NUMERIC")) {
            failure = "localedef -i de_DE -f UTF-8 " + target + " wrote no locale (status " +
                      std::to_string(status) + ")";
            return;
        }
        setenv("LOCPATH", folder.c_str(), 1);
    }
    ~BuiltLocale() {
        std::error_code ignored;
        if (!folder.empty()) std::filesystem::remove_all(folder, ignored);
    }
};

inline const BuiltLocale& builtLocale() {
    static const BuiltLocale built;
    return built;
}

}  // namespace detail

// Makes the decimal-comma locale the process locale for every category.
// Empty on success, else why not. Call it before starting other threads.
inline std::string enterDecimalComma() {
    const detail::BuiltLocale& built = detail::builtLocale();
    if (!built.failure.empty()) return built.failure;
    if (!std::setlocale(LC_ALL, kDecimalCommaLocale)) {
        return std::string("setlocale(LC_ALL, \"") + kDecimalCommaLocale +
               "\") refused with LOCPATH=" + built.folder;
    }
    const std::string point = std::localeconv()->decimal_point;
    if (point != ",")
        return "decimal point of " + std::string(kDecimalCommaLocale) + " is \"" + point + "\"";
    return {};
}

inline void enterC() {
    std::setlocale(LC_ALL, "C");
}

}  // namespace localetest
