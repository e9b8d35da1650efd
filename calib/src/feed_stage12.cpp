#include "feed_operations.h"

namespace zq_calib {

int feed_stage12_body(zq_calib_ctx& ctx, const char* open_static_path, const char* fist_static_path,
                      double open_prefix_s, double fist_prefix_s) {
    if (const int code = load_context_config(ctx)) return code;
    if (const int code = prepare_base_seed(ctx)) return code;
    return stage_not_built(ctx, "stage12");
}

}  // namespace zq_calib
