/*
 * Draws one fixed-height table of hand data, with contents chosen by the grid's kind.
 * updateFromSnapshot formats a snapshot into character cells and reports whether anything differs
 * from before; the caller then asks for a repaint, and paintEvent draws from the stored results
 * alone. Clicks fold and unfold groups in the fingertip and joint tables. gridHeight, paintEvent
 * and groupAt each walk the same row layout, so a change to the rows has to be made in all three.
 */
#include <zeq/status_grid.h>

#include <zeq/pico_tracker_receiver.h>

#include <QMouseEvent>
#include <QPainter>

#include <algorithm>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace zeq {

namespace {

constexpr const char* kMissing = "---";

// The first five entries double as the finger groups of the joint tables; entry 5 labels their
// forearm row.
const char* const kSlotNames[kTipSlotCount] = {"拇指", "食指", "中指", "无名指", "小指", "小臂"};
// Four joints to a finger, found at g * kJointsPerFinger + k: finger 3, joint 1 is entry 13, the
// ring finger's PIP.
const char* const kJointNames[20] = {
    "拇指 CMC",   "拇指 MCP",   "拇指 IP",    "拇指 TIP",   "食指 MCP", "食指 PIP", "食指 DIP",
    "食指 TIP",   "中指 MCP",   "中指 PIP",   "中指 DIP",   "中指 TIP", "无名指 MCP", "无名指 PIP",
    "无名指 DIP", "无名指 TIP", "小指 MCP",   "小指 PIP",   "小指 DIP", "小指 TIP",
};
constexpr int kFingerGroups = 5;
constexpr int kJointsPerFinger = 4;
// Follows the twenty finger joints in rows 0 to 19, so it also serves as their count in the update
// loops.
constexpr int kForearmRow = 20;

// Takes a freshly formatted cell; true when any of its bytes changed.
template <std::size_t N>
bool storeCell(char (&cell)[N], const char (&scratch)[N]) {
    if (std::memcmp(scratch, cell, N) == 0) return false;
    std::memcpy(cell, scratch, N);
    return true;
}

// Formats into a zeroed scratch buffer the size of the cell, so that the
// comparison over the whole cell also sees stale bytes behind a shorter
// text; snprintf cuts a long text to the cell minus its terminator.
template <std::size_t N, typename... Args>
bool formatCell(char (&cell)[N], const char* format, Args... args) {
    char scratch[N] = {};
    // The "C" locale's decimal point whatever the process locale says.
    static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", locale_t{});
    // uselocale switches the calling thread only. The previous locale is put back before
    // returning, so that other formatting on this thread is not affected.
    const locale_t previous = uselocale(cLocale);
    std::snprintf(scratch, N, format, args...);
    uselocale(previous);
    return storeCell(cell, scratch);
}

template <std::size_t N>
bool setText(char (&cell)[N], const char* text) {
    return formatCell(cell, "%s", text);
}

// "%.1f" without printf's format parsing and locale lookup, which dominate a
// table of sixty-three numbers: to_chars rounds the exact value as printf
// does and spells infinities and NaNs alike. A text that would not fit the
// cell goes through printf so that it is cut the same way.
template <std::size_t N>
bool formatTenths(char (&cell)[N], double value) {
    value = withoutNegativeZero(value, 1);
    char scratch[N] = {};
    // to_chars writes no terminator, so the last byte is held back and stays zero from the
    // initialisation.
    const std::to_chars_result written =
        std::to_chars(scratch, scratch + N - 1, value, std::chars_format::fixed, 1);
    if (written.ec != std::errc()) return formatCell(cell, "%.1f", value);
    return storeCell(cell, scratch);
}

// Model axes to the display's: X the negated model x, Y the model z, Z the
// model y, in millimetres (float products).
void displayMm(const float* p, float* out) {
    // A point at (0.02, -0.01, 0.3) metres comes out as -20, 300, -10.
    out[0] = -p[0] * 1000.0f;
    out[1] = p[2] * 1000.0f;
    out[2] = p[1] * 1000.0f;
}

// Roll, pitch, yaw in degrees of a (w, x, y, z) quaternion.
void eulerDeg(const float* q, float* roll, float* pitch, float* yaw) {
    double r = 0.0;
    double p = 0.0;
    double y = 0.0;
    // The converter takes x, y, z, w, while the quaternion is stored with w first.
    quaternionToEulerDeg(q[1], q[2], q[3], q[0], &r, &p, &y);
    *roll = static_cast<float>(r);
    *pitch = static_cast<float>(p);
    *yaw = static_cast<float>(y);
}

// Gives the number of bars to light, 0 to 3. The bounds are not treated alike: 30 gives 1 and 70
// gives 2, but 85 still gives 2 and only more gives 3. NaN counts as no confidence.
int confidenceLevel(float percent) {
    if (std::isnan(percent) || percent < 30.0f) return 0;
    if (percent < 70.0f) return 1;
    if (percent <= 85.0f) return 2;
    return 3;
}

// Both corners belong to the rectangle, so its width is right - left + 1, and 0 to w - 1 spans the
// whole widget.
QRect inclusiveRect(int left, int top, int right, int bottom) {
    return QRect(QPoint(left, top), QPoint(right, bottom));
}

const QColor kTextColour(0xD8, 0xDC, 0xE0);
const QColor kRowLineColour(0x1F, 0x1F, 0x1F);
const QColor kDisturbedColour(0xFF, 0x50, 0x50);

// Level 3 takes the default. Level 0 would as well, but paintEvent then lights no bar and does not
// ask for a colour.
QColor levelColour(int level) {
    switch (level) {
    case 1:
        return QColor(0xFF, 0x50, 0x50);
    case 2:
        return QColor(0xF5, 0x9E, 0x0B);
    default:
        return QColor(0x22, 0xC5, 0x5E);
    }
}

// Points down for an open group and right for a folded one. The painter is left without a pen, so
// callers set the text pen again before drawing the label.
void drawFoldMarker(QPainter& painter, int top, bool unfolded) {
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0xA8, 0xAE, 0xB4));
    if (unfolded) {
        const QPointF points[3] = {{6.0, top + 8.0}, {14.0, top + 8.0}, {10.0, top + 13.0}};
        painter.drawPolygon(points, 3);
    } else {
        const QPointF points[3] = {{8.0, top + 6.0}, {8.0, top + 14.0}, {14.0, top + 10.0}};
        painter.drawPolygon(points, 3);
    }
    painter.setBrush(Qt::NoBrush);
}

}  // namespace

