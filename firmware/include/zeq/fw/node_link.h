#pragma once

// The fingertip and forearm nodes sit behind the glove's main board; the host
// reaches one at a time by switching the main board into passthrough for it.
// A node job builds one link on its stack in the hand thread, over the port
// it was lent, and drops it at its end. Everything here blocks.

#include <QByteArray>
#include <QString>

#include <atomic>
#include <functional>

namespace zeq::fw {

class SerialIo;

// Node targets 0-5: thumb, index, middle, ring, little finger, forearm.
constexpr int kNodeTargets = 6;

// The main board's passthrough mode of a node target (10-15), 0 for any
// other value: below 1 marks an invalid target.
int nodePassthroughMode(int target);

// The user's name of a node target; "未知" outside 0-5.
QString nodeTargetName(int target);

class NodeLink {
public:
    using Log = std::function<void(const QString&)>;

    NodeLink(SerialIo* io, Log log) : io(io), log(std::move(log)) {}

    bool exitPassthrough();
    bool selectTarget(int target);
    // `version` may be null; at least one request is sent.
    bool readNodeVersion(QString* version, int attempts, int windowMs);
    // `cancel` may be null. False once cancelled or when the line never went
    // quiet in three attempts.
    bool stopStreamUntilQuiet(const std::atomic<bool>* cancel);

    SerialIo* io;
    Log log;
    QByteArray rxBuffer;
    int currentTarget = -1;

private:
    void say(const QString& line) const;
    bool writeSelect(float mode, int times);
};

}  // namespace zeq::fw
