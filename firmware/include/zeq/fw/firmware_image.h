#pragma once

// Encrypted glove firmware files (".firmware"): the APP image, possibly
// behind a prefix, AES-256-ECB encrypted in whole 16-byte blocks. The host
// decrypts only to find the image and its CRC; the bootloader gets the
// encrypted bytes and decrypts on the device.

#include <QByteArray>
#include <QString>

namespace zeq::fw {

struct FirmwareImage {
    QString path;      // absolute
    QString fileName;  // without folder
    quint32 crc = 0;   // over the whole staging area, padding included
    qint64 size = 0;   // bytes from offset to the end of the file
    qint64 offset = 0; // a multiple of 16
};

// The bootloader's RAM staging area; no image may be larger.
constexpr qint64 kImageLimitBytes = 245760;
constexpr int kAesBlockBytes = 16;
// Firmware files are a few hundred kilobytes; anything far larger is refused
// before it is read into memory.
constexpr qint64 kFirmwareFileCapBytes = 16 * 1024 * 1024;

// The decryption key as the setting "firmware/aesKeyHex" holds it (64 hex
// digits), with the glove firmware's own key as the default.
inline constexpr char kAesKeySetting[] = "firmware/aesKeyHex";
inline constexpr char kDefaultAesKeyHex[] =
    "7e3c91a4d25b08f6c7194e2ab85d03f9e46a2c9711b8d35f0a7c64e29b3f85d1";

// `plain` and `error` may be null. `plain` is written only on success.
bool decryptFirmwareFile(const QString& path, QByteArray* plain, QString* error);

// `out` and `error` may be null; `out` is written only on success.
bool prepareFirmwareImage(const QString& path, FirmwareImage* out, QString* error);

// The file-free part of prepareFirmwareImage: where the APP vector table
// starts in the plaintext and the CRC the bootloader reports for the image
// staged from there. Outputs are written only on success.
bool locateAppImage(const QByteArray& plain, qint64* offset, quint32* imageCrc, QString* error);

// The APP vector test: initial stack pointer in RAM, odd reset vector in
// the APP flash range.
bool isAppVector(quint32 stackPointer, quint32 resetVector);

// CRC of an image as the bootloader computes it over its 0xFF-filled
// staging area (empty when the image is larger than the area).
quint32 stagedImageCrc(const char* image, qint64 size);

}  // namespace zeq::fw
