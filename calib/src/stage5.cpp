#include "feed_operations.h"

namespace zq_calib {

int stage5_body(zq_calib_ctx& ctx, const char* const[4], double) { return stage_not_built(ctx, "stage5"); }

}  // namespace zq_calib
