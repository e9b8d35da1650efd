#pragma once

#include <QList>
#include <QObject>
#include <QString>

struct QextPortInfo {
    // The device node as udev reports it, "/dev/" included; empty without one.
    QString portName;
    QString physName;
    // Always empty on Linux.
    QString friendName;
    QString enumName;
    // USB identifiers; 0 for devices without them (built-in UARTs, consoles).
    int vendorID = 0;
    int productID = 0;
};

// Lists every tty device the system knows, consoles included; choosing the
// glove ports among them is the caller's business.
class QextSerialEnumerator : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;

    // Each call opens and releases its own udev context, so threads may call
    // it concurrently. Empty when udev is unavailable.
    static QList<QextPortInfo> getPorts();
};
