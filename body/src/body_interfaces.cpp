/*
 * Defines the tracker pose interface's virtual destructor out of line.
 */
#include <zeq/i_tracker_pose_service.h>

namespace zeq {

ITrackerPoseService::~ITrackerPoseService() = default;

}  // namespace zeq
