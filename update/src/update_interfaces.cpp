/*
 * Defines the interface's virtual destructor out of line, in one place.
 */
#include <zeq/i_update_service.h>

namespace zeq {

IUpdateService::~IUpdateService() = default;

}  // namespace zeq
