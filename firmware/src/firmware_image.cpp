/*
 * Turns an encrypted firmware file into the facts an upgrade needs: where the application starts
 * in the plaintext, how long it is and which CRC to expect. prepareFirmwareImage checks the path,
 * has decryptFirmwareFile decrypt the whole file in memory, and passes the plaintext to
 * locateAppImage, which looks for a plausible vector and checksums what follows. The plaintext is
 * dropped at the end, so the caller gets path, offset, size and CRC rather than bytes. A failing
 * step returns false with a text in the optional error string and leaves its other outputs
 * unwritten.
 */
#include <zeq/fw/firmware_image.h>

#include <zeq/fw/boot_codec.h>

#include <openssl/evp.h>

#include <QFile>
#include <QFileInfo>
#include <QSettings>

#include <cstring>
#include <memory>

namespace zeq::fw {

namespace {

constexpr quint32 kStackLow = 0x1FFE0000;
constexpr quint32 kStackHigh = 0x2007FFFF;
constexpr quint32 kResetLow = 0x00010000;
constexpr quint32 kResetHigh = 0x000FFFFF;
constexpr int kAesKeyBytes = 32;

bool fail(QString* error, const char* text) {
    if (error) *error = QString::fromLatin1(text);
    return false;
}

// Copies the bytes because a pointer into a byte array gives no alignment promise for a 32-bit
// read.
quint32 wordAt(const char* p) {
    quint32 v;
    std::memcpy(&v, p, sizeof v);  // the boards are little-endian, as are we
    return v;
}

// The caller must guarantee that offset + 8 bytes lie inside the array; nothing is checked here.
bool vectorAt(const QByteArray& plain, qint64 offset) {
    const char* p = plain.constData() + offset;
    return isAppVector(wordAt(p), wordAt(p + 4));
}

bool configuredKey(QByteArray* key) {
    const QString hex =
        QSettings().value(QLatin1String(kAesKeySetting), QLatin1String(kDefaultAesKeyHex)).toString();
    if (hex.size() != 2 * kAesKeyBytes) return false;
    // QByteArray::fromHex skips characters that are not hex digits, so a typo would shorten the
    // key instead of failing. Each character is checked first.
    for (const QChar c : hex) {
        const bool digit = (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
        if (!digit) return false;
    }
    *key = QByteArray::fromHex(hex.toLatin1());
    return key->size() == kAesKeyBytes;
}

// Decrypts in place, output over input. With padding off, a length that is not a whole number of
// blocks makes the final call fail, so callers check alignment first.
bool aesEcbDecrypt(const QByteArray& key, QByteArray& data) {
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                        &EVP_CIPHER_CTX_free);
    if (!ctx) return false;
    const auto* k = reinterpret_cast<const unsigned char*>(key.constData());
    if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_ecb(), nullptr, k, nullptr) != 1) return false;
    // The file is whole blocks with nothing to strip: plaintext keeps its size.
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    auto* buf = reinterpret_cast<unsigned char*>(data.data());
    int written = 0;
    if (EVP_DecryptUpdate(ctx.get(), buf, &written, buf, int(data.size())) != 1) return false;
    int tail = 0;
    if (EVP_DecryptFinal_ex(ctx.get(), buf + written, &tail) != 1) return false;
    return written + tail == data.size();
}

}  // namespace

// Both ranges include their ends, and the reset address must be odd. Stack 0x20010000 with reset
// 0x00010201 passes; reset 0x00010200 fails on its low bit alone.
bool isAppVector(quint32 stackPointer, quint32 resetVector) {
    return stackPointer >= kStackLow && stackPointer <= kStackHigh && resetVector >= kResetLow &&
           resetVector <= kResetHigh && (resetVector & 1u) != 0;
}

// The CRC covers kImageLimitBytes bytes, with 0xFF filling the space after the image, so it
// differs from a CRC of the image bytes alone. A size out of range yields 0, which looks like any
// other CRC; locateAppImage therefore checks the size before calling.
quint32 stagedImageCrc(const char* image, qint64 size) {
    if (size < 0 || size > kImageLimitBytes) return 0;
    QByteArray staging(kImageLimitBytes, char(0xFF));
    if (size > 0) std::memcpy(staging.data(), image, std::size_t(size));
    return crc32(kImageCrcInit, staging.constData(), quint32(staging.size()));
}

bool decryptFirmwareFile(const QString& path, QByteArray* plain, QString* error) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return fail(error, "Cannot open firmware file to decrypt");
    // Refused before reading: a huge file would otherwise be held in memory whole.
    if (file.size() > kFirmwareFileCapBytes) return fail(error, "Detected APP image size is invalid");
    QByteArray data = file.readAll();
    if (file.error() != QFileDevice::NoError) return fail(error, "Read firmware file failed, cannot decrypt");
    // Zero is a multiple of the block size, so an empty file would pass the alignment check below.
    if (data.isEmpty()) return fail(error, "Firmware file is empty");
    if (data.size() % kAesBlockBytes != 0)
        return fail(error, "Encrypted firmware size must be 16-byte AES aligned");
    QByteArray key;
    if (!configuredKey(&key)) return fail(error, "Firmware key setting is invalid");
    if (!aesEcbDecrypt(key, data)) return fail(error, "Read firmware file failed, cannot decrypt");
    if (plain) *plain = std::move(data);
    return true;
}

bool locateAppImage(const QByteArray& plain, qint64* offset, quint32* imageCrc, QString* error) {
    const qint64 n = plain.size();
    if (n < 8) return fail(error, "Firmware APP vector was not found");
    qint64 found = -1;
    if (vectorAt(plain, 0)) {
        found = 0;
    } else if (n >= 24) {
        // Candidates sit on AES block boundaries and the first match wins. In a 64-byte plaintext
        // offsets 16, 32 and 48 are tried; a match at 32 leaves a 32-byte image, since everything
        // up to the end counts as part of it.
        for (qint64 at = kAesBlockBytes; at + 8 <= n; at += kAesBlockBytes) {
            if (vectorAt(plain, at)) {
                found = at;
                break;
            }
        }
    }
    if (found < 0) return fail(error, "Firmware APP vector was not found");
    const qint64 imageBytes = n - found;
    if (imageBytes > kImageLimitBytes) return fail(error, "Detected APP image size is invalid");
    const quint32 crc = stagedImageCrc(plain.constData() + found, imageBytes);
    if (offset) *offset = found;
    if (imageCrc) *imageCrc = crc;
    return true;
}

bool prepareFirmwareImage(const QString& path, FirmwareImage* out, QString* error) {
    const QFileInfo info(path);
    if (!info.exists() || !info.isFile()) return fail(error, "Firmware file does not exist");
    if (info.suffix().compare(QLatin1String("firmware"), Qt::CaseInsensitive) != 0)
        return fail(error, "Firmware file must use .firmware suffix");
    if (info.size() % kAesBlockBytes != 0)
        return fail(error, "Encrypted firmware size must be 16-byte AES aligned");
    const QString absolute = info.absoluteFilePath();
    QByteArray plain;
    if (!decryptFirmwareFile(absolute, &plain, error)) return false;
    qint64 offset = 0;
    quint32 crc = 0;
    if (!locateAppImage(plain, &offset, &crc, error)) return false;
    if (out) {
        out->path = absolute;
        out->fileName = info.fileName();
        out->crc = crc;
        out->size = plain.size() - offset;
        out->offset = offset;
    }
    return true;
}

}  // namespace zeq::fw
