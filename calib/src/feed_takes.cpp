/*
 * Loads a take into a local object and hands it over once loading and cutting have both succeeded,
 * so on failure the caller's pointer is untouched.
 */
#include "feed_takes.h"

namespace zq_calib {

int load_feed_take(zq_calib_ctx& ctx, const char* path, double prefix_s, std::unique_ptr<CalibSession>* take) {
    auto loaded = std::make_unique<CalibSession>();
    std::string error;
    if (!while_loading([&] { return load_calib_session(path, ctx.axis_map_json, loaded.get(), &error); }))
        return set_error(&ctx, ZQ_CALIB_ERR_LOAD, error);
    // A prefix of zero or less keeps the whole take.
    if (prefix_s > 0 &&
        !while_loading([&] { return trim_session_prefix(loaded.get(), kMinPrefixFrames, &error, prefix_s); }))
        return set_error(&ctx, ZQ_CALIB_ERR_LOAD, error);
    *take = std::move(loaded);
    return ZQ_CALIB_OK;
}

}  // namespace zq_calib
