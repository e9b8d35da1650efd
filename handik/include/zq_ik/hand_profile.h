#pragma once

// Hand profile files ("ZQP1"): a calibration text wrapped with a magic, its
// length and an HMAC-SHA-256 tag, so that damaged, truncated or foreign files
// are refused before a hand IK is built from them.
//
// Layout: "ZQP1" | N (u32 little-endian) | N bytes of text | 32-byte tag over
// everything before it. Writes go to "<path>.tmp", are flushed to disk and
// then renamed over the target, so a reader sees the old or the new profile,
// never a mixture. Two writers of one target must not run at the same time.
//
// The HMAC key is configuration: callers pass one, or take
// profile_key_from_environment(), which reads ZQ_IK_PROFILE_KEY and falls
// back to the library's default key. Profiles verify only under the key
// they were written with.

#include <zq_ik/zq_ik.h>  // zq_ik_profile_save, zq_ik_profile_load

#include <cstdint>
#include <string>
#include <string_view>

namespace zq_ik {

inline constexpr char kProfileKeyEnvVar[] = "ZQ_IK_PROFILE_KEY";

// ZQ_IK_PROFILE_KEY when set and not empty, else the default key.
std::string profile_key_from_environment();

// Writes `text` as a profile at `path`, creating missing parent folders.
// Returns false with a reason in `error` (may be null); an existing profile
// at `path` is then left as it was.
bool write_hand_profile(const std::string& path, std::string_view text, std::string_view key,
                        std::string* error);

// Reads and verifies the profile at `path`; on success `text` receives the
// calibration text. Returns false with a reason in `error` (may be null).
bool read_hand_profile(const std::string& path, std::string_view key, std::string* text,
                       std::string* error);

}  // namespace zq_ik
