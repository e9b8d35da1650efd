#pragma once

// The self-update check as start-up uses it. GUI thread.

#include <QObject>
#include <QString>

namespace zeq {

class IUpdateService : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;
    ~IUpdateService() override;

    // Starts the check; the service honours its own switch-off setting.
    virtual void checkForUpdates() = 0;

signals:
    void updateAvailable(QString version, QString notes);
};

}  // namespace zeq
