#pragma once

// One painted table of the status dock: the numbers of one kind (fingertip
// IMU, coil positions or attitudes, joint positions or attitudes, or the
// magnetic disturbance of each coil) for one hand frame. The texts live in
// fixed cells inside the table, so a frame update formats on the stack and
// allocates nothing; the table repaints only when a text changed. GUI thread
// only.

#include <zeq/hand_frame_snapshot.h>

#include <QWidget>

#include <functional>

namespace zeq {

// The value to format with `decimals` places: +0 when it would be written as
// a negative zero ("-0.0", "-0.00"), which reads as a value that is not
// there; anything else unchanged.
double withoutNegativeZero(double value, int decimals);

class StatusGrid : public QWidget {
    Q_OBJECT

public:
    enum Kind : int {
        FingertipImu = 0,
        CoilPosition = 1,
        CoilAttitude = 2,
        JointPosition = 3,
        JointAttitude = 4,
        DisturbanceStatus = 5,
    };

    static constexpr int kRowHeight = 24;
    static constexpr int kHeaderHeight = 26;
    static constexpr int kGroupCount = 6;
    // Twenty joint rows and the forearm row of the joint tables.
    static constexpr int kCellRows = 21;
    static constexpr int kCellSize = 16;
    static constexpr int kImuLineSize = 40;
    static constexpr int kPercentSize = 8;

    StatusGrid(QWidget* parent, Kind kind);

    Kind kind() const { return kind_; }

    // Reformats every cell of this table's kind; true when any text, level
    // or disturbed flag changed. The caller repaints.
    bool updateFromSnapshot(const HandFrameSnapshot& snap);
    // The table of a frame with nothing in it.
    void showEmpty();
    // Only the disturbance table reads it; the texts follow with the next
    // update.
    void setPureMagMode(bool on);
    bool pureMagMode() const { return pureMag_; }

    // The height the kind and the fold states ask for.
    int gridHeight() const;
    bool groupUnfolded(int group) const;

    // The formatted texts. Rows of the position and attitude tables are the
    // tip slots (coil tables) or the joint rows with the forearm last (joint
    // tables); slots run thumb to forearm.
    const char* cellText(int row, int column) const;
    const char* gyroText(int slot) const;
    const char* accelText(int slot) const;
    const char* statusText(int slot) const;
    const char* percentText(int slot) const;
    int level(int slot) const;
    bool disturbed(int slot) const;

    // Called after a click changed the height.
    std::function<void()> onHeightChanged;

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;

private:
    bool updateCoilPosition(const HandFrameSnapshot& snap);
    bool updateCoilAttitude(const HandFrameSnapshot& snap);
    bool updateJointPosition(const HandFrameSnapshot& snap);
    bool updateJointAttitude(const HandFrameSnapshot& snap);
    bool updateFingertipImu(const HandFrameSnapshot& snap);
    bool updateDisturbance(const HandFrameSnapshot& snap);
    bool setTriple(int row, float a, float b, float c);
    bool setMissingTriple(int row);
    int labelColumnWidth() const;
    int groupAt(int y) const;

    Kind kind_;
    bool pureMag_ = false;
    bool unfolded_[kGroupCount] = {true, false, false, false, false, false};
    char cells_[kCellRows][3][kCellSize] = {};
    char gyro_[kTipSlotCount][kImuLineSize] = {};
    char accel_[kTipSlotCount][kImuLineSize] = {};
    char status_[kTipSlotCount][kCellSize] = {};
    char percent_[kTipSlotCount][kPercentSize] = {};
    int level_[kTipSlotCount] = {};
    bool disturbed_[kTipSlotCount] = {};
};

}  // namespace zeq