// Avoids texts such as "-0.0". With one decimal, -0.04 would print as -0.0 and becomes 0.0, while
// -0.06 prints as -0.1 and is returned unchanged. A kept value is not rounded, so the caller must
// format it with the same number of decimals.
double withoutNegativeZero(double value, int decimals) {
    // Only a negative above -1 can round to zero; NaNs and every other value
    // keep their sign.
    if (!std::signbit(value) || !(value > -1.0)) return value;
    char text[32];
    const std::to_chars_result written =
        std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, decimals);
    if (written.ec != std::errc()) return value;
    // Steps over the minus sign, which is certain to be there because only values with the sign
    // bit set get this far.
    const bool zero = std::all_of(text + 1, written.ptr, [](char c) { return c == '0' || c == '.'; });
    return zero ? 0.0 : value;
}

StatusGrid::StatusGrid(QWidget* parent, Kind kind) : QWidget(parent), kind_(kind) {
    // paintEvent fills the whole rectangle, which lets Qt skip erasing the background; painting
    // that left gaps could show old pixels.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setAttribute(Qt::WA_NoSystemBackground);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    QFont tableFont = font();
    tableFont.setPixelSize(12);
    tableFont.setWeight(QFont::Bold);
    setFont(tableFont);
    const int height = gridHeight();
    setMinimumHeight(height);
    setMaximumHeight(height);
}

// Counts rows and adds 4 pixels. The fingertip table has no header and needs three rows for an
// open slot, so its 6 rows become 8 with one open. The joint tables start at 2 for header and
// forearm and need five rows for an open finger: 7 when folded, 11 with one open. The other kinds
// have a header and one row per slot.
int StatusGrid::gridHeight() const {
    int rows = 0;
    switch (kind_) {
    case FingertipImu:
        for (int g = 0; g < kTipSlotCount; ++g) rows += unfolded_[g] ? 3 : 1;
        break;
    case JointPosition:
    case JointAttitude:
        rows = 2;
        for (int g = 0; g < kFingerGroups; ++g) rows += unfolded_[g] ? 5 : 1;
        break;
    default:
        rows = 1 + kTipSlotCount;
        break;
    }
    return rows * kRowHeight + 4;
}

bool StatusGrid::groupUnfolded(int group) const {
    return group >= 0 && group < kGroupCount && unfolded_[group];
}

