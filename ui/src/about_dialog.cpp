#include <zeq/about_dialog.h>

#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace zeq {

AboutDialog::AboutDialog(QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("aboutDialog"));
    setWindowTitle(QStringLiteral("关于"));
    auto* layout = new QVBoxLayout(this);
    versionLabel_ = new QLabel(this);
    versionLabel_->setObjectName(QStringLiteral("aboutVersionLabel"));
    hardwareStatus_ = new QLabel(this);
    hardwareStatus_->setObjectName(QStringLiteral("aboutHardwareStatus"));
    layout->addWidget(versionLabel_);
    layout->addWidget(hardwareStatus_);
    for (int hand = 0; hand < 2; ++hand) {
        handStatus_[hand] = new QLabel(this);
        handStatus_[hand]->setObjectName(QStringLiteral("aboutHandStatus%1").arg(hand));
        layout->addWidget(handStatus_[hand]);
    }
    auto* queryButton = new QPushButton(QStringLiteral("获取信息"), this);
    queryButton->setObjectName(QStringLiteral("aboutHardwareQueryButton"));
    connect(queryButton, &QPushButton::clicked, this, &AboutDialog::hardwareRefreshRequested);
    layout->addWidget(queryButton);
}

void AboutDialog::setVersionInfo(const QString& appVersion, const QString& runtimeVersions,
                                 const QString& buildTime, const QString& gitHash) {
    versionLabel_->setText(
        QStringList{appVersion, runtimeVersions, buildTime, gitHash}.join(QLatin1Char('\n')));
}

void AboutDialog::setSessionHooks(const fw::HandSessionHooks&) {}

void AboutDialog::setHandPanelVisible(int hand, bool visible) {
    if (hand == 0 || hand == 1) handStatus_[hand]->setVisible(visible);
}

void AboutDialog::clearReimportNote(int) {}

void AboutDialog::setHardwareStatus(const QString& text, bool) { hardwareStatus_->setText(text); }

void AboutDialog::setHandStatus(int hand, const QString& text) {
    if (hand == 0 || hand == 1) handStatus_[hand]->setText(text);
}

void AboutDialog::setHardwareQueryRunning(bool running) {
    if (auto* button = findChild<QPushButton*>(QStringLiteral("aboutHardwareQueryButton"))) {
        button->setEnabled(!running);
    }
}

void AboutDialog::setHardwareInfo(int, const HardwareDeviceInfo&) {}

}  // namespace zeq
