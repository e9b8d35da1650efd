/*
 * Keeps a per-thread pointer to a cancel flag, which a scope object sets and later restores so
 * that scopes can nest; the flag must outlive its scope.
 */
#include <zq_calib/solve_cancel.h>

namespace zq_calib {

namespace {

thread_local const std::atomic<bool>* tCancelFlag = nullptr;

}  // namespace

SolveCancelScope::SolveCancelScope(const std::atomic<bool>* flag) noexcept
    : previous_(tCancelFlag) {
    tCancelFlag = flag;
}

SolveCancelScope::~SolveCancelScope() {
    tCancelFlag = previous_;
}

bool solve_cancel_requested() noexcept {
    return tCancelFlag != nullptr && tCancelFlag->load();
}

void throw_if_solve_cancelled() {
    if (solve_cancel_requested()) throw SolveCancelled{};
}

}  // namespace zq_calib