// The pointer leads into the grid's own cell, whose text a later update may overwrite. Indices out
// of range give an empty string.
const char* StatusGrid::cellText(int row, int column) const {
    if (row < 0 || row >= kCellRows || column < 0 || column > 2) return "";
    return cells_[row][column];
}

const char* StatusGrid::gyroText(int slot) const {
    return slot >= 0 && slot < kTipSlotCount ? gyro_[slot] : "";
}

const char* StatusGrid::accelText(int slot) const {
    return slot >= 0 && slot < kTipSlotCount ? accel_[slot] : "";
}

const char* StatusGrid::statusText(int slot) const {
    return slot >= 0 && slot < kTipSlotCount ? status_[slot] : "";
}

const char* StatusGrid::percentText(int slot) const {
    return slot >= 0 && slot < kTipSlotCount ? percent_[slot] : "";
}

int StatusGrid::level(int slot) const { return slot >= 0 && slot < kTipSlotCount ? level_[slot] : 0; }

bool StatusGrid::disturbed(int slot) const { return slot >= 0 && slot < kTipSlotCount && disturbed_[slot]; }

// Returns true when something the grid shows has changed. The repaint is left to the caller, as in
// showEmpty.
bool StatusGrid::updateFromSnapshot(const HandFrameSnapshot& snap) {
    switch (kind_) {
    case FingertipImu:
        return updateFingertipImu(snap);
    case CoilPosition:
        return updateCoilPosition(snap);
    case CoilAttitude:
        return updateCoilAttitude(snap);
    case JointPosition:
        return updateJointPosition(snap);
    case JointAttitude:
        return updateJointAttitude(snap);
    case DisturbanceStatus:
        return updateDisturbance(snap);
    }
    return false;
}

void StatusGrid::showEmpty() {
    if (updateFromSnapshot(HandFrameSnapshot())) update();
}

// Sets the flag and repaints but does not rewrite the cells; the new texts come with the next
// updateFromSnapshot.
void StatusGrid::setPureMagMode(bool on) {
    if (on == pureMag_) return;
    pureMag_ = on;
    update();
}

// Uses |= because a chain of || would stop at the first changed cell and leave the others old.
bool StatusGrid::setTriple(int row, float a, float b, float c) {
    bool changed = formatTenths(cells_[row][0], static_cast<double>(a));
    changed |= formatTenths(cells_[row][1], static_cast<double>(b));
    changed |= formatTenths(cells_[row][2], static_cast<double>(c));
    return changed;
}

bool StatusGrid::setMissingTriple(int row) {
    bool changed = setText(cells_[row][0], kMissing);
    changed |= setText(cells_[row][1], kMissing);
    changed |= setText(cells_[row][2], kMissing);
    return changed;
}

// Only scales metres to millimetres; these positions keep their axes, unlike the joint positions
// that pass through displayMm.
bool StatusGrid::updateCoilPosition(const HandFrameSnapshot& snap) {
    bool changed = false;
    for (int j = 0; j < kTipSlotCount; ++j) {
        if (snap.tipValid[j] != 0) {
            const float* p = snap.tipPosition[j];
            changed |= setTriple(j, p[0] * 1000.0f, p[1] * 1000.0f, p[2] * 1000.0f);
        } else {
            changed |= setMissingTriple(j);
        }
    }
    return changed;
}

bool StatusGrid::updateCoilAttitude(const HandFrameSnapshot& snap) {
    bool changed = false;
    for (int j = 0; j < kTipSlotCount; ++j) {
        if (snap.tipValid[j] != 0) {
            const float* e = snap.tipEulerDeg[j];
            // Read backwards to match the headings Yaw, Pitch, Roll that paintEvent draws for this
            // kind.
            changed |= setTriple(j, e[2], e[1], e[0]);
        } else {
            changed |= setMissingTriple(j);
        }
    }
    return changed;
}

// Entry 0 of jointPosition is not shown: row 0 reads entry 1 and row 19 reads entry 20. ikValid
// covers all finger joints together, while the forearm has a flag of its own and can be shown
// without them.
bool StatusGrid::updateJointPosition(const HandFrameSnapshot& snap) {
    bool changed = false;
    float mm[3];
    for (int row = 0; row < kForearmRow; ++row) {
        if (snap.ikValid != 0) {
            displayMm(snap.jointPosition[1 + row], mm);
            changed |= setTriple(row, mm[0], mm[1], mm[2]);
        } else {
            changed |= setMissingTriple(row);
        }
    }
    if (snap.forearmValid != 0) {
        displayMm(snap.forearmPosition, mm);
        changed |= setTriple(kForearmRow, mm[0], mm[1], mm[2]);
    } else {
        changed |= setMissingTriple(kForearmRow);
    }
    return changed;
}

