/*
 * Publishes one process-wide pointer, null until set and not owned here, with release and acquire
 * so that a reader sees the object's contents as installed.
 */
#include "zeq/hand_profile_library.h"

#include <atomic>

namespace zeq {
namespace {

std::atomic<const HandProfileLibrary*> installedLibrary{nullptr};

}  // namespace

void setHandProfileLibrary(const HandProfileLibrary* library) {
    installedLibrary.store(library, std::memory_order_release);
}

const HandProfileLibrary* handProfileLibrary() {
    return installedLibrary.load(std::memory_order_acquire);
}

}  // namespace zeq
