#pragma once

// Carries the result of an installer verification from a worker thread
// back to the GUI thread as a queued signal.

#include <QObject>

namespace zeq {

class VerifyJob : public QObject {
    Q_OBJECT

signals:
    void done(bool verified);
};

}  // namespace zeq
