#include "feed_operations.h"

namespace zq_calib {

int feed_stage4_body(zq_calib_ctx& ctx, const char*, double) { return stage_not_built(ctx, "stage4"); }

}  // namespace zq_calib
