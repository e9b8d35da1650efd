#pragma once

// The whole-body solve as the application controller uses it. GUI thread.

#include <zeq/body_types.h>

#include <QString>

#include <vector>

namespace zeq {

class IBodyIkService {
public:
    static constexpr int kMotionJoints = 64;

    virtual ~IBodyIkService() = default;

    virtual bool isAvailable() const = 0;
    virtual bool ensureInitialized(QString* error) = 0;
    virtual bool step(const PicoTrackerFrame& frame, bool leftValid, const BodyHandBlock& left,
                      bool rightValid, const BodyHandBlock& right, QString* error) = 0;
    virtual bool readJoints(float positions[kMotionJoints][3], float rotations[kMotionJoints][4],
                            QString* error) const = 0;
    virtual const std::vector<BodyIkJoint>& joints() const = 0;
    virtual void reset() = 0;
    virtual void setHalfBodyMode(bool halfBody) = 0;
    // left: the left hand's flag, else the right's.
    virtual void setForearmMissing(bool left, bool missing) = 0;
    virtual bool forearmMissing(bool left) const = 0;
};

}  // namespace zeq
