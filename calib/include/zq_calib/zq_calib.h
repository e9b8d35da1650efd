#ifndef ZQ_CALIB_ZQ_CALIB_H
#define ZQ_CALIB_ZQ_CALIB_H

/*
 * Staged hand calibration behind an opaque per-run context.
 *
 * A base calibration runs create, feed_stage12, feed_coil_rot, then
 * feed_stage3 and feed_stage4 (either order, or together on two threads),
 * finalize, result_toml, destroy. A pinch calibration on top of a finished
 * one runs create (the finished TOML as seed), use_completed_profile,
 * stage5, finalize, result_toml, destroy.
 *
 * Codes of every int-returning operation:
 *   0 success (the calling thread's last error is emptied)
 *   1 null context or null required argument (last error unchanged)
 *   2 loading, parsing, cutting or writing failed
 *   3 a stage solver failed
 *   4 cancelled (and so is every later call on the context)
 *   5 called before the operations it needs
 * After a non-zero code other than 1, zq_calib_last_error holds a short
 * Chinese text for the user. The text is kept per calling thread, so two
 * stages failing together on two threads each see their own.
 *
 * No C++ exception leaves these functions. Texts are NUL-terminated UTF-8
 * (paths in the file system's encoding) and are never freed by the caller.
 */

#ifdef __cplusplus
extern "C" {
#endif

typedef struct zq_calib_ctx zq_calib_ctx;

#define ZQ_CALIB_OK 0
#define ZQ_CALIB_ERR_NULL 1
#define ZQ_CALIB_ERR_LOAD 2
#define ZQ_CALIB_ERR_STAGE 3
#define ZQ_CALIB_ERR_CANCELLED 4
#define ZQ_CALIB_ERR_ORDER 5

/* hand is "left" or "right" exactly; the axis map is JSON text (leading
 * blanks and line breaks allowed), never a path; out_toml_path may be empty.
 * Null for any null argument, an empty seed or axis text, or a refused
 * value. Nothing is parsed here. */
zq_calib_ctx* zq_calib_create(const char* hand, const char* seed_toml, const char* axis_map_json,
                              const char* out_toml_path);
/* Null is ignored. */
void zq_calib_destroy(zq_calib_ctx* ctx);
/* Any thread, any time; null is ignored. Never undone. */
void zq_calib_request_cancel(zq_calib_ctx* ctx);
/* The calling thread's last error on ctx ("" after a success); a fixed text
 * for a null ctx. Valid until this thread's next call on ctx or destroy. */
const char* zq_calib_last_error(zq_calib_ctx* ctx);

/* Prefix seconds of 0 or less keep the whole capture. */
int zq_calib_feed_stage12(zq_calib_ctx* ctx, const char* open_static_path, const char* fist_static_path,
                          double open_prefix_s, double fist_prefix_s);
int zq_calib_feed_coil_rot(zq_calib_ctx* ctx, const char* repeated_fist_path, double prefix_s);
int zq_calib_feed_stage3(zq_calib_ctx* ctx, const char* repeated_fist_path, double prefix_s);
int zq_calib_feed_stage4(zq_calib_ctx* ctx, const char* thumb_motion_path, double prefix_s);
int zq_calib_stage5(zq_calib_ctx* ctx, const char* pinch_index_path, const char* pinch_middle_path,
                    const char* pinch_ring_path, const char* pinch_little_path, double prefix_s);
int zq_calib_use_completed_profile(zq_calib_ctx* ctx);
/* report_json_path may be null (no report). */
int zq_calib_finalize(zq_calib_ctx* ctx, const char* report_json_path);
/* The rendered calibration TOML, or null before a successful finalize. */
const char* zq_calib_result_toml(zq_calib_ctx* ctx);

/* Built-in texts, static. The seed is null for anything but "left"/"right". */
const char* zq_calib_default_seed_toml(const char* hand);
const char* zq_calib_default_axis_map_json(void);
const char* zq_calib_version(void);
const char* zq_calib_build_time(void);

#ifdef __cplusplus
}
#endif

#endif
