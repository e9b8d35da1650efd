#pragma once

// Results of Stages 1, 2 and the coil rotation that a context keeps between
// feed operations.
// Placeholders until those stages land; the stage code owns their fields.

namespace zq_calib {

struct Stage1Result {};
struct Stage2Result {};
struct CoilRotResult {};

}  // namespace zq_calib
