#pragma once

// The calibration file loaders the set-up reads channels with.

#include <zelora_magsensor/calib_loading.h>
