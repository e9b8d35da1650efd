#include <zeq/fingertip_upgrade_page.h>

#include <QLabel>
#include <QVBoxLayout>

namespace zeq {

FingertipUpgradePage::FingertipUpgradePage(QWidget* parent) : QWidget(parent) {
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(new QLabel(QStringLiteral("指尖升级"), this));
    layout->addStretch(1);
}

void FingertipUpgradePage::setSessionHooks(const fw::HandSessionHooks& hooks) {
    hooks_ = hooks;
}

}  // namespace zeq