bool StatusGrid::updateJointAttitude(const HandFrameSnapshot& snap) {
    bool changed = false;
    float roll = 0.0f;
    float pitch = 0.0f;
    float yaw = 0.0f;
    for (int row = 0; row < kForearmRow; ++row) {
        if (snap.ikValid != 0) {
            // Offset by one as in updateJointPosition. The columns are headed flexion, abduction
            // and twist, and the angles below are passed in that order.
            eulerDeg(snap.jointQuat[1 + row], &roll, &pitch, &yaw);
            // The thumb's base turns the other way round in the hand, so its
            // flexion is the pitch and its abduction the roll.
            if (row < kJointsPerFinger) {
                changed |= setTriple(row, pitch, roll, yaw);
            } else {
                changed |= setTriple(row, roll, pitch, yaw);
            }
        } else {
            changed |= setMissingTriple(row);
        }
    }
    if (snap.forearmValid != 0) {
        eulerDeg(snap.forearmQuat, &roll, &pitch, &yaw);
        changed |= setTriple(kForearmRow, roll, pitch, yaw);
    } else {
        changed |= setMissingTriple(kForearmRow);
    }
    return changed;
}

// Each triple is one text and not three cells, with every number padded to at least eight
// characters. Validity comes from tipImuValid, so a slot can have values here while the coil
// tables, which go by tipValid, show it as missing.
bool StatusGrid::updateFingertipImu(const HandFrameSnapshot& snap) {
    bool changed = false;
    for (int j = 0; j < kTipSlotCount; ++j) {
        if (snap.tipImuValid[j] != 0) {
            const float* g = snap.tipGyro[j];
            const float* a = snap.tipAccel[j];
            changed |= formatCell(gyro_[j], "%8.2f  %8.2f  %8.2f", withoutNegativeZero(g[0], 2),
                                  withoutNegativeZero(g[1], 2), withoutNegativeZero(g[2], 2));
            changed |= formatCell(accel_[j], "%8.3f  %8.3f  %8.3f", withoutNegativeZero(a[0], 3),
                                  withoutNegativeZero(a[1], 3), withoutNegativeZero(a[2], 3));
        } else {
            changed |= setText(gyro_[j], kMissing);
            changed |= setText(accel_[j], kMissing);
        }
    }
    return changed;
}

// Pure magnetic mode is tested first and overrides whatever the snapshot holds. In that mode and
// without data, the level and the flag fall back to 0 and false, so the bars go grey and the text
// loses its red.
bool StatusGrid::updateDisturbance(const HandFrameSnapshot& snap) {
    bool changed = false;
    for (int j = 0; j < kTipSlotCount; ++j) {
        int newLevel = 0;
        bool newDisturbed = false;
        if (pureMag_) {
            changed |= setText(status_[j], "纯磁模式");
            changed |= setText(percent_[j], "--");
        } else if (snap.tipValid[j] != 0) {
            const float percent = 100.0f * snap.tipConfidence[j];
            changed |= formatCell(percent_[j], "%.0f%%", withoutNegativeZero(percent, 0));
            // Graded from the unrounded percentage: a confidence of 0.696 reads 70% but is still
            // level 1.
            newLevel = confidenceLevel(percent);
            newDisturbed = snap.tipHeld[j] != 0;
            changed |= setText(status_[j], newDisturbed ? "干扰" : "正常");
        } else {
            changed |= setText(status_[j], "无数据");
            changed |= setText(percent_[j], kMissing);
        }
        // Compared apart from the texts, because the level can move without them: going from 69.6
        // to 70.2 percent keeps 70% on show but lights a second bar.
        if (newLevel != level_[j] || newDisturbed != disturbed_[j]) {
            level_[j] = newLevel;
            disturbed_[j] = newDisturbed;
            changed = true;
        }
    }
    return changed;
}

// Leaves 180 pixels for three value columns, or 160 for bars, status and percentage. The label
// takes the rest but at least 72 or 64: a value table 300 wide has 120 for its labels.
int StatusGrid::labelColumnWidth() const {
    const int w = width();
    const bool disturbance = kind_ == DisturbanceStatus;
    if (w - 12 <= 0) return disturbance ? 64 : 72;
    return disturbance ? std::max(64, w - 160) : std::max(72, w - 180);
}

