#ifndef ZQ_IK_ZQ_IK_H
#define ZQ_IK_ZQ_IK_H

/*
 * Hand IK: fits the 26-joint kinematic hand model to the measured fingertip
 * coil poses of one glove, frame by frame, behind an opaque per-hand context.
 *
 * Units and conventions of everything that crosses this interface: positions
 * in metres, orientations as unit quaternions (w, x, y, z), joint angles in
 * radians. The model is a right hand; a left-hand context mirrors the
 * observations into it (x negated, quaternion y and z negated), so every pose
 * the library derives is in that mirrored form for a left hand.
 *
 * Threads: the library starts none and takes no locks. A context belongs to
 * one thread at a time; two contexts are independent. The built-in text
 * getters and the profile functions may be called from any thread.
 *
 * No C++ exception ever leaves these functions: failures are status codes
 * (below), or a null context from the create functions.
 */

#include <stdint.h>

/* Joint angles per hand: six thumb joints and five per long finger. */
#define ZQ_IK_NQ 26
#define ZQ_IK_FINGER_COUNT 5
/* Coil entries of a frame: the five fingers, then the forearm. */
#define ZQ_IK_COIL_COUNT 6
#define ZQ_IK_COIL_FOREARM 5
#define ZQ_IK_KEYPOINT_COUNT 21

/* Hand values. */
#define ZQ_IK_HAND_LEFT 0
#define ZQ_IK_HAND_RIGHT 1

/* Record kinds. */
#define ZQ_IK_KIND_FRAME 1
#define ZQ_IK_KIND_SOLVE_RESULT 2

/* Status codes. 1 to 3 come from zq_ik_solve only. */
#define ZQ_IK_OK 0
#define ZQ_IK_ALREADY_SOLVED 1 /* same frame id as the latest solved or empty frame */
#define ZQ_IK_NO_VALID_COIL 2  /* no finger coil valid; angles kept */
#define ZQ_IK_NOT_USABLE 3     /* optimiser gave no usable solution; angles stored anyway */
#define ZQ_IK_ERR_NULL (-1)
#define ZQ_IK_ERR_INVALID_ARGUMENT (-2)
#define ZQ_IK_ERR_REJECTED (-3)
#define ZQ_IK_ERR_NO_MODEL (-4)
#define ZQ_IK_ERR_PROFILE (-5)
#define ZQ_IK_ERR_EXCEPTION (-7)

