/*
 * Gives controllers a default exit that cancels and reports no threads left running.
 */
#include <zeq/i_calib_session_controller.h>

namespace zeq {

ICalibSessionController::~ICalibSessionController() = default;

QStringList ICalibSessionController::endThreadsForExit(int) {
    cancel();
    return {};
}

}  // namespace zeq