void StatusGrid::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, true);
    const int w = width();
    const int h = height();
    painter.fillRect(rect(), QColor(0x1A, 0x1A, 0x1A));
    const QRect frame = inclusiveRect(0, 0, w - 1, h - 1);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0x17, 0x17, 0x17));
    painter.drawRoundedRect(frame, 6, 6);
    painter.setPen(QColor(0x28, 0x28, 0x28));
    painter.setBrush(Qt::NoBrush);
    painter.drawRoundedRect(frame, 6, 6);

    const int labelWidth = labelColumnWidth();
    // Columns are 56 pixels wide and touch: with a label width of 120 they cover 126 to 181, 182
    // to 237 and 238 to 293.
    auto valueColumn = [labelWidth](int column, int top) {
        return inclusiveRect(labelWidth + 6 + 56 * column, top, labelWidth + 61 + 56 * column, top + 23);
    };
    // Puts the text pen back after the line, since cells drawn later rely on it.
    auto rowLine = [&painter, w](int top) {
        painter.setPen(kRowLineColour);
        painter.drawLine(6, top + 23, w - 6, top + 23);
        painter.setPen(kTextColour);
    };
    const int left = Qt::AlignLeft | Qt::AlignVCenter;

    int top = 0;
    if (kind_ != FingertipImu) {
        const QFont tableFont = font();
        QFont headerFont = tableFont;
        headerFont.setPixelSize(11);
        painter.setFont(headerFont);
        painter.setPen(QColor(0x7F, 0x86, 0x8C));
        const char* labelTitle = kind_ == DisturbanceStatus                               ? "手指"
                                 : (kind_ == JointPosition || kind_ == JointAttitude) ? "关节"
                                                                                      : "部位";
        painter.drawText(inclusiveRect(6, 0, labelWidth + 5, 25), left, QString::fromUtf8(labelTitle));
        if (kind_ == DisturbanceStatus) {
            painter.drawText(inclusiveRect(labelWidth + 42, 0, labelWidth + 97, 25), Qt::AlignCenter,
                             QStringLiteral("状态"));
            painter.drawText(inclusiveRect(labelWidth + 98, 0, labelWidth + 153, 25), Qt::AlignCenter,
                             QStringLiteral("置信度"));
        } else {
            static const char* const kTitles[4][3] = {
                {"X", "Y", "Z"}, {"Yaw", "Pitch", "Roll"}, {"X", "Y", "Z"}, {"屈伸", "外展", "扭转"}};
            for (int c = 0; c < 3; ++c) {
                QRect column = valueColumn(c, 0);
                column.setBottom(25);
                // kind_ - 1 stays within the four title rows because the fingertip and disturbance
                // kinds do not get here. The rows must follow the enum order of the remaining
                // kinds.
                painter.drawText(column, Qt::AlignCenter, QString::fromUtf8(kTitles[kind_ - 1][c]));
            }
        }
        painter.setFont(tableFont);
        painter.setPen(QColor(0x2A, 0x2A, 0x2A));
        painter.drawLine(6, 25, w - 6, 25);
        top = kHeaderHeight;
    }
    painter.setPen(kTextColour);

    auto drawCells = [&](int row, int rowTop) {
        for (int c = 0; c < 3; ++c) {
            painter.drawText(valueColumn(c, rowTop), Qt::AlignCenter, QString::fromUtf8(cells_[row][c]));
        }
    };

    switch (kind_) {
    case CoilPosition:
    case CoilAttitude:
        for (int j = 0; j < kTipSlotCount; ++j, top += kRowHeight) {
            painter.drawText(inclusiveRect(6, top, labelWidth + 5, top + 23), left, QString::fromUtf8(kSlotNames[j]));
            drawCells(j, top);
            rowLine(top);
        }
        break;
    case JointPosition:
    case JointAttitude:
        for (int g = 0; g < kFingerGroups; ++g) {
            drawFoldMarker(painter, top, unfolded_[g]);
            painter.setPen(kTextColour);
            painter.drawText(inclusiveRect(18, top, labelWidth + 5, top + 23), left, QString::fromUtf8(kSlotNames[g]));
            rowLine(top);
            top += kRowHeight;
            if (!unfolded_[g]) continue;
            for (int k = 0; k < kJointsPerFinger; ++k, top += kRowHeight) {
                const int row = g * kJointsPerFinger + k;
                painter.drawText(inclusiveRect(22, top, labelWidth + 5, top + 23), left,
                                 QString::fromUtf8(kJointNames[row]));
                drawCells(row, top);
                rowLine(top);
            }
        }
        // Drawn outside the groups, so the forearm stays visible however the fingers are folded.
        painter.drawText(inclusiveRect(6, top, labelWidth + 5, top + 23), left, QString::fromUtf8(kSlotNames[5]));
        drawCells(kForearmRow, top);
        rowLine(top);
        break;
    case FingertipImu:
        for (int j = 0; j < kTipSlotCount; ++j) {
            drawFoldMarker(painter, top, unfolded_[j]);
            painter.setPen(kTextColour);
            painter.drawText(inclusiveRect(18, top, w - 6, top + 23), left, QString::fromUtf8(kSlotNames[j]));
            rowLine(top);
            top += kRowHeight;
            if (!unfolded_[j]) continue;
            painter.drawText(inclusiveRect(22, top, w - 6, top + 23), left,
                             QStringLiteral("陀螺  ") + QString::fromUtf8(gyro_[j]));
            rowLine(top);
            top += kRowHeight;
            painter.drawText(inclusiveRect(22, top, w - 6, top + 23), left,
                             QStringLiteral("加速度  ") + QString::fromUtf8(accel_[j]));
            rowLine(top);
            top += kRowHeight;
        }
        break;
    case DisturbanceStatus:
        for (int j = 0; j < kTipSlotCount; ++j, top += kRowHeight) {
            painter.setPen(kTextColour);
            painter.drawText(inclusiveRect(6, top, labelWidth + 5, top + 23), left, QString::fromUtf8(kSlotNames[j]));
            painter.setPen(Qt::NoPen);
            static const int kBarHeights[3] = {6, 10, 14};
            for (int b = 0; b < 3; ++b) {
                // The bars share a base at top + 18. At level 2 the first two, 6 and 10 high, are
                // amber and the third stays grey.
                painter.setBrush(b < level_[j] ? levelColour(level_[j]) : QColor(0x3A, 0x3E, 0x42));
                const int barHeight = kBarHeights[b];
                painter.drawRoundedRect(QRectF(labelWidth + 10 + 7 * b, top + 18 - barHeight, 5, barHeight), 1.2, 1.2);
            }
            painter.setBrush(Qt::NoBrush);
            // The percentage is drawn with this pen as well, so both texts turn red when the slot
            // is disturbed.
            painter.setPen(disturbed_[j] ? kDisturbedColour : kTextColour);
            painter.drawText(inclusiveRect(labelWidth + 42, top, labelWidth + 97, top + 23), Qt::AlignCenter,
                             QString::fromUtf8(status_[j]));
            painter.drawText(inclusiveRect(labelWidth + 98, top, labelWidth + 153, top + 23), Qt::AlignCenter,
                             QString::fromUtf8(percent_[j]));
            rowLine(top);
        }
        break;
    }
}

