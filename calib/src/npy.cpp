/*
 * Reads the bytes of a NumPy .npy file into an NpyArray and converts its raw items to typed
 * vectors, flags or text. parse_npy finds the header, picks type, order and shape out of its text
 * by searching for the keys, checks the size against the bytes present and copies the data. The
 * converters rely on those checks, so they belong after a successful parse. Failures return false
 * with a message if error is given, and may leave the output partly filled.
 */
#include <zq_calib/npy.h>

#include <cstring>
#include <limits>

namespace zq_calib {
namespace {

constexpr std::uint8_t kMagic[6] = {0x93, 'N', 'U', 'M', 'P', 'Y'};

bool fail(std::string* error, const std::string& message) {
    if (error) *error = message;
    return false;
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::string trimmed(const std::string& s) {
    std::size_t b = 0, e = s.size();
    while (b < e && isBlank(s[b])) ++b;
    while (e > b && isBlank(s[e - 1])) --e;
    return s.substr(b, e - b);
}

// Leading decimal digits of `text` as an unsigned number; false when there is
// no digit or the number does not fit in `limit`.
bool leadingNumber(const std::string& text, std::uint64_t limit, std::uint64_t* value) {
    std::size_t i = 0;
    std::uint64_t v = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
        const std::uint64_t digit = static_cast<std::uint64_t>(text[i] - '0');
        // Tests before multiplying, so v * 10 + digit cannot pass the limit. With limit 2147483647
        // and v = 214748364, a 7 is accepted, while for an 8 the bound drops to 214748363 and the
        // number is refused.
        if (v > (limit - digit) / 10) return false;
        v = v * 10 + digit;
        ++i;
    }
    if (i == 0) return false;
    *value = v;
    return true;
}

bool parseShape(const std::string& header, std::vector<std::uint64_t>* shape) {
    const std::size_t key = header.find("'shape'");
    const std::size_t open = header.find('(', key);
    if (open == std::string::npos) return false;
    const std::size_t close = header.find(')', open);
    if (close == std::string::npos) return false;
    const std::string inside = header.substr(open + 1, close - open - 1);
    std::size_t start = 0;
    while (start <= inside.size()) {
        std::size_t comma = inside.find(',', start);
        if (comma == std::string::npos) comma = inside.size();
        const std::string piece = trimmed(inside.substr(start, comma - start));
        // The shape (5,) has an empty piece after its comma, which is skipped, leaving one
        // dimension; () leaves none, which is a scalar.
        if (!piece.empty()) {
            std::uint64_t dim = 0;
            if (!leadingNumber(piece, std::numeric_limits<std::uint64_t>::max(), &dim)) return false;
            shape->push_back(dim);
        }
        start = comma + 1;
    }
    return true;
}

template <typename T>
bool copyItems(const NpyArray& a, std::vector<T>& out, std::string* error, const std::string& name) {
    // Only the width is compared, not the kind letter in descr, so the caller must ask for the
    // type the file really holds.
    if (a.itemsize != static_cast<std::int64_t>(sizeof(T))) {
        return fail(error, name + ": unexpected itemsize " + std::to_string(a.itemsize) + " want " +
                               std::to_string(sizeof(T)));
    }
    out.resize(a.data.size() / sizeof(T));
    // An empty vector may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!out.empty()) std::memcpy(out.data(), a.data.data(), out.size() * sizeof(T));
    return true;
}

}  // namespace

std::uint64_t NpyArray::element_count() const {
    // Starting at 1 makes a scalar's empty shape count as one element. The product is not checked
    // here; parse_npy has already refused shapes that overflow.
    std::uint64_t n = 1;
    for (std::uint64_t d : shape) n *= d;
    return n;
}

bool parse_npy(const std::vector<std::uint8_t>& bytes, NpyArray* out, std::string* error) {
    if (bytes.size() < 10 || std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0) {
        return fail(error, "not an .npy");
    }
    std::size_t headerStart = 0;
    std::uint64_t headerLen = 0;
    if (bytes[6] == 1) {
        // Version 1 stores the header length in two bytes, low byte first: 0x76 0x00 is 118, so
        // the data starts at 128. Version 2 uses four.
        headerLen = bytes[8] | (bytes[9] << 8);
        headerStart = 10;
    } else if (bytes[6] == 2) {
        if (bytes.size() < 12) return fail(error, "npy header OOB");
        headerLen = static_cast<std::uint64_t>(bytes[8]) | (static_cast<std::uint64_t>(bytes[9]) << 8) |
                    (static_cast<std::uint64_t>(bytes[10]) << 16) | (static_cast<std::uint64_t>(bytes[11]) << 24);
        headerStart = 12;
    } else {
        return fail(error, "unsupported npy version");
    }
    if (headerStart + headerLen > bytes.size()) return fail(error, "npy header OOB");
    const std::string header(reinterpret_cast<const char*>(bytes.data()) + headerStart,
                             static_cast<std::size_t>(headerLen));

    const std::size_t descrKey = header.find("'descr'");
    if (descrKey == std::string::npos) return fail(error, "npy missing descr");
    // Searching past the colon keeps the key's own quotes from being taken for the value's. The
    // fallback of 7 is the length of the quoted key.
    std::size_t from = header.find(':', descrKey);
    if (from == std::string::npos) from = descrKey + 7;
    const std::size_t q1 = header.find('\'', from);
    // Adding 1 to npos would wrap to 0 and restart the search at the beginning of the header.
    const std::size_t q2 = q1 == std::string::npos ? q1 : header.find('\'', q1 + 1);
    if (q2 == std::string::npos) return fail(error, "npy bad descr");
    out->descr = header.substr(q1 + 1, q2 - q1 - 1);

    out->fortran_order = false;
    const std::size_t fortranKey = header.find("'fortran_order'");
    if (fortranKey != std::string::npos) {
        const std::size_t t = header.find("True", fortranKey);
        const std::size_t f = header.find("False", fortranKey);
        // Whichever word comes first after the key decides. A header without the key counts as C
        // order.
        out->fortran_order = t != std::string::npos && (f == std::string::npos || f > t);
    }

    out->shape.clear();
    if (header.find("'shape'") == std::string::npos) return fail(error, "npy missing shape");
    if (!parseShape(header, &out->shape)) return fail(error, "npy bad shape");

    if (out->descr.size() < 2) return fail(error, "npy bad descr len");
    const char order = out->descr[0];
    if (order != '<' && order != '=' && order != '>' && order != '|') {
        return fail(error, "npy unsupported descr " + out->descr);
    }
    std::uint64_t itemsize = 0;
    // Skips the order and kind characters: <f8 gives 8. A descr with no digits after them is
    // refused.
    if (!leadingNumber(out->descr.substr(2), std::numeric_limits<std::int32_t>::max(), &itemsize)) {
        return fail(error, "npy unsupported descr " + out->descr);
    }
    out->itemsize = static_cast<std::int64_t>(itemsize);

    // Checked products: a hostile shape must not wrap around to a small size.
    const std::uint64_t available = bytes.size() - headerStart - headerLen;
    std::uint64_t count = 1;
    for (std::uint64_t d : out->shape) {
        if (d != 0 && count > std::numeric_limits<std::uint64_t>::max() / d) return fail(error, "npy data truncated");
        count *= d;
    }
    // Dividing instead of multiplying means the product below cannot wrap. With 80 bytes left and
    // items of 8, up to 10 elements pass; bytes beyond the array are ignored.
    if (itemsize != 0 && count > available / itemsize) return fail(error, "npy data truncated");
    const std::uint64_t byteCount = count * itemsize;

    // One-dimensional data is laid out the same in both orders, so the flag matters only from two
    // dimensions on.
    if (out->fortran_order && out->shape.size() > 1) {
        return fail(error, "npy fortran_order not supported for ndim>1");
    }
    const std::uint8_t* data = bytes.data() + headerStart + headerLen;
    out->data.assign(data, data + byteCount);
    return true;
}

bool NpyArray::to_flags(std::vector<std::uint8_t>& out, std::size_t expected, std::string* error,
                        const std::string& name) const {
    // Resized before the checks, so after a failure out has the expected length but holds no valid
    // flags.
    out.resize(expected);
    if (element_count() != expected) return fail(error, name + ": size mismatch");
    const bool isFloat = descr.find('f') != std::string::npos;
    const bool isInt = descr.find('i') != std::string::npos;
    // Eight-byte items need an f or i in descr, because they are compared as a double or a signed
    // integer below.
    if (itemsize != 1 && itemsize != 4 && !(itemsize == 8 && (isFloat || isInt))) {
        return fail(error, name + ": unsupported dtype " + descr);
    }
    for (std::size_t i = 0; i < expected; ++i) {
        const std::uint8_t* p = data.data() + i * static_cast<std::size_t>(itemsize);
        bool set = false;
        if (itemsize == 1) {
            set = p[0] != 0;
        } else if (itemsize == 4) {
            std::uint32_t bits = 0;
            std::memcpy(&bits, p, 4);
            set = bits != 0;
        } else if (isFloat) {
            double v = 0.0;
            std::memcpy(&v, p, 8);
            // Negative zero counts as unset and NaN as set.
            set = !(v == 0.0);
        } else {
            std::int64_t v = 0;
            std::memcpy(&v, p, 8);
            set = v != 0;
        }
        out[i] = set ? 1 : 0;
    }
    return true;
}

bool NpyArray::copy_f64(std::vector<double>& out, std::string* error, const std::string& name) const {
    return copyItems(*this, out, error, name);
}

bool NpyArray::copy_i64(std::vector<std::int64_t>& out, std::string* error, const std::string& name) const {
    return copyItems(*this, out, error, name);
}

bool NpyArray::copy_i32(std::vector<std::int32_t>& out, std::string* error) const {
    return copyItems(*this, out, error, "phase_id");
}

std::string NpyArray::as_text() const {
    // NumPy pads fixed-width byte strings with zero bytes, so the ones at the end are dropped:
    // five bytes holding abc and two zeros give abc. Zeros further in are kept.
    std::size_t n = data.size();
    while (n > 0 && data[n - 1] == 0) --n;
    return std::string(reinterpret_cast<const char*>(data.data()), n);
}

}  // namespace zq_calib
