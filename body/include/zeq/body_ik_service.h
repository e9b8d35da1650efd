#pragma once

// The application's only user of the body library: one library object,
// created on first use, fed one Pico tracker frame and up to two hand blocks
// per step, and a table of 62 named body joints read back from the motion
// frame. GUI thread only.

#include <zeq/i_body_ik_service.h>

#include <QObject>

#include <vector>

namespace qvx::mocap {
class ArmfuseApi;
}

namespace zeq {

class BodyIkService final : public QObject, public IBodyIkService {
    Q_OBJECT

public:
    static constexpr int kJointRows = 62;

    explicit BodyIkService(QObject* parent = nullptr);
    ~BodyIkService() override;

    bool isAvailable() const override { return true; }
    bool ensureInitialized(QString* error) override;
    void reset() override;
    void setHalfBodyMode(bool halfBody) override;
    bool isHalfBodyMode() const { return halfBody_; }
    void setForearmMissing(bool left, bool missing) override;
    bool forearmMissing(bool left) const override;
    void rebuildJointTable();
    bool step(const PicoTrackerFrame& frame, bool leftValid, const BodyHandBlock& left, bool rightValid,
              const BodyHandBlock& right, QString* error) override;
    bool readJoints(float positions[kMotionJoints][3], float orientations[kMotionJoints][4],
                    QString* error) const override;
    const std::vector<BodyIkJoint>& joints() const override { return joints_; }
    bool isReady() const { return ready_ && api_; }

private:
    qvx::mocap::ArmfuseApi* api_ = nullptr;
    bool ready_ = false;
    std::vector<BodyIkJoint> joints_;
    bool leftForearmMissing_ = false;
    bool rightForearmMissing_ = false;
    bool halfBody_ = false;
};

}  // namespace zeq
