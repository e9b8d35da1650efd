#pragma once

// The work of each feed, stage and finalize operation. The C functions in
// zq_calib_api.cpp have already refused a null context or path (1), a
// cancelled context (4) and a call out of order (5) when these run, and they
// turn an escaping exception into a code. Each body returns its code and
// leaves the calling thread's last error through set_error / clear_error.
// One body per file, so each stage lands without touching the others.

#include "calib_context.h"

#include <functional>

namespace zq_calib {

int feed_stage12_body(zq_calib_ctx& ctx, const char* open_static_path, const char* fist_static_path,
                      double open_prefix_s, double fist_prefix_s);
int feed_coil_rot_body(zq_calib_ctx& ctx, const char* repeated_fist_path, double prefix_s);
int feed_stage3_body(zq_calib_ctx& ctx, const char* repeated_fist_path, double prefix_s);
int feed_stage4_body(zq_calib_ctx& ctx, const char* thumb_motion_path, double prefix_s);
int stage5_body(zq_calib_ctx& ctx, const char* const pinch_paths[4], double prefix_s);
int use_completed_profile_body(zq_calib_ctx& ctx);
int finalize_body(zq_calib_ctx& ctx, const char* report_json_path);

// Runs one operation of a non-null context, with the context's cancel flag
// lent to the calling thread (solve_cancel.h), and stops every exception: a
// solve the cancel stopped gives 4, LoadFailure (see while_loading) 2,
// another standard exception 3, each with its mapped text; anything else 3
// with the catch-all text. The context stays usable.
int guarded_call(zq_calib_ctx* ctx, const std::function<int()>& body) noexcept;

// The code and text of a stage whose solver is not in this build yet.
int stage_not_built(zq_calib_ctx& ctx, std::string_view stage);

}  // namespace zq_calib
