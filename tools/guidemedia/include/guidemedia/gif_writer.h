#pragma once

// A small GIF89a writer for the calibration guide's animations: one global
// palette of at most 256 colours chosen from all frames, every frame a full
// picture, looping for ever. Qt reads GIF but cannot write it.

#include <QImage>
#include <QList>
#include <QString>

#include <cstdint>
#include <vector>

namespace guidemedia {

// The palette the frames are mapped onto: the most frequent colours at
// 5 bits per channel, at most 256 of them, each the mean of its bin.
std::vector<QRgb> choosePalette(const QList<QImage>& frames);

// LZW-compressed image data of one frame of palette indices, as the GIF
// image block carries it after the minimum code size byte: sub-blocks of at
// most 255 bytes and the terminating empty block.
std::vector<std::uint8_t> lzwImageData(const std::vector<std::uint8_t>& indices);

// The whole GIF file. Frames must share one size; the delay is in
// hundredths of a second. Empty on an empty frame list or mismatched sizes.
QByteArray encodeGif(const QList<QImage>& frames, int delayCentiseconds);

// Writes encodeGif's bytes to path; false when there is nothing to write or
// the file cannot be written.
bool writeGif(const QString& path, const QList<QImage>& frames, int delayCentiseconds);

}  // namespace guidemedia
