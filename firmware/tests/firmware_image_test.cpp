/*
 * Checks the path from an encrypted firmware file to a located application image: decryption with
 * the configured key, the search for the vector table, the size limit and the CRC. Test files are
 * encrypted by the simulator's own AES code into a temporary folder, and one published AES vector
 * checks decryption independently of it. Refusals are matched by their exact message, and marker
 * values in the outputs show that a failure writes nothing to them.
 */
#include <zeq/fw/boot_codec.h>
#include <zeq/fw/firmware_image.h>

#include "temp_settings.h"

#include <glovesim/firmware_file.h>

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cstring>

namespace zeq::fw {
namespace {

const std::string kKey = kDefaultAesKeyHex;

// Makes a deep copy, so the result stays valid after a temporary vector passed in is gone.
QByteArray bytes(const glovesim::FirmwareBytes& v) {
    return QByteArray(reinterpret_cast<const char*>(v.data()), qsizetype(v.size()));
}

glovesim::FirmwareBytes raw(const QByteArray& b) {
    return glovesim::FirmwareBytes(b.begin(), b.end());
}

// One AES block holding the initial stack pointer at 0 and the reset vector at 4, the two words
// the image search looks at.
QByteArray vectorBlock(quint32 sp, quint32 reset) {
    QByteArray b(16, '\0');
    std::memcpy(b.data(), &sp, 4);
    std::memcpy(b.data() + 4, &reset, 4);
    return b;
}

class FirmwareImageTest : public ::testing::Test {
protected:
    QString path(const QString& name) const { return dir.filePath(name); }

    // Encrypts `plain` with the default key into `name`.
    QString writeEncrypted(const QString& name, const QByteArray& plain) const {
        QFile f(path(name));
        // EXPECT rather than ASSERT, because ASSERT can't be used in a function that returns a
        // value. The QFile destructor flushes and closes the file before the caller opens the
        // path.
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes(glovesim::aesEcb(raw(plain), kKey, true)));
        return f.fileName();
    }

    // Stores the content without encrypting it, for known ciphertext and for files that must be
    // refused before decryption matters.
    QString writeRaw(const QString& name, const QByteArray& content) const {
        QFile f(path(name));
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(content);
        return f.fileName();
    }

