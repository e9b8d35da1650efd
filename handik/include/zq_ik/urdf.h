#pragma once

#include <string_view>

namespace zq_ik {

// The built-in hand description (URDF, metres and radians): a right hand of
// 26 revolute finger joints below a fixed palm, with tip and pad frames on
// every distal bone. It is compiled in and never read from disk.
extern const std::string_view kBuiltinHandUrdf;

}  // namespace zq_ik
