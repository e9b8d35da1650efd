#include <zeq/glove_upgrade_page.h>

#include <QLabel>
#include <QVBoxLayout>

namespace zeq {

GloveUpgradePage::GloveUpgradePage(QWidget* parent) : QWidget(parent) {
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(new QLabel(QStringLiteral("手套升级"), this));
    layout->addStretch(1);
}

void GloveUpgradePage::setSessionHooks(const fw::HandSessionHooks& hooks) {
    hooks_ = hooks;
}

}  // namespace zeq
