#include "feed_operations.h"

namespace zq_calib {

int feed_stage3_body(zq_calib_ctx& ctx, const char*, double) { return stage_not_built(ctx, "stage3"); }

}  // namespace zq_calib
