#pragma once

#include <zelora_magsensor/field_model.h>

#include <array>
#include <cstddef>

namespace zelora_magsensor {

// With the hand flat, every module's attitude relative to the transmitter
// should read a half turn about z; the offset is what takes the measured mean
// there.
inline const Quat kFingertipTargetAttitude{0.0, 0.0, 1.0, 0.0};

// The attitude of the fingertip (or forearm) from the module's attitude q:
// normalise(q ⊗ offset), the identity for a degenerate product.
Quat applyFingertipOffset(const Quat& q, const Quat& offset);

// Eigen vectors are not zeroed by value-initialisation; arrays of them are
// built filled.
template <std::size_t N>
std::array<Quat, N> filledQuats(const Quat& q) {
    std::array<Quat, N> a;
    a.fill(q);
    return a;
}

}  // namespace zelora_magsensor
