#include <zq_ik/hand_profile.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <vector>

namespace zq_ik {
namespace {

constexpr std::array<char, 4> kMagic{'Z', 'Q', 'P', '1'};
constexpr std::size_t kHeaderBytes = 8;  // magic + u32 length
constexpr std::size_t kTagBytes = 32;    // HMAC-SHA-256
constexpr std::size_t kFramingBytes = kHeaderBytes + kTagBytes;
// Used when neither the caller nor the environment supplies a key; profiles
// written by earlier builds were tagged with this value.
constexpr std::string_view kDefaultProfileKey = "zq-ik/hand-profile/tag-key1";
static_assert(kDefaultProfileKey.size() == 27);

using Tag = std::array<unsigned char, kTagBytes>;

bool fail(std::string* error, const char* message) {
    if (error != nullptr) *error = message;
    return false;
}

Tag compute_tag(std::string_view key, const unsigned char* data, std::size_t size) {
    Tag tag{};
    unsigned int tag_len = 0;
    // An empty message still needs a valid pointer for OpenSSL.
    static const unsigned char kEmpty = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), size == 0 ? &kEmpty : data, size,
         tag.data(), &tag_len);
    // OpenSSL frees a thread's state only from a thread-exit hook, and a
    // QThread reports itself finished before that hook runs; a program
    // ending just then tears OpenSSL down first and the state is lost. A tag
    // is rare, so the calling thread gives its state back right away.
    OPENSSL_thread_stop();
    return tag;
}

// Decides only on the accumulated difference so timing does not reveal how
// many leading bytes of a forged tag were right.
bool tags_equal(const Tag& a, const unsigned char* b) {
    unsigned char diff = 0;
    for (std::size_t i = 0; i < kTagBytes; ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

std::uint32_t read_u32_le(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

bool write_all(int fd, const unsigned char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Makes a completed rename survive a power cut; a failure here does not undo
// the write, so it is not reported.
void sync_parent_folder(const std::filesystem::path& target) {
    const std::filesystem::path parent =
        target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
    const int fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

}  // namespace

std::string profile_key_from_environment() {
    const char* value = std::getenv(kProfileKeyEnvVar);
    if (value != nullptr && value[0] != '\0') return value;
    return std::string(kDefaultProfileKey);
}

bool write_hand_profile(const std::string& path, std::string_view text, std::string_view key,
                        std::string* error) {
    if (text.empty()) return fail(error, "empty calibration");
    if (text.size() > std::numeric_limits<std::uint32_t>::max()) {
        return fail(error, "calibration too large");
    }

    std::vector<unsigned char> image(kFramingBytes + text.size());
    std::memcpy(image.data(), kMagic.data(), kMagic.size());
    const auto n = static_cast<std::uint32_t>(text.size());
    for (int i = 0; i < 4; ++i) image[4 + i] = static_cast<unsigned char>(n >> (8 * i));
    std::memcpy(image.data() + kHeaderBytes, text.data(), text.size());
    const std::size_t signed_bytes = kHeaderBytes + text.size();
    const Tag tag = compute_tag(key, image.data(), signed_bytes);
    std::memcpy(image.data() + signed_bytes, tag.data(), kTagBytes);

    const std::filesystem::path target(path);
    if (target.has_parent_path()) {
        std::error_code ignored;  // a missing folder shows up as a failed open below
        std::filesystem::create_directories(target.parent_path(), ignored);
    }

    const std::string temp = path + ".tmp";
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return fail(error, "cannot write profile");
    // The data must be on disk before the rename publishes it, or a crash could
    // leave an empty file under the target's name.
    const bool written = write_all(fd, image.data(), image.size()) && ::fsync(fd) == 0;
    const bool closed = ::close(fd) == 0;
    if (!written || !closed || std::rename(temp.c_str(), path.c_str()) != 0) {
        std::remove(temp.c_str());
        return fail(error, "cannot write profile");
    }
    sync_parent_folder(target);
    return true;
}

bool read_hand_profile(const std::string& path, std::string_view key, std::string* text,
                       std::string* error) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(error, "cannot read profile");
    struct stat st {};
    // Only regular files: a device or pipe could be endless.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return fail(error, "cannot read profile");
    }
    // A valid profile is at most 4 GiB + 40 bytes; anything longer is refused
    // from its size without being read.
    constexpr off_t kMaxProfileBytes =
        static_cast<off_t>(std::numeric_limits<std::uint32_t>::max()) + off_t{kFramingBytes};
    std::vector<unsigned char> bytes(
        static_cast<std::size_t>(std::min(st.st_size, kMaxProfileBytes + 1)));
    std::size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t r = ::read(fd, bytes.data() + got, bytes.size() - got);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            ::close(fd);
            return fail(error, "cannot read profile");
        }
        if (r == 0) break;  // the file shrank meanwhile: judge what is there
        got += static_cast<std::size_t>(r);
    }
    ::close(fd);
    bytes.resize(got);

    if (bytes.size() < kFramingBytes) return fail(error, "profile too small");
    if (std::memcmp(bytes.data(), kMagic.data(), kMagic.size()) != 0) {
        return fail(error, "not a hand profile");
    }
    const std::uint64_t n = read_u32_le(bytes.data() + 4);
    if (bytes.size() != n + kFramingBytes) {
        return fail(error, "profile size mismatch");
    }
    const std::size_t signed_bytes = kHeaderBytes + n;
    if (!tags_equal(compute_tag(key, bytes.data(), signed_bytes), bytes.data() + signed_bytes)) {
        return fail(error, "profile checksum failed");
    }
    if (text != nullptr) text->assign(reinterpret_cast<const char*>(bytes.data()) + kHeaderBytes, n);
    return true;
}

}  // namespace zq_ik

namespace {
constexpr int kProfileFailure = -5;
}

extern "C" int zq_ik_profile_save(const char* path, const char* calibration_toml) {
    if (path == nullptr || path[0] == '\0' || calibration_toml == nullptr ||
        calibration_toml[0] == '\0') {
        return kProfileFailure;
    }
    try {
        return zq_ik::write_hand_profile(path, calibration_toml,
                                         zq_ik::profile_key_from_environment(), nullptr)
                   ? 0
                   : kProfileFailure;
    } catch (...) {
        return kProfileFailure;
    }
}

extern "C" int zq_ik_profile_load(const char* path, char* buffer, std::int32_t capacity) {
    if (path == nullptr || path[0] == '\0') return kProfileFailure;
    try {
        std::string text;
        if (!zq_ik::read_hand_profile(path, zq_ik::profile_key_from_environment(), &text,
                                      nullptr)) {
            return kProfileFailure;
        }
        // The length is returned as a signed 32-bit count.
        if (text.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
            return kProfileFailure;
        }
        const auto n = static_cast<std::int32_t>(text.size());
        if (buffer != nullptr && capacity > n) {
            std::memcpy(buffer, text.data(), text.size());
            buffer[n] = '\0';
        }
        return n;
    } catch (...) {
        return kProfileFailure;
    }
}