// Finds the group whose heading row contains y, or gives -1. Detail rows of an open group match
// nothing, so clicking them does not fold it: with fingertip slot 0 open, its heading covers the
// first row only and slot 1 starts three rows down. Kinds without groups keep a count of 0 and
// give -1.
int StatusGrid::groupAt(int y) const {
    int start = 0;
    int groups = 0;
    int unfoldedStep = 0;
    if (kind_ == FingertipImu) {
        groups = kTipSlotCount;
        unfoldedStep = 3 * kRowHeight;
    } else if (kind_ == JointPosition || kind_ == JointAttitude) {
        start = kHeaderHeight;
        groups = kFingerGroups;
        unfoldedStep = 5 * kRowHeight;
    }
    for (int g = 0; g < groups; ++g) {
        if (y >= start && y <= start + kRowHeight - 1) return g;
        start += unfolded_[g] ? unfoldedStep : kRowHeight;
    }
    return -1;
}

void StatusGrid::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) {
        QWidget::mousePressEvent(event);
        return;
    }
    const int group = groupAt(qRound(event->position().y()));
    if (group < 0) return;
    unfolded_[group] = !unfolded_[group];
    const int height = gridHeight();
    setMinimumHeight(height);
    setMaximumHeight(height);
    // A repaint is enough to show the opened rows, because the update methods fill the cells of
    // folded groups too.
    update();
    // The callback is optional and runs last, when the new height is already set.
    if (onHeightChanged) onHeightChanged();
}

}  // namespace zeq
