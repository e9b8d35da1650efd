#include "feed_operations.h"

namespace zq_calib {

int feed_coil_rot_body(zq_calib_ctx& ctx, const char*, double) { return stage_not_built(ctx, "coil_rot"); }

}  // namespace zq_calib
