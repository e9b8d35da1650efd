#pragma once

// Heap allocations made by this program so far: the benchmark executable
// replaces the global operator new to count them, so a benchmark can show
// that its per-frame path allocates nothing.

namespace benchalloc {

long allocations();

}  // namespace benchalloc
