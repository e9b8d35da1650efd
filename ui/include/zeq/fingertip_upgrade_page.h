#pragma once

// The about dialog's page for the firmware of a glove's six sensor nodes,
// reached through the main board's passthrough: one chosen node, or every
// node that answers. A tile per node follows the service's per-node state;
// the page keeps only the outcome of the last start.

#include <zeq/upgrade_page_base.h>

#include <array>

class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;

namespace zeq {

class FingertipUpgradeService;

class FingertipUpgradePage : public AboutToolPage {
    Q_OBJECT

public:
    static constexpr int kNodeCount = 6;

    explicit FingertipUpgradePage(QWidget* parent = nullptr);

    void setSessionHooks(const fw::HandSessionHooks& hooks);
    bool isBusy() const override;

protected:
    void updateActions() override;

private:
    bool isAllTargetsSelected() const;
    void updateTargetMode();
    void chooseFirmware();
    void startUpgrade();
    void refreshResult();
    void refreshNodeTiles();
    QString singleVersionText() const;

    FingertipUpgradeService* service_ = nullptr;
    QLineEdit* pathField_ = nullptr;
    QComboBox* targetSelector_ = nullptr;
    QLabel* versionLabel_ = nullptr;
    QPushButton* browseButton_ = nullptr;
    QPushButton* queryButton_ = nullptr;
    QPushButton* startButton_ = nullptr;
    QPushButton* stopButton_ = nullptr;
    QPushButton* clearButton_ = nullptr;
    std::array<QLabel*, kNodeCount> nodeChips_ = {};
    std::array<QLabel*, kNodeCount> nodeVersions_ = {};
    QLabel* statusBox_ = nullptr;
    QProgressBar* progressBar_ = nullptr;
    QLabel* modeHint_ = nullptr;
    QPlainTextEdit* logView_ = nullptr;
    // 0 none, 1 succeeded, -1 failed.
    int result_ = 0;
};

}  // namespace zeq
