#pragma once

// The status dock's content: the live status of the shown hand's coils,
// joints and battery, refreshed at most every 50 ms.

#include <zeq/hand_frame_snapshot.h>

#include <QWidget>

class QLabel;

namespace zeq {

class StatusDisplayPanel : public QWidget {
    Q_OBJECT

public:
    explicit StatusDisplayPanel(QWidget* parent = nullptr);

    void updateFrame(const HandFrameSnapshot& snap);
    void setCurrentHand(int hand);
    void setPureMagMode(bool on);
    // Position in metres, quaternion w, x, y, z.
    void setCoilRootPose(int hand, bool valid, const float* position, const float* quaternion);
    void clear();
    void refreshNow();

protected:
    void showEvent(QShowEvent* event) override;

private:
    QLabel* summary_ = nullptr;
    int currentHand_ = 0;
    bool pureMag_ = false;
    bool haveFrame_[2] = {false, false};
    float battery_[2] = {0.0f, 0.0f};
    bool rootValid_[2] = {false, false};
    float rootPosition_[2][3] = {};
};

}  // namespace zeq
