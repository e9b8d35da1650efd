// Arbitrary bytes as one NPY array, then every typed conversion of it.

#include <zq_calib/npy.h>

#include <cstdlib>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::vector<std::uint8_t> bytes(data, data + size);
    zq_calib::NpyArray a;
    std::string error;
    // A refusal is fine but must carry a text.
    if (!zq_calib::parse_npy(bytes, &a, &error)) {
        if (error.empty()) std::abort();
        return 0;
    }
    std::vector<std::uint8_t> flags;
    std::vector<double> f64;
    std::vector<std::int64_t> i64;
    std::vector<std::int32_t> i32;
    // Below 1,048,576 elements the true count is requested; from there on 0, so a huge shape never
    // becomes a huge request. The conversions may refuse, hence their results go unchecked.
    const std::size_t count = static_cast<std::size_t>(a.element_count());
    a.to_flags(flags, count < (1u << 20) ? count : 0, &error, "flags");
    a.copy_f64(f64, &error, "f64");
    a.copy_i64(i64, &error, "i64");
    a.copy_i32(i32, &error);
    (void)a.as_text();
    return 0;
}
