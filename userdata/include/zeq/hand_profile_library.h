#pragma once

// The hand IK library's seed texts and profile file functions, as the
// calibration file layer calls them. The members carry the C signatures of
// zq_ik_default_calibration_toml, zq_ik_profile_save and zq_ik_profile_load;
// the hand IK library is installed by default, tests install a stand-in to
// reach failures the real files cannot show.

#include <cstdint>

namespace zeq {

struct HandProfileLibrary {
    // Seed calibration TOML of hand 0 (left) or 1 (right); null otherwise.
    const char* (*defaultCalibrationToml)(int hand) = nullptr;
    // 0 when the profile was written (temporary file, then rename); -5 on failure.
    int (*profileSave)(const char* path, const char* calibrationToml) = nullptr;
    // Text length N of a valid profile, or -5; copies the text and a NUL into
    // buffer only when buffer is not null and capacity > N.
    int (*profileLoad)(const char* path, char* buffer, std::int32_t capacity) = nullptr;
};

// Installs the library that the calibration file functions use; null puts
// the hand IK library back. The object must stay alive while installed.
void setHandProfileLibrary(const HandProfileLibrary* library);
const HandProfileLibrary* handProfileLibrary();

}  // namespace zeq
