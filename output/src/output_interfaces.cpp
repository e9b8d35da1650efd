/*
 * Defines both coordinator interfaces' destructors out of line, in this one source file.
 */
#include <zeq/i_output_coordinator.h>
#include <zeq/i_playback_coordinator.h>

namespace zeq {

IOutputCoordinator::~IOutputCoordinator() = default;
IPlaybackCoordinator::~IPlaybackCoordinator() = default;

}  // namespace zeq
