// The pinch stage: its feed operation and its driver (pooling, model and
// solvers, the searches, the write-back).

#include "feed_operations.h"
#include "feed_takes.h"

#include <zq_calib/keyframe_rows.h>
#include <zq_calib/pinch.h>

#include <cmath>
#include <cstring>
#include <stdexcept>

namespace zq_calib {

namespace {

struct PinchTake {
    const char* take_name;
    const char* partner;
};
// The order is a contract: entry t describes takes[t]. The partner name is also the key of the
// pair's solver, so the pinky take uses "little".
constexpr PinchTake kPinchTakes[4] = {{"pinch_thumb_index", "index"},
                                      {"pinch_thumb_middle", "middle"},
                                      {"pinch_thumb_ring", "ring"},
                                      {"pinch_thumb_pinky", "little"}};

bool fail(std::string* error, const std::string& text) {
    if (error) *error = text;
    return false;
}

}  // namespace

// Runs in two passes: the first picks frames from each take and notes their source, the second
// copies the coil data once the total is known. Rows stay grouped by take, in the order of
// kPinchTakes.
bool pool_pinch_frames(const CalibSession* const takes[4], const CalibIkConfig& config, PinchFrames* pool,
                       std::string* error) {
    // Holds plain frame numbers; the take that a frame belongs to stands at the same index in
    // sources.
    std::vector<std::int64_t> rows;  // take index * 2^32 + frame, in pool order
    std::vector<const CalibSession*> sources;
    pool->names.clear();
    for (int t = 0; t < 4; ++t) {
        const CalibSession* take = takes[t];
        const std::string name = kPinchTakes[t].take_name;
        if (!take) return fail(error, "Stage5 missing pinch session: " + name);
        const std::int64_t count = take->frame_count;
        if (count <= 0) return fail(error, "Stage5 empty session: " + name);

        // The count is cut to the number of timestamps, so the rate is not computed from entries
        // past the end of the array.
        const double rate = capture_rate_hz(take->monotonic_ns.data(),
                                            std::min<std::int64_t>(count, static_cast<std::int64_t>(take->monotonic_ns.size())));
        const std::int64_t window =
            std::max<std::int64_t>(1, std::min<std::int64_t>(count, std::llround(rate * config.stage5.duration_s)));
        // The number of frames wanted from a take: 4 s at an outer_hz of 5 asks for 20, and an
        // outer_max_frames of 15 cuts that to 15. The lower bound of 1 holds even when the
        // settings give zero.
        const std::int64_t k_frames = std::max<std::int64_t>(
            1, std::min<std::int64_t>(config.stage5.outer_max_frames,
                                      std::llround(config.stage5.duration_s * config.stage5.outer_hz)));
        std::vector<std::int64_t> selected;
        if (k_frames >= window) {
            for (std::int64_t i = 0; i < window; ++i) selected.push_back(i);
        } else if (k_frames == 1) {
            // Handled apart because the even spacing below divides by k_frames - 1.
            selected.push_back(0);
        } else {
            // Spreads the picks evenly from the first to the last frame of the window, rounding
            // down. For 5 picks from 100 frames they are 0, 24, 49, 74 and 99. As k_frames is
            // below window here, the step exceeds 1 and no frame comes twice.
            for (std::int64_t k = 0; k < k_frames; ++k)
                selected.push_back(static_cast<std::int64_t>(static_cast<double>(k) / static_cast<double>(k_frames - 1) *
                                                             static_cast<double>(window - 1)));
        }
        if (selected.empty())
            return fail(error, "Stage5 " + name + ": no temporal frames selected (N=" + std::to_string(count) + ")");
        for (const std::int64_t f : selected) {
            // The three lists grow together, so one index gives the frame, its take and its finger
            // pair.
            rows.push_back(f);
            sources.push_back(take);
            pool->names.emplace_back("thumb", kPinchTakes[t].partner);
        }
    }
    const auto n = static_cast<Eigen::Index>(rows.size());
    pool->positions.resize(n, 15);
    pool->orientations.resize(n, 20);
    for (Eigen::Index i = 0; i < n; ++i) {
        const auto f = static_cast<std::size_t>(rows[static_cast<std::size_t>(i)]);
        const CalibSession& take = *sources[static_cast<std::size_t>(i)];
        for (int c = 0; c < 15; ++c) pool->positions(i, c) = take.coil_pos_m.at(f * 15 + static_cast<std::size_t>(c));
        for (int c = 0; c < 20; ++c)
            pool->orientations(i, c) = take.coil_quat_wxyz.at(f * 20 + static_cast<std::size_t>(c));
    }
    return true;
}

// Pools the takes, builds one model with a solver per finger pair, searches the bias on a grid,
// refines it, and then writes the result to state.
bool run_stage5(const CalibSession* const takes[4], StagedCalib* state, const std::string& model_path,
                const CalibIkConfig& config, const std::atomic<bool>* cancel, std::string* error) {
    if (!state) return fail(error, "null state");
    if (cancel && cancel->load()) return fail(error, kCancelledText);
    // Clears the old bias before anything can fail in the pooling or the searches, so a false
    // return after this point leaves state with zero bias. The other fields change only after the
    // searches have finished.
    std::memset(state->coil_tx_bias, 0, sizeof state->coil_tx_bias);
    PinchBias bias{};
    try {
        PinchFrames pool;
        if (!pool_pinch_frames(takes, config, &pool, error)) return false;

        HandCalibState geometry = make_hand_calib_state(*state);
        // The z deltas added to state at the end are read from this copy, so they must start at
        // zero or an older delta would be counted again.
        std::memset(geometry.coil_pos_delta, 0, sizeof geometry.coil_pos_delta);
        CalibHandModel model;
        CalibModelLayout layout;
        std::string build_error;
        if (!build_calib_model(model_path, geometry, &model, &layout, &build_error)) return fail(error, build_error);
        kinematics::Data data(model);

        PinchSolvers solvers;
        const bool smooth = config.inner_ik.w_reg_smooth > 0.0;
        for (const PinchTake& take : kPinchTakes) {
            const std::vector<std::string> pair = {"thumb", take.partner};
            // Each pair has its own solver, but all four share the same model and data.
            build_keyframe_ik(solvers[take.partner], model, data, layout, config, pair, smooth, &pair, false, true);
        }
        const kinematics::Model& reference = cached_hand_model(model_path);
        update_hand_geometry(model, layout, geometry, reference, {});

        Eigen::MatrixXd pooled_rows;
        // The four partner fingers go first, while the thumb's bias is still zero; the optional
        // thumb search then starts from the values found for them. A false result from the search
        // is reported as a cancellation.
        if (!search_tx_bias_grid({"index", "middle", "ring", "little"}, bias, pool.positions, pool.orientations,
                                 pool.names, *state, model, data, layout, solvers, config, pooled_rows, cancel))
            return fail(error, kCancelledText);
        if (config.stage5.estimate_thumb_tx_bias &&
            !search_tx_bias_grid({"thumb"}, bias, pool.positions, pool.orientations, pool.names, *state, model, data,
                                 layout, solvers, config, pooled_rows, cancel))
            return fail(error, kCancelledText);
        // The lambda captures by reference, so each pass goes on from the bias, geometry and joint
        // rows that the one before left. A negative count is treated as a cancellation.
        const int passes = run_refine_passes([&](bool& changed) {
            return refine_pinch_offsets(bias, pool.positions, pool.orientations, pool.names, *state, geometry, model,
                                        data, layout, solvers, reference, config, pooled_rows, changed, cancel);
        });
        if (passes < 0) return fail(error, kCancelledText);

        for (int f = 0; f < kFingerCount; ++f) {
            state->coil_tx_bias[f][0] = bias[static_cast<std::size_t>(f)][0];
            state->coil_tx_bias[f][1] = bias[static_cast<std::size_t>(f)][1];
            // Only x and y are taken from the bias; z is held at zero, and a shift along z goes
            // into coil_offset_pos below.
            state->coil_tx_bias[f][2] = 0.0;
        }
        // Starts at 1, so the thumb's offset stays as it was. The delta is added to the offset,
        // not put in its place: 0.004 with a delta of 0.001 gives 0.005.
        for (int f = 1; f < kFingerCount; ++f)
            if (std::abs(geometry.coil_pos_delta[f][2]) > 1e-15)
                state->coil_offset_pos[f][2] += geometry.coil_pos_delta[f][2];
    } catch (const std::runtime_error& e) {
        return fail(error, e.what());
    }
    if (error) error->clear();
    return true;
}

// Loads the takes, solves on a local record and stores that record in the context only on success,
// so a failed or cancelled run leaves the earlier stage 5 result in place.
int stage5_body(zq_calib_ctx& ctx, const char* const pinch_paths[4], double prefix_s) {
    std::unique_ptr<CalibSession> takes[4];
    for (int t = 0; t < 4; ++t) {
        if (const int code = load_feed_take(ctx, pinch_paths[t], prefix_s, &takes[t])) return code;
        if (const int code = check_cancel(&ctx)) return code;
    }

    // Stage 3's record with the thumb of Stage 4's.
    StagedCalib staged;
    {
        // The lock covers only the copying, not the long solve that follows.
        std::lock_guard lock(ctx.mutex);
        staged = ctx.after_stage3;
        std::memcpy(staged.bone_lengths[0], ctx.after_stage4.bone_lengths[0], sizeof staged.bone_lengths[0]);
        std::memcpy(staged.coil_offset_rot_rpy[0], ctx.after_stage4.coil_offset_rot_rpy[0],
                    sizeof staged.coil_offset_rot_rpy[0]);
        std::memcpy(staged.coil_offset_pos[0], ctx.after_stage4.coil_offset_pos[0], sizeof staged.coil_offset_pos[0]);
    }
    // Plain views; the unique_ptrs above keep ownership and must outlive the solve.
    const CalibSession* const views[4] = {takes[0].get(), takes[1].get(), takes[2].get(), takes[3].get()};
    std::string error;
    if (!run_stage5(views, &staged, ctx.model_path, ctx.config, &ctx.cancel_requested, &error))
        return set_error(&ctx, error == kCancelledText ? ZQ_CALIB_ERR_CANCELLED : ZQ_CALIB_ERR_STAGE, error);
    // Catches a request that came in after the solver's last check, before anything is stored.
    if (const int code = check_cancel(&ctx)) return code;
    {
        std::lock_guard lock(ctx.mutex);
        // The record and its flag change under one lock, so code that takes the same mutex sees
        // both or neither.
        ctx.after_stage5 = staged;
        ctx.stage5_done = true;
    }
    return clear_error(&ctx);
}

}  // namespace zq_calib
