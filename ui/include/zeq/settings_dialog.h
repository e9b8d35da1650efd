#pragma once

// The user settings dialog: the recording storage folder and file format,
// and the UDP output (packet mode, send rate, target). Each edit is written
// to the application's settings at once and announced with settingsChanged;
// the dialog never calls the controller: the main window reads
// outputSettings and applies it, and tells the dialog whether sending is on
// and how it goes.

#include <zeq/output_settings.h>

#include <QDialog>
#include <QString>

class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QStackedWidget;

namespace zeq {

class SettingsDialog : public QDialog {
    Q_OBJECT

public:
    explicit SettingsDialog(QWidget* parent = nullptr);

    OutputSettings outputSettings() const;
    // Loads every field from the record, writing each key whose value
    // changed, then announces the change once (when there was one).
    void setOutputSettings(const OutputSettings& settings);
    void setUdpSendEnabled(bool on);
    // Levels: 0 good, 1 neutral, 2 warning, 3 error.
    void setSendStatus(const QString& text, int level);
    void setBodyModeAvailable(bool available);

    bool udpSendEnabled() const { return udpSendEnabled_; }
    bool bodyModeAvailable() const { return bodyModeAvailable_; }
    QString sendStatusText() const { return sendStatus_; }
    int sendStatusLevel() const { return sendStatusLevel_; }

signals:
    void settingsChanged();
    void toggleUdpSendRequested();

protected:
    void showEvent(QShowEvent* event) override;

private:
    QWidget* buildPathPage();
    QWidget* buildRecordingPage();
    QWidget* buildSendingPage();
    void connectHandlers();
    // The page list's current and only selected item is the page shown.
    void highlightShownPage();

    void onModeChanged();
    void onRateChanged();
    void onRateEdited();
    void onAddressChanged(const QString& text);
    void onPortChanged(const QString& text);
    void onFormatChanged();
    void chooseStorageFolder();
    // A send field changed: its status line no longer holds.
    void sendFieldChanged();
    void announceChange();
    void refreshSummary();

    QString storageDirectory_;
    QString sendStatus_;
    int sendStatusLevel_ = 1;
    bool udpSendEnabled_ = false;
    bool bodyModeAvailable_ = false;
    // While setOutputSettings loads the fields, their changes are collected
    // and announced once at the end.
    bool loading_ = false;
    bool changedWhileLoading_ = false;

    QListWidget* pageList_ = nullptr;
    QStackedWidget* pages_ = nullptr;
    QLabel* pathLabel_ = nullptr;
    QComboBox* formatCombo_ = nullptr;
    QComboBox* modeCombo_ = nullptr;
    QComboBox* rateCombo_ = nullptr;
    QLineEdit* addressEdit_ = nullptr;
    QLineEdit* portEdit_ = nullptr;
    QPushButton* sendButton_ = nullptr;
    QLabel* summary_ = nullptr;
};

// Makes the preset with `hz` (clamped to 1..240) current, or shows the
// number as edit text with no item current when no preset has it.
void selectSendRate(QComboBox* combo, int hz);
// The rate the combo shows, 1..240: the current preset's, else the text
// with any "Hz" removed, clamped; 120 for text that is no integer.
int parseSendRateHz(const QComboBox* combo);

}  // namespace zeq
