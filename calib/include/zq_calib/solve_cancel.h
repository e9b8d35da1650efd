#pragma once

// How a cancel reaches the solves deep inside a stage: each call through the
// C API lends its context's cancel flag to the thread it runs on, and every
// solve and long loop on that thread looks at it. A solve the flag stopped
// part-way throws, so its unfinished answer can never be taken for a result.

#include <atomic>

namespace zq_calib {

// Thrown where a cancel stops work part-way. Deliberately not a
// std::exception: the stages keep an earlier estimate when a refinement
// throws one, and a cancel must pass through those fallbacks.
struct SolveCancelled {};

// Lends `flag` (may be null) to the calling thread for the scope's life;
// scopes nest, the inner one wins.
class SolveCancelScope {
public:
    explicit SolveCancelScope(const std::atomic<bool>* flag) noexcept;
    ~SolveCancelScope();
    SolveCancelScope(const SolveCancelScope&) = delete;
    SolveCancelScope& operator=(const SolveCancelScope&) = delete;

private:
    const std::atomic<bool>* previous_;
};

// True once the calling thread's lent flag is set.
bool solve_cancel_requested() noexcept;
// Throws SolveCancelled when solve_cancel_requested().
void throw_if_solve_cancelled();

}  // namespace zq_calib
