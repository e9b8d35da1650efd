#include <zeq/i_calib_session_controller.h>

namespace zeq {

ICalibSessionController::~ICalibSessionController() = default;

}  // namespace zeq
