#include "feed_operations.h"

namespace zq_calib {

int finalize_body(zq_calib_ctx& ctx, const char*) { return stage_not_built(ctx, "finalize"); }

}  // namespace zq_calib
