// The GIF writer read back by Qt's own GIF reader: every pixel of every
// frame as written, whatever the picture makes the compressor do.

#include <guidemedia/gif_writer.h>
#include <guidemedia/hand_drawing.h>

#include <QBuffer>
#include <QDir>
#include <QFileInfo>
#include <QImageReader>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <random>

namespace guidemedia {
namespace {

// Decodes until the reader stops or returns a null image, so a damaged stream shows up as too few
// frames, which callers catch by comparing counts. RGB32 gives both sides of a comparison the same
// opaque alpha.
QList<QImage> readFrames(const QByteArray& bytes) {
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, "gif");
    QList<QImage> frames;
    while (reader.canRead()) {
        QImage frame = reader.read();
        if (frame.isNull()) break;
        frames.append(frame.convertToFormat(QImage::Format_RGB32));
    }
    return frames;
}

// A picture of at most 256 colours, so the palette holds each exactly.
QImage pattern(int w, int h, int colours, unsigned seed, bool noise) {
    std::vector<QRgb> palette;
    // Exact read-back needs each colour alone in its 5-bit bin, since the palette holds bin means.
    // Colours sharing a blue bin differ by at most 7 in i, and red or green then separates them:
    // for i = 0 and 7 red is 0 and 259 % 256 = 3, the same bin, but green is 0 and 72. Keep this
    // property when changing the formula.
    for (int i = 0; i < colours; ++i) palette.push_back(qRgb((i * 37) % 256, (i * 11) & 0xf8, i));
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> pick(0, colours - 1);
    QImage image(w, h, QImage::Format_RGB32);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            // Without noise the picture is made of flat blocks 16 wide and 9 high, stepping
            // through the colours diagonally; the seed then has no effect.
            const int index = noise ? pick(rng) : ((x / 16 + y / 9) % colours);
            image.setPixel(x, y, palette[static_cast<std::size_t>(index)]);
        }
    }
    return image;
}

int differingPixels(const QImage& a, const QImage& b) {
    // -1 fails both kinds of check made on the result, equal to 0 and greater than 1000, so a size
    // mismatch cannot pass for a match or for a difference.
    if (a.size() != b.size()) return -1;
    int n = 0;
    for (int y = 0; y < a.height(); ++y) {
        for (int x = 0; x < a.width(); ++x) n += a.pixel(x, y) != b.pixel(x, y) ? 1 : 0;
    }
    return n;
}