#ifdef __cplusplus
extern "C" {
#endif

typedef struct zq_ik_context zq_ik_context;

/* One coil's measured pose in the transmitter's frame, already turned into
 * the hand model's axes by the axis map. */
typedef struct zq_ik_coil {
    float pos[3];  /* metres */
    float quat[4]; /* w, x, y, z */
    uint8_t valid; /* non-zero: the entry holds a measured pose */
} zq_ik_coil;

typedef struct zq_ik_frame {
    int32_t kind;         /* ZQ_IK_KIND_FRAME */
    uint8_t hand;         /* must equal the context's hand */
    int64_t timestamp_ns; /* caller's steady clock; carried, never read */
    int32_t frame_id;     /* per-frame caches key on it: distinct frames need distinct ids */
    zq_ik_coil coils[ZQ_IK_COIL_COUNT]; /* thumb, index, middle, ring, little, forearm */
} zq_ik_frame;

typedef struct zq_ik_solve_result {
    int32_t kind;     /* always ZQ_IK_KIND_SOLVE_RESULT */
    int32_t status;   /* latest attempt that reached the stored state; -4 before the first */
    int32_t frame_id; /* latest frame solved or found without a valid finger coil; 0 at first */
    int32_t solve_ns; /* optimiser call duration, low 32 bits; 0 when it did not run */
    float q[ZQ_IK_NQ]; /* radians, model configuration order */
} zq_ik_solve_result;

/* Entry and exit gates of the caller's per-finger disturbance detector. */
typedef struct zq_ik_disturb_gates {
    float immediate_enter_below;
    float accumulated_enter_below;
    int32_t accumulated_enter_frames;
    float exit_above;
    int32_t enter_ms;
    int32_t enter_abort_ms;
    int32_t exit_hold_ms;
} zq_ik_disturb_gates;

/* Built-in texts: constant, NUL-terminated UTF-8, never freed by the caller. */
const char* zq_ik_version(void);
const char* zq_ik_build_time(void);
/* The seed calibration TOML of a hand (0 left, 1 right); null otherwise. */
const char* zq_ik_default_calibration_toml(uint8_t hand);
const char* zq_ik_default_axis_map_json(void);

/* Hand profiles. 0 when written; -5 for a null or empty path or text, or a
 * failed write. */
int zq_ik_profile_save(const char* path, const char* calibration_toml);
/* The text length N (>= 0) of a valid profile, or -5. The text and a NUL are
 * copied into buffer only when it is given and capacity exceeds N, so a call
 * with a null buffer asks for the length. */
int zq_ik_profile_load(const char* path, char* buffer, int32_t capacity);

/* Context life. Null when the hand is not 0 or 1, the text is null or empty,
 * or anything in the construction fails; nothing is left allocated then. */
zq_ik_context* zq_ik_create(const char* calibration_toml, uint8_t hand);
zq_ik_context* zq_ik_create_from_profile(const char* path, uint8_t hand);
/* Null is ignored. */
void zq_ik_destroy(zq_ik_context* context);

/* Settings, any time between frames. */
/* Clamped to [-15, 15] degrees, non-finite becomes 0; effective next solve. */
int zq_ik_set_heading_trim_deg(zq_ik_context* context, double degrees);
int zq_ik_get_heading_trim_deg(const zq_ik_context* context, double* out);
/* finger 0..4 (else -3); disturbed non-zero means disturbed. */
int zq_ik_set_mag_disturbed(zq_ik_context* context, int32_t finger, int32_t disturbed);
int zq_ik_get_disturb_gates(const zq_ik_context* context, zq_ik_disturb_gates* out);
int zq_ik_set_pinch_enabled(zq_ik_context* context, int32_t enabled);

/* Per frame. The result record receives the stored state for every code,
 * whenever context and result are both given. */
int zq_ik_solve(zq_ik_context* context, const zq_ik_frame* frame, zq_ik_solve_result* result);

/* The frame's five finger coil poses in model axes: 5 x 3 positions and
 * 5 x 4 quaternions, thumb to little. */
int zq_ik_measured_coil_poses(const zq_ik_context* context, const zq_ik_frame* frame,
                              double* positions, double* quaternions);
/* The frame's forearm pose (only mirrored for a left hand) and its validity
 * (0 or 1). Refreshes the context's forearm cache for that frame. */
int zq_ik_forearm_pose(zq_ik_context* context, const zq_ik_frame* frame, double* position,
                       double* quaternion, uint8_t* valid);
/* The frame's forearm pose in the keypoints' frame: the calibration's base
 * transform and the left-hand mirror applied as to the finger coils, then
 * made palm-relative (3 positions, 4 quaternion components). valid is 0,
 * with the identity at the origin, when the forearm coil is not valid. */
int zq_ik_forearm_pose_in_wrist_frame(const zq_ik_context* context, const zq_ik_frame* frame,
                                      float* position, float* quaternion, uint8_t* valid);
/* 21 keypoints relative to the palm: 21 x 3 positions, 21 x 4 quaternions. */
int zq_ik_get_keypoints(const zq_ik_context* context, float* positions, float* quaternions);
/* count (1..21) poses, given as doubles, made palm-relative as floats. */
int zq_ik_poses_in_wrist_frame(const zq_ik_context* context, int32_t count,
                               const double* positions, const double* quaternions,
                               float* positions_out, float* quaternions_out);
/* Per finger: the model's tip and coil-frame poses and the coil fit errors
 * against the measured poses (5 x 3, 5 x 4 in; 5 x 3, 5 x 4, 5 x 3, 5 x 4,
 * 5 and 5 out). */
int zq_ik_get_coil_fit(const zq_ik_context* context, const double* measured_positions,
                       const double* measured_quaternions, double* tip_positions,
                       double* tip_quaternions, double* coil_positions,
                       double* coil_quaternions, double* position_errors_mm,
                       double* rotation_errors_deg);

#ifdef __cplusplus
}
#endif

#endif /* ZQ_IK_ZQ_IK_H */
