#pragma once

// Loading one capture for a feed operation: the loader with the context's
// axis map, then the prefix cut.

#include "calib_context.h"

#include <memory>
#include <string>

namespace zq_calib {

// The least frames a prefix cut keeps.
inline constexpr int kMinPrefixFrames = 210;

// 0 with the new take, or 2 with the mapped loader or cut text (nothing
// stored in the context).
int load_feed_take(zq_calib_ctx& ctx, const char* path, double prefix_s, std::unique_ptr<CalibSession>* take);

}  // namespace zq_calib
