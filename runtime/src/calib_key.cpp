/*
 * Obtains the calibration key and uses it to turn calibration text into a container and back. A
 * key set through setCalibKey takes precedence; otherwise configuredCalibKey builds one from two
 * environment variables. The passphrase is hashed into the start state of a key stream that is
 * XORed over the bytes, so one routine serves both directions. Because XOR accepts any key,
 * decipherContainerBody tests the result for plausible text. The stored key is shared state, and
 * its accessors here take keyMutex before touching it.
 */
#include "calib_text.h"

#include <charconv>
#include <cstdlib>
#include <mutex>

namespace zelora_magsensor {
namespace {

constexpr const char* kPassphraseEnv = "ZELORA_CALIB_PASSPHRASE";
constexpr const char* kSeedEnv = "ZELORA_CALIB_SEED";

std::mutex& keyMutex() {
    static std::mutex m;
    return m;
}

std::optional<CalibKey>& setKey() {
    static std::optional<CalibKey> key;
    return key;
}

// Decimal unless a 0x prefix is followed by at least one character: "0x10" gives 16 and "010"
// gives 10. A bare "0x" stays decimal and is refused at the leftover x.
std::uint32_t parseSeed(std::string_view text) {
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
        base = 16;
    }
    std::uint32_t seed = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seed, base);
    // The end check refuses trailing characters such as "12ab", and ec covers both a missing
    // number and one beyond 32 bits.
    if (ec != std::errc() || end != text.data() + text.size() || seed == 0) {
        throw CalibError(std::string("Calibration key seed (") + kSeedEnv +
                         ") must be a non-zero 32-bit number");
    }
    return seed;
}

// djb2 over the passphrase, in 32-bit unsigned arithmetic.
std::uint32_t passphraseHash(const CalibKey& key) {
    // The product wraps modulo 2^32. For a single byte of 97 the result would be 5381 * 33 + 97 =
    // 177670.
    std::uint32_t h = 5381;
    for (const std::uint8_t b : key.passphrase) h = h * 33u + b;
    return h;
}

// Marsaglia's 32-bit xorshift (13, 17, 5); one state word feeds four bytes,
// least significant first, and the state steps before every fourth byte.
void applyKeyStream(std::string& bytes, const CalibKey& key, const std::string& fileLabel) {
    std::uint32_t state = passphraseHash(key);
    // Xorshift maps zero to zero, which would leave the bytes unchanged, so a zero hash switches
    // to the fallback seed. A fallback of zero counts as not given.
    if (state == 0) {
        if (key.fallbackSeed == 0) {
            throw CalibError(std::string("Calibration key needs a fallback seed (") + kSeedEnv +
                             ") for this passphrase: " + fileLabel);
        }
        state = key.fallbackSeed;
    }
    for (std::size_t j = 0; j < bytes.size(); ++j) {
        // Byte 5, for example, is lane 1 and takes bits 8 to 15 of the second state.
        const unsigned lane = j % 4;
        if (lane == 0) {
            state ^= state << 13;
            state ^= state >> 17;
            state ^= state << 5;
        }
        bytes[j] = static_cast<char>(static_cast<std::uint8_t>(bytes[j]) ^
                                     static_cast<std::uint8_t>(state >> (8 * lane)));
    }
}

// A right key yields the ASCII/UTF-8 text the files are written in; a wrong
// one yields bytes that are all but certain to include controls or broken
// UTF-8 sequences within a few dozen bytes.
bool isPlausibleText(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto b = static_cast<std::uint8_t>(s[i]);
        if (b < 0x80) {
            const bool control = (b < 0x20 && b != '\t' && b != '\n' && b != '\r') || b == 0x7F;
            if (control) return false;
            ++i;
            continue;
        }
        std::size_t extra = 0;
        // C0 and C1 could only start overlong forms and F5 upwards lies beyond Unicode, so both
        // ranges fall through to the refusal.
        if (b >= 0xC2 && b <= 0xDF) {
            extra = 1;
        } else if (b >= 0xE0 && b <= 0xEF) {
            extra = 2;
        } else if (b >= 0xF0 && b <= 0xF4) {
            extra = 3;
        } else {
            return false;
        }
        // Here i + extra is the index of the last continuation byte; a sequence cut off by the end
        // of the text is refused before it is read.
        if (i + extra >= s.size()) return false;
        for (std::size_t k = 1; k <= extra; ++k) {
            if ((static_cast<std::uint8_t>(s[i + k]) & 0xC0) != 0x80) return false;
        }
        i += extra + 1;
    }
    return true;
}

}  // namespace

CalibKey makeCalibKey(std::string_view passphrase, std::string_view seedText) {
    // The length counts bytes, not characters, so an accented letter in UTF-8 takes two or more.
    // The check also keeps the copy below within the array.
    if (passphrase.size() != CalibKey::kPassphraseBytes) {
        throw CalibError(std::string("Calibration key passphrase (") + kPassphraseEnv +
                         ") must be exactly 24 bytes, got " + std::to_string(passphrase.size()));
    }
    CalibKey key;
    std::copy(passphrase.begin(), passphrase.end(), key.passphrase.begin());
    if (!seedText.empty()) key.fallbackSeed = parseSeed(seedText);
    return key;
}

void setCalibKey(const CalibKey& key) {
    std::lock_guard lock(keyMutex());
    setKey() = key;
}

void clearCalibKey() {
    std::lock_guard lock(keyMutex());
    setKey().reset();
}

std::optional<CalibKey> configuredCalibKey() {
    {
        std::lock_guard lock(keyMutex());
        // The copy is made while the lock is still held, so a concurrent set or clear cannot
        // change it halfway.
        if (setKey()) return setKey();
    }
    const char* pass = std::getenv(kPassphraseEnv);
    // Unset and empty both mean no key, whereas a passphrase of the wrong length throws from
    // makeCalibKey.
    if (pass == nullptr || *pass == '\0') return std::nullopt;
    const char* seed = std::getenv(kSeedEnv);
    return makeCalibKey(pass, seed == nullptr ? "" : seed);
}

std::string encipherCalibText(std::string_view plainText, const CalibKey& key) {
    std::string body(plainText);
    applyKeyStream(body, key, "(new container)");
    // The magic stays in clear and is not part of the key stream; deciphering therefore has to
    // start after it.
    return std::string(kCalibContainerMagic) + body;
}

std::string decipherContainerBody(std::string_view body, const std::string& path) {
    const auto key = configuredCalibKey();
    if (!key) {
        throw CalibError(std::string("No calibration container key configured (set ") +
                         kPassphraseEnv + "): " + path);
    }
    std::string text(body);
    applyKeyStream(text, *key, path);
    if (!isPlausibleText(text)) {
        throw CalibError(
            "Calibration container does not decipher to text "
            "(wrong key or corrupted file): " +
            path);
    }
    return text;
}

}  // namespace zelora_magsensor
