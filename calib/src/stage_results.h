#pragma once

// Results of Stages 1, 2 and the coil rotation that a context keeps between
// feed operations.

#include <zq_calib/coil_rot.h>
#include <zq_calib/stage12.h>
