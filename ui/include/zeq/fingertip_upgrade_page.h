#pragma once

// The fingertip-node upgrade page of the about dialog. For now a
// placeholder that keeps the session hooks it is given.

#include <zeq/fw/hand_session_hooks.h>

#include <QWidget>

namespace zeq {

class FingertipUpgradePage : public QWidget {
    Q_OBJECT

public:
    explicit FingertipUpgradePage(QWidget* parent = nullptr);
    void setSessionHooks(const fw::HandSessionHooks& hooks);

private:
    fw::HandSessionHooks hooks_;
};

}  // namespace zeq
