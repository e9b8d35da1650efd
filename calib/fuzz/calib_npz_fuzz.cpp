// Arbitrary bytes as a capture file: the loader must refuse or accept without
// crashing, throwing or allocating beyond its limits.

#include <zq_calib/axis_map.h>
#include <zq_calib/calib_session.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// One scratch file per fuzzing process, removed when the process exits.
struct ScratchFile {
    ScratchFile() {
        char templ[] = "/tmp/calib_npz_fuzz_XXXXXX";
        const int fd = mkstemp(templ);
        if (fd < 0) std::abort();
        close(fd);
        path = templ;
    }
    ~ScratchFile() { unlink(path.c_str()); }
    std::string path;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const ScratchFile scratch;
    const std::string& path = scratch.path;
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) std::abort();
    if (size) std::fwrite(data, 1, size, f);
    std::fclose(f);
    zq_calib::CalibSession session;
    std::string error;
    if (zq_calib::load_calib_session(path, zq_calib::kDefaultAxisMapJson, &session, &error)) {
        if (session.frame_count < 1 || session.coil_pos_m.size() != static_cast<std::size_t>(session.frame_count) * 15) {
            std::abort();
        }
        zq_calib::trim_session_prefix(&session, 210, &error, 0.5);
    } else if (error.empty()) {
        std::abort();
    }
    return 0;
}
