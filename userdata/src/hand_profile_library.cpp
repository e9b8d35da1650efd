/*
 * Holds the process-wide table of profile functions, which starts as the hand IK library's own and
 * can be swapped through an atomic pointer.
 */
#include "zeq/hand_profile_library.h"

#include <zq_ik/zq_ik.h>

#include <atomic>

namespace zeq {
namespace {

const char* builtinDefaultCalibrationToml(int hand) {
    // Checked before the cast, which would turn 256 into 0.
    if (hand != 0 && hand != 1) return nullptr;
    return zq_ik_default_calibration_toml(static_cast<uint8_t>(hand));
}

const HandProfileLibrary kHandIkLibrary{builtinDefaultCalibrationToml, zq_ik_profile_save,
                                        zq_ik_profile_load};

std::atomic<const HandProfileLibrary*> installedLibrary{&kHandIkLibrary};

}  // namespace

void setHandProfileLibrary(const HandProfileLibrary* library) {
    // The table is not copied, so it must outlive its use. Null restores the built-in one.
    installedLibrary.store(library ? library : &kHandIkLibrary, std::memory_order_release);
}

const HandProfileLibrary* handProfileLibrary() {
    return installedLibrary.load(std::memory_order_acquire);
}

}  // namespace zeq
