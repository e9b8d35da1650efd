// The input is read both as a profile file (must be refused or verify with the
// right length) and as a text to wrap (must read back byte for byte).

#include <zq_ik/hand_profile.h>

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

// Plain storage, so the clean-up at exit never sees a destroyed string.
char g_dir[] = "/tmp/zq_ik_profile_fuzz_XXXXXX";
char g_raw[sizeof(g_dir) + 8];
char g_wrapped[sizeof(g_dir) + 12];

void make_scratch_files() {
    if (::mkdtemp(g_dir) == nullptr) std::abort();
    std::snprintf(g_raw, sizeof(g_raw), "%s/raw.bin", g_dir);
    std::snprintf(g_wrapped, sizeof(g_wrapped), "%s/wrap.bin", g_dir);
    std::atexit([] {
        std::remove(g_raw);
        std::remove(g_wrapped);
        ::rmdir(g_dir);
    });
}

constexpr std::string_view kKey = "fuzz key";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    static const bool ready = (make_scratch_files(), true);
    (void)ready;
    const std::string raw = g_raw;
    if (std::FILE* f = std::fopen(raw.c_str(), "wb")) {
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
    }
    std::string text;
    if (zq_ik::read_hand_profile(raw, kKey, &text, nullptr) && text.size() + 40 != size) {
        __builtin_trap();
    }

    const std::string wrapped = g_wrapped;
    if (zq_ik::write_hand_profile(wrapped, bytes, kKey, nullptr)) {
        std::string back;
        if (!zq_ik::read_hand_profile(wrapped, kKey, &back, nullptr) || back != bytes) {
            __builtin_trap();
        }
    } else if (!bytes.empty()) {
        __builtin_trap();
    }
    return 0;
}
