#pragma once

// Every benchmark executable links a replacement of the global allocation
// functions that counts calls, so a benchmark can show that a per-frame path
// allocates nothing: read the count before and after the measured loop.

namespace benchutil {

long allocationCount();

}  // namespace benchutil
