#pragma once

namespace zelora_magsensor {

// Version text of the pose runtime; the pointer stays valid for the life of
// the process and is the same on every call.
const char* version();

}  // namespace zelora_magsensor