    testsupport::TempSettings settings;
    QTemporaryDir dir;
};

TEST_F(FirmwareImageTest, MatchesFips197Aes256KnownAnswer) {
    // The key comes from the setting here, so the test also proves that the setting overrides the
    // default key.
    settings.set(QLatin1String(kAesKeySetting),
                 QStringLiteral("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"));
    const QString file =
        writeRaw(QStringLiteral("kat.firmware"), QByteArray::fromHex("8ea2b7ca516745bfeafc49904b496089"));
    QByteArray plain;
    QString error;
    ASSERT_TRUE(decryptFirmwareFile(file, &plain, &error)) << error.toStdString();
    EXPECT_EQ(plain.toHex(), QByteArray("00112233445566778899aabbccddeeff"));
}

TEST_F(FirmwareImageTest, GeneratedFileWithPrefix) {
    const auto image = glovesim::makeAppImage(3008, 4242);
    // The upper-case suffix has to be accepted as well.
    const QString file = path(QStringLiteral("glove.FIRMWARE"));
    ASSERT_TRUE(glovesim::writeFirmwareFile(file.toStdString(), image, 1024, kKey));
    FirmwareImage out;
    QString error;
    ASSERT_TRUE(prepareFirmwareImage(file, &out, &error)) << error.toStdString();
    EXPECT_EQ(out.offset, 1024);
    EXPECT_EQ(out.size, 3008);
    EXPECT_EQ(out.fileName, QStringLiteral("glove.FIRMWARE"));
    EXPECT_EQ(out.path, QFileInfo(file).absoluteFilePath());
    // The CRC runs over the whole staging area, with 0xFF behind the 3008 image bytes, and starts
    // from 0 where frames start from 1. Summing just the image would give another value.
    QByteArray staging(kImageLimitBytes, char(0xFF));
    std::memcpy(staging.data(), image.data(), image.size());
    EXPECT_EQ(out.crc, crc32(0, staging.constData(), quint32(staging.size())));
}

TEST_F(FirmwareImageTest, VectorSearch) {
    const QByteArray good = vectorBlock(0x20000000, 0x00010001);
    struct Case {
        const char* name;
        QByteArray plain;
        qint64 offset;  // -1: not found
    };
    // A vector counts only at a multiple of 16, with the stack pointer inside RAM and an odd reset
    // address inside the APP flash. The row at 8 has a valid pair off that grid. The rows at
    // 0x2007FFFF and 0x000FFFFF pin the highest accepted values, and the 24-byte row shows that
    // eight bytes at the candidate are enough.
    const Case cases[] = {
        {"at 0", good, 0},
        {"at 16 of 32", QByteArray(16, '\0') + good, 16},
        {"only at 8", QByteArray(8, '\0') + good.left(8), -1},
        {"even reset vector", vectorBlock(0x20000000, 0x00010000), -1},
        {"stack below RAM", vectorBlock(0x1FFDFFFF, 0x00010001), -1},
        {"stack at top of RAM", vectorBlock(0x2007FFFF, 0x000FFFFF), 0},
        {"reset above APP flash", vectorBlock(0x20000000, 0x00100001), -1},
        {"seven bytes", good.left(7), -1},
        {"16 bytes, vector missing at 0", QByteArray(16, '\0'), -1},
        {"vector at 16 in 24 bytes", QByteArray(16, '\0') + good.left(8), 16},
    };
    for (const Case& c : cases) {
        // 77 is no multiple of 16, so it can't be mistaken for a search result.
        qint64 offset = 77;
        QString error;
        EXPECT_EQ(locateAppImage(c.plain, &offset, nullptr, &error), c.offset >= 0) << c.name;
        EXPECT_EQ(offset, c.offset >= 0 ? c.offset : 77) << c.name;
        if (c.offset < 0) {
            EXPECT_EQ(error, QStringLiteral("Firmware APP vector was not found")) << c.name;
        }
    }
}

TEST_F(FirmwareImageTest, ImageLimitIsTheStagingArea) {
    const QByteArray prefix(1024, '\0');
    // The limit applies to the image behind the prefix, not to the whole input: limit + 1024 bytes
    // still pass.
    QByteArray fits = prefix + bytes(glovesim::makeAppImage(kImageLimitBytes, 1));
    qint64 offset = 0;
    quint32 crc = 0;
    EXPECT_TRUE(locateAppImage(fits, &offset, &crc, nullptr));
    EXPECT_EQ(offset, 1024);
    // A full-size image leaves no room for 0xFF fill, so its CRC equals that of the image bytes
    // alone.
    EXPECT_EQ(crc, crc32(0, fits.constData() + 1024, quint32(kImageLimitBytes)));
    QString error;
    // One more block makes the image limit + 16 bytes. The vector is still found, so the error is
    // about size.
    EXPECT_FALSE(locateAppImage(fits + QByteArray(16, '\0'), nullptr, nullptr, &error));
    EXPECT_EQ(error, QStringLiteral("Detected APP image size is invalid"));
}

TEST_F(FirmwareImageTest, RefusedFilesLeaveTheOutputAlone) {
    const QByteArray image = bytes(glovesim::makeAppImage(64, 1));
    const QString valid = writeEncrypted(QStringLiteral("ok.firmware"), image);
    QDir(dir.path()).mkdir(QStringLiteral("folder.firmware"));
    QFile huge(path(QStringLiteral("huge.firmware")));
    ASSERT_TRUE(huge.open(QIODevice::WriteOnly));
    ASSERT_TRUE(huge.resize(kFirmwareFileCapBytes + 16));  // sparse: nothing to write
    huge.close();

    struct Case {
        const char* name;
        QString file;
        const char* message;
    };
    // Each file is built to reach one particular check. The .bak file is 16 bytes long, so its
    // suffix alone is at fault; the wrong key has 64 valid hex digits, so the failure shows up as
    // a missing vector; and 8 + 24 = 32 bytes keep the shifted vector AES aligned.
    const Case cases[] = {
        {"missing", path(QStringLiteral("none.firmware")), "Firmware file does not exist"},
        {"directory", path(QStringLiteral("folder.firmware")), "Firmware file does not exist"},
        {"empty", writeRaw(QStringLiteral("empty.firmware"), {}), "Firmware file is empty"},
        {"backup suffix", writeRaw(QStringLiteral("ok.firmware.bak"), QByteArray(16, 'x')),
         "Firmware file must use .firmware suffix"},
        {"unaligned", writeRaw(QStringLiteral("odd.firmware"), QByteArray(17, 'x')),
         "Encrypted firmware size must be 16-byte AES aligned"},
        {"over the cap", huge.fileName(), "Detected APP image size is invalid"},
        {"wrong key",
         writeRaw(QStringLiteral("other.firmware"),
                  bytes(glovesim::aesEcb(raw(image), std::string(64, '3'), true))),
         "Firmware APP vector was not found"},
        {"vector only at 8",
         writeEncrypted(QStringLiteral("at8.firmware"), QByteArray(8, '\0') + image.left(24)),
         "Firmware APP vector was not found"},
        {"image a block too large",
         writeEncrypted(QStringLiteral("big.firmware"),
                        bytes(glovesim::makeAppImage(kImageLimitBytes + 16, 1))),
         "Detected APP image size is invalid"},
    };
    for (const Case& c : cases) {
        FirmwareImage out;
        out.offset = 99;
        QString error;
        EXPECT_FALSE(prepareFirmwareImage(c.file, &out, &error)) << c.name;
        EXPECT_EQ(error, QString::fromLatin1(c.message)) << c.name;
        EXPECT_EQ(out.offset, 99) << c.name;
        EXPECT_TRUE(out.path.isEmpty()) << c.name;
    }
    // Both outputs are optional when the file is accepted.
    EXPECT_TRUE(prepareFirmwareImage(valid, nullptr, nullptr));
}

TEST_F(FirmwareImageTest, DecryptRefusals) {
    const QString valid = writeEncrypted(QStringLiteral("ok.firmware"), bytes(glovesim::makeAppImage(32, 1)));
    QByteArray plain("untouched");
    QString error;
    EXPECT_FALSE(decryptFirmwareFile(path(QStringLiteral("none")), &plain, &error));
    EXPECT_EQ(error, QStringLiteral("Cannot open firmware file to decrypt"));
    // A directory has to fail with the same text as a missing file.
    EXPECT_FALSE(decryptFirmwareFile(dir.path(), &plain, &error));
    EXPECT_EQ(error, QStringLiteral("Cannot open firmware file to decrypt"));

    // One digit short, a full 64 characters with a non-hex g, one digit too long, and no key at
    // all.
    const QString badKeys[] = {QString(63, u'a'), QString(63, u'a') + u'g', QString(65, u'a'), QString()};
    for (const QString& key : badKeys) {
        // The file itself is valid, so the key is the sole reason for refusal.
        settings.set(QLatin1String(kAesKeySetting), key);
        EXPECT_FALSE(decryptFirmwareFile(valid, &plain, &error)) << key.toStdString();
        EXPECT_EQ(error, QStringLiteral("Firmware key setting is invalid"));
    }
    EXPECT_EQ(plain, QByteArray("untouched"));
    // Replaces the last refused key. Upper-case hex digits must be accepted, again without output
    // pointers.
    settings.set(QLatin1String(kAesKeySetting), QString::fromLatin1(kDefaultAesKeyHex).toUpper());
    EXPECT_TRUE(decryptFirmwareFile(valid, nullptr, nullptr));
}

}  // namespace
}  // namespace zeq::fw
