/*
 * Builds synthetic application images, reads their version word back, and encrypts or decrypts
 * whole blocks with AES-256 in ECB mode. writeFirmwareFile() puts a zero prefix before an image,
 * encrypts both together and writes the result. Bad keys, partial blocks and cipher errors come
 * back from aesEcb() as an empty buffer, which callers have to check for.
 */
#include <glovesim/firmware_file.h>

#include <openssl/evp.h>

#include <cstring>
#include <fstream>
#include <memory>

namespace glovesim {

namespace {

constexpr std::uint32_t kStackPointer = 0x20010000;
constexpr std::uint32_t kResetVector = 0x00010101;  // odd: Thumb code

void putWord(FirmwareBytes& out, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out[at + i] = std::uint8_t(v >> (8 * i));
}

bool keyFromHex(const std::string& hex, unsigned char key[32]) {
    // Exactly 64 digits in either case; "a3" becomes 10 * 16 + 3 = 163. On a bad digit the key
    // array is left partly filled.
    if (hex.size() != 64) return false;
    for (std::size_t i = 0; i < 32; ++i) {
        unsigned value = 0;
        for (int j = 0; j < 2; ++j) {
            const char c = hex[2 * i + j];
            unsigned nibble;
            if (c >= '0' && c <= '9') {
                nibble = unsigned(c - '0');
            } else if (c >= 'a' && c <= 'f') {
                nibble = unsigned(c - 'a' + 10);
            } else if (c >= 'A' && c <= 'F') {
                nibble = unsigned(c - 'A' + 10);
            } else {
                return false;
            }
            value = value * 16 + nibble;
        }
        key[i] = static_cast<unsigned char>(value);
    }
    return true;
}

}  // namespace

FirmwareBytes makeAppImage(std::size_t bytes, std::uint32_t version) {
    // Rounds up to whole blocks, so one byte more than a block takes two. A request for zero bytes
    // still gets one block.
    bytes = (bytes + kFirmwareBlockBytes - 1) / kFirmwareBlockBytes * kFirmwareBlockBytes;
    if (bytes < kFirmwareBlockBytes) bytes = kFirmwareBlockBytes;
    FirmwareBytes image(bytes);
    // The second term shifts the pattern from one 256-byte page to the next: byte 0 is 0 and byte
    // 256 is 7, so swapped pages show up.
    for (std::size_t i = 0; i < bytes; ++i) image[i] = std::uint8_t((i * 131 + (i >> 8) * 7) & 0xFF);
    // These words must follow the fill, which would otherwise overwrite them.
    putWord(image, 0, kStackPointer);
    putWord(image, 4, kResetVector);
    putWord(image, kImageVersionOffset, version);
    return image;
}

std::uint32_t imageVersion(const std::uint8_t* image, std::size_t bytes) {
    if (image == nullptr || bytes < kImageVersionOffset + 4) return 0;
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | image[kImageVersionOffset + std::size_t(i)];
    return v;
}

FirmwareBytes aesEcb(const FirmwareBytes& data, const std::string& keyHex, bool encrypt) {
    unsigned char key[32];
    if (!keyFromHex(keyHex, key) || data.size() % kFirmwareBlockBytes != 0) return {};
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                        &EVP_CIPHER_CTX_free);
    if (!ctx || EVP_CipherInit_ex(ctx.get(), EVP_aes_256_ecb(), nullptr, key, nullptr, encrypt ? 1 : 0) != 1)
        return {};
    // With padding off the output is exactly as long as the input, which the size check in
    // writeFirmwareFile() relies on.
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    FirmwareBytes out(data.size());
    int written = 0;
    if (!data.empty() &&
        EVP_CipherUpdate(ctx.get(), out.data(), &written, data.data(), int(data.size())) != 1)
        return {};
    int tail = 0;
    if (EVP_CipherFinal_ex(ctx.get(), out.data() + written, &tail) != 1) return {};
    return out;
}

bool writeFirmwareFile(const std::string& path, const FirmwareBytes& image, std::size_t prefixBytes,
                       const std::string& keyHex) {
    FirmwareBytes plain(prefixBytes, 0);
    plain.insert(plain.end(), image.begin(), image.end());
    const FirmwareBytes encrypted = aesEcb(plain, keyHex, true);
    // A differing size means aesEcb() refused the key or the length; returning here leaves an
    // existing file untouched.
    if (encrypted.size() != plain.size()) return false;
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(encrypted.data()), std::streamsize(encrypted.size()));
    return bool(file);
}

}  // namespace glovesim
