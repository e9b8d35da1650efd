// Arbitrary JSON-like text for the axis-map reader; the leading "{" keeps
// every input a text, never a path to open.

#include <zq_calib/axis_map.h>

#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text = "{" + std::string(reinterpret_cast<const char*>(data), size);
    zq_calib::AxisMap map;
    std::string error;
    if (zq_calib::AxisMap::from_json(text, &map, &error)) {
        double pos[15] = {}, quat[20] = {}, outPos[15], outQuat[20];
        map.apply_raw(pos, quat, outPos, outQuat);
    } else if (error.empty()) {
        std::abort();
    }
    return 0;
}