// In the long run of one colour, the compressor emits each string code right after creating it,
// before the reader has completed that entry. The reader must then derive the string from the
// previous code, a case that noise rarely produces.
TEST(GifWriter, FramesReadBackExactly) {
    struct Case {
        const char* name;
        QList<QImage> frames;
    };
    const Case cases[] = {
        {"one pixel", {pattern(1, 1, 1, 1, false)}},
        {"one colour, long runs", {pattern(640, 480, 1, 2, false)}},
        // Random indices fill the string table again and again: every code
        // width and every restart of the table.
        {"noise of 256 colours", {pattern(300, 300, 256, 3, true)}},
        {"noise of 2 colours", {pattern(257, 131, 2, 4, true)}},
        {"stripes", {pattern(480, 480, 40, 5, false)}},
        {"three frames",
         {pattern(64, 48, 200, 6, true), pattern(64, 48, 200, 7, false), pattern(64, 48, 200, 8, true)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QList<QImage> back = readFrames(encodeGif(c.frames, 5));
        // Must stop the test on a mismatch, because the loop below indexes both lists by the same
        // i.
        ASSERT_EQ(back.size(), c.frames.size());
        for (qsizetype i = 0; i < back.size(); ++i) {
            EXPECT_EQ(differingPixels(back[i], c.frames[i].convertToFormat(QImage::Format_RGB32)), 0)
                << "frame " << i;
        }
    }
}

TEST(GifWriter, RefusesWhatItCannotWrite) {
    EXPECT_TRUE(encodeGif({}, 5).isEmpty());
    // A null image has size 0 x 0, so it falls under the empty size check and not under the
    // mismatch check.
    EXPECT_TRUE(encodeGif({QImage()}, 5).isEmpty());
    EXPECT_TRUE(encodeGif({pattern(4, 4, 2, 1, false), pattern(5, 4, 2, 1, false)}, 5).isEmpty());
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // The picture itself can be encoded; the failure comes from opening a file in a folder that
    // does not exist, as writeGif creates none.
    EXPECT_FALSE(writeGif(dir.filePath(QStringLiteral("no/such/folder/a.gif")), {pattern(4, 4, 2, 1, false)}, 5));
}

TEST(GifWriter, ManyColoursKeepTheMostFrequent) {
    // A drawn picture has more colours than a palette holds: the nearest
    // palette colour stands in, close to the original.
    HandPose pose;
    pose.curl = {0.4, 0.5, 0.6, 0.7};
    // Antialiased edges blend the few drawing colours into many in-between shades.
    const QImage drawn = drawHand(pose, 240);
    const QList<QImage> back = readFrames(encodeGif({drawn}, 5));
    ASSERT_EQ(back.size(), 1);
    int far = 0;
    for (int y = 0; y < drawn.height(); ++y) {
        for (int x = 0; x < drawn.width(); ++x) {
            const QRgb a = drawn.pixel(x, y);
            const QRgb b = back[0].pixel(x, y);
            // Sum of the differences over three channels, so 10 in each channel still counts as
            // close, being exactly 30.
            const int d = std::abs(qRed(a) - qRed(b)) + std::abs(qGreen(a) - qGreen(b)) + std::abs(qBlue(a) - qBlue(b));
            far += d > 30 ? 1 : 0;
        }
    }
    // Allows fewer than 240 * 240 / 200 = 288 pixels, half a percent, to be visibly off, since
    // rare shades may have no palette entry of their own.
    EXPECT_LT(far, drawn.width() * drawn.height() / 200);
}

TEST(GuideMedia, WritesEveryFileTheStepsName) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // Does not exist yet, so writeGuideMedia has to create it.
    const QString folder = dir.filePath(QStringLiteral("calib_guide"));
    QString error;
    ASSERT_TRUE(writeGuideMedia(folder, &error)) << error.toStdString();
    struct Case {
        const char* file;
        const char* format;
        bool animated;
    };
    const Case cases[] = {
        {"open_static.png", "png", false},       {"fist_static.png", "png", false},
        {"repeated_fist.gif", "gif", true},      {"thumb_motion.gif", "gif", true},
        {"pinch_thumb_index.jpg", "jpeg", false}, {"pinch_thumb_middle.png", "png", false},
        {"pinch_thumb_ring.png", "png", false},   {"pinch_thumb_pinky.png", "png", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        QImageReader reader(QDir(folder).filePath(QString::fromLatin1(c.file)));
        EXPECT_EQ(reader.format(), QByteArray(c.format));
        EXPECT_EQ(reader.size(), QSize(kPictureSidePx, kPictureSidePx));
        QList<QImage> frames;
        while (reader.canRead()) {
            QImage frame = reader.read();
            if (frame.isNull()) break;
            frames.append(frame);
        }
        ASSERT_FALSE(frames.isEmpty());
        if (c.animated) {
            // With more than 4 frames the middle one is distinct from the first. For the 20 frames
            // drawn it is frame 10, where the phase reaches 1 and the gesture is farthest from its
            // start.
            ASSERT_GT(frames.size(), 4);
            // The gesture moves: halfway through the cycle differs from its start.
            EXPECT_GT(differingPixels(frames.front().convertToFormat(QImage::Format_RGB32),
                                      frames[frames.size() / 2].convertToFormat(QImage::Format_RGB32)),
                      1000);
        } else {
            EXPECT_EQ(frames.size(), 1);
        }
    }
    // Each gesture its own picture.
    EXPECT_GT(differingPixels(QImage(QDir(folder).filePath(QStringLiteral("pinch_thumb_ring.png"))),
                              QImage(QDir(folder).filePath(QStringLiteral("pinch_thumb_pinky.png")))),
              1000);
}

TEST(GuideMedia, ReportsAFolderItCannotMake) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // A plain file stands where the path below needs a folder, so mkpath must fail whatever the
    // user's permissions are.
    QFile blocker(dir.filePath(QStringLiteral("file")));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    QString error;
    EXPECT_FALSE(writeGuideMedia(dir.filePath(QStringLiteral("file/calib_guide")), &error));
    EXPECT_FALSE(error.isEmpty());
}

}  // namespace
}  // namespace guidemedia
