#pragma once

// The about dialog's page for a glove's main-board firmware: pick a file,
// read the board's version, upgrade it over the port of the hand's running
// session. The service does the work; the page mirrors its state and keeps
// only the outcome of the last start.

#include <zeq/upgrade_page_base.h>

class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;

namespace zeq {

class GloveUpgradeService;

class GloveUpgradePage : public AboutToolPage {
    Q_OBJECT

public:
    explicit GloveUpgradePage(QWidget* parent = nullptr);

    void setSessionHooks(const fw::HandSessionHooks& hooks);
    bool isBusy() const override;

protected:
    void updateActions() override;

private:
    void chooseFirmware();
    void startUpgrade();
    void refreshResult();

    GloveUpgradeService* service_ = nullptr;
    QLineEdit* pathField_ = nullptr;
    QPushButton* browseButton_ = nullptr;
    QPushButton* queryButton_ = nullptr;
    QPushButton* startButton_ = nullptr;
    QPushButton* stopButton_ = nullptr;
    QPushButton* clearButton_ = nullptr;
    QLabel* versionLabel_ = nullptr;
    QLabel* statusBox_ = nullptr;
    QProgressBar* progressBar_ = nullptr;
    QPlainTextEdit* logView_ = nullptr;
    // 0 none, 1 succeeded, -1 failed.
    int result_ = 0;
};

}  // namespace zeq
