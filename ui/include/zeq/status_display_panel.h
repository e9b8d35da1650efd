#pragma once

// The status dock's content: for the shown hand, the newest frame's
// fingertip IMU readings, coil and joint poses, the magnetic source's pose
// in the wrist frame and every coil's disturbance state, each in a
// collapsible section. Frames of both hands are kept; the visible tables are
// reformatted at most every 50 ms. GUI thread only.

#include <zeq/hand_frame_snapshot.h>
#include <zeq/status_grid.h>

#include <QString>
#include <QWidget>

class QComboBox;
class QLabel;
class QToolButton;

namespace zeq {

class StatusDisplayPanel : public QWidget {
    Q_OBJECT

public:
    static constexpr int kGridCount = 6;
    static constexpr qint64 kRefreshIntervalMs = 50;

    explicit StatusDisplayPanel(QWidget* parent = nullptr);

    void updateFrame(const HandFrameSnapshot& snap);
    void setCurrentHand(int hand);
    void setPureMagMode(bool on);
    // Position in metres, quaternion w, x, y, z.
    void setCoilRootPose(int hand, bool valid, const float* position, const float* quaternion);
    void clear();
    // Forgets one hand's stored frame: a hand that no longer streams shows
    // the empty tables of a hand that never sent one until its next frame.
    void clearHand(int hand);
    void refreshNow();

    int currentHand() const { return currentHand_; }
    StatusGrid* grid(StatusGrid::Kind kind) const { return grids_[kind]; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    struct CoilRootTexts {
        bool valid = false;
        QString position[3];
        QString quaternion[4];
    };

    void addSection(QLayout* column, const QString& title, QWidget* body, bool expanded, StatusGrid* grid);
    QWidget* createCoilRootWidget();
    void refresh();
    void fitGridHeight(StatusGrid* grid);
    void updateCoilRootLabels();
    static int slotOf(int hand) { return hand != 0 ? 1 : 0; }

    QComboBox* handCombo_ = nullptr;
    StatusGrid* grids_[kGridCount] = {};
    QLabel* positionLabels_[3] = {};
    QLabel* quaternionLabels_[4] = {};

    int currentHand_ = 1;
    bool pureMag_ = false;
    HandFrameSnapshot stored_[2];
    bool haveFrame_[2] = {false, false};
    qint64 lastRefreshMs_ = 0;
    CoilRootTexts coilRoot_[2];
};

}  // namespace zeq
