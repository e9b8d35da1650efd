#pragma once

// Where the glove's 1125 points sit: 15 named regions of rows × columns,
// numbered without gaps, drawn on a left hand in a 470 × 700 unit space
// (x right, y down, fingers up, thumb at the lower left). Also what one
// hand's panel shows.

#include <tactile/frame_decoder.h>

#include <QPainterPath>
#include <QPointF>
#include <QString>

#include <array>
#include <cstdint>
#include <vector>

namespace tactile {

struct Region {
    const char* name;  // UTF-8
    int rows;
    int columns;
    std::int64_t first;
};

inline constexpr int kRegionCount = 15;
inline constexpr int kPalmRegion = 14;
extern const std::array<Region, kRegionCount> kRegions;

inline constexpr double kLayoutWidth = 470;
inline constexpr double kLayoutHeight = 700;

struct TactilePoint {
    double x = 0;
    double y = 0;
    int region = 0;
    int row = 0;
    int column = 0;
    std::int64_t index = 0;
};

// Built once on first use (thread-safe); element k has index k.
const std::vector<TactilePoint>& pointLayout();

// The hand outline and the wrist line in layout units.
const QPainterPath& handSilhouette();
inline constexpr QPointF kWristLineFrom{174, 633};
inline constexpr QPointF kWristLineTo{374, 633};

// What one hand's panel shows; copied whole every tick.
struct HandDisplay {
    Frame values{};
    QString status = QStringLiteral("未连接");
    QString detail = QStringLiteral("在扩展中连接触觉串口");
    std::uint64_t frames = 0;
    double fps = 0;
    bool live = false;
};

}  // namespace tactile
