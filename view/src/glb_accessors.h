#pragma once

// Checked reads of glTF accessors, shared by the model loader and its tests.

#include <tiny_gltf.h>

#include <cstdint>
#include <vector>

namespace zeq {

// Where an accessor's elements start, the bytes between elements and their
// number; null when the view or buffer is missing or the last element would
// end outside the buffer. All arithmetic in 64 bits with overflow checks, so
// a huge count or stride cannot wrap into a small in-range end.
const unsigned char* accessorData(const tinygltf::Model& gltf, const tinygltf::Accessor& accessor,
                                  std::int64_t& stride, std::int64_t& count);

// A VEC3 float accessor as 3 floats an element.
bool readVec3FloatAccessor(const tinygltf::Model& gltf, int accessorIndex, std::vector<float>& out);

}  // namespace zeq
