#include <zeq/settings_dialog.h>

#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace zeq {

SettingsDialog::SettingsDialog(QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("settingsDialog"));
    setWindowTitle(QStringLiteral("用户设置"));
    auto* layout = new QVBoxLayout(this);
    summary_ = new QLabel(this);
    summary_->setObjectName(QStringLiteral("settingsSummary"));
    layout->addWidget(summary_);
    auto* sendButton = new QPushButton(QStringLiteral("UDP 发送"), this);
    sendButton->setObjectName(QStringLiteral("udpSendButton"));
    connect(sendButton, &QPushButton::clicked, this, &SettingsDialog::toggleUdpSendRequested);
    layout->addWidget(sendButton);
    refreshSummary();
}

OutputSettings SettingsDialog::outputSettings() const { return settings_; }

void SettingsDialog::setOutputSettings(const OutputSettings& settings) {
    settings_ = settings;
    refreshSummary();
}

void SettingsDialog::setUdpSendEnabled(bool on) {
    udpSendEnabled_ = on;
    if (!on) sendStatus_.clear();
    refreshSummary();
}

void SettingsDialog::setSendStatus(const QString& text, int level) {
    sendStatus_ = text;
    sendStatusLevel_ = level;
    refreshSummary();
}

void SettingsDialog::setBodyModeAvailable(bool available) {
    bodyModeAvailable_ = available;
    refreshSummary();
}

void SettingsDialog::refreshSummary() {
    summary_->setText(QStringLiteral("UDP %1 %2:%3 body=%4\n%5")
                          .arg(udpSendEnabled_)
                          .arg(settings_.udpTargetIp)
                          .arg(settings_.udpTargetPort)
                          .arg(bodyModeAvailable_)
                          .arg(sendStatus_));
}

}  // namespace zeq
