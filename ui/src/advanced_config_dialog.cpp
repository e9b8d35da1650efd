#include <zeq/advanced_config_dialog.h>

#include <QCheckBox>
#include <QVBoxLayout>

namespace zeq {

AdvancedConfigDialog::AdvancedConfigDialog(AppController* controller, QWidget* parent)
    : QDialog(parent), controller_(controller) {
    setObjectName(QStringLiteral("advancedConfigDialog"));
    setWindowTitle(QStringLiteral("开发者配置"));
    auto* layout = new QVBoxLayout(this);
    auto* tactile = new QCheckBox(QStringLiteral("开启触觉模块"), this);
    tactile->setObjectName(QStringLiteral("tactileModuleCheck"));
    connect(tactile, &QCheckBox::toggled, this, &AdvancedConfigDialog::tactileModuleEnabled);
    layout->addWidget(tactile);
}

}  // namespace zeq
