#pragma once

// What the about dialog's two firmware-upgrade pages share: the header with
// the page's state chip, the line telling which hands have a running
// session whose port an upgrade may borrow, the target-hand selector, and
// the card builder. The pages never open a port of their own, so a hand is
// a target only while the main window's session for it runs.

#include <zeq/fw/hand_session_hooks.h>
#include <zeq/hand_id.h>

#include <QWidget>

class QComboBox;
class QFrame;
class QGridLayout;
class QHBoxLayout;
class QHideEvent;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QShowEvent;
class QTimer;
class QVBoxLayout;

namespace zeq {

class AboutToolPage : public QWidget {
public:
    AboutToolPage(const QString& title, const QString& description, QWidget* parent = nullptr);
    ~AboutToolPage() override;

    void setSessionHooks(const fw::HandSessionHooks& hooks);
    // 0 left, 1 right.
    int selectedHand() const;
    bool isHandReady(HandId hand) const;
    bool isSelectedHandReady() const;
    // Tone 0 idle, 1 busy, 2 done, 3 failed; any other draws as idle.
    void setStateBadge(const QString& text, int tone);
    // The state chip and the status box's colour for a run going on, or
    // ended with `result` (1 succeeded, -1 failed, 0 none yet).
    void showRunOutcome(QLabel* statusBox, bool running, int result);
    void refreshSerialStatus();

    virtual bool isBusy() const;

protected:
    // Enables and labels the derived page's buttons; runs at the end of
    // every serial-status refresh.
    virtual void updateActions();

    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

    QVBoxLayout* contentLayout = nullptr;

private:
    fw::HandSessionHooks hooks_;
    QLabel* stateBadge_ = nullptr;
    QLabel* serialReady_ = nullptr;
    QComboBox* handSelector_ = nullptr;
    QTimer* refreshTimer_ = nullptr;
};

// A titled card on `parent`: returns its body layout; the frame and the
// header row (for widgets at its right end) through the optional pointers.
// The caller places the frame.
QVBoxLayout* createAboutCard(QWidget* parent, const QString& title, QFrame** frameOut = nullptr,
                             QHBoxLayout** headerOut = nullptr);

// The parts of a configuration card both upgrade pages have; each page
// places them in the grid its own way.
struct UpgradeConfigParts {
    QFrame* frame = nullptr;
    QVBoxLayout* body = nullptr;
    QGridLayout* grid = nullptr;  // not yet in the body
    QLabel* fileCaption = nullptr;
    QLineEdit* pathField = nullptr;
    QPushButton* browseButton = nullptr;
    QLabel* versionLabel = nullptr;
    QPushButton* queryButton = nullptr;
};
UpgradeConfigParts createUpgradeConfigCard(QWidget* page, const QString& pathPlaceholder,
                                           const QString& versionText);
// A caption of the configuration card's grid, as wide as the others.
QLabel* createFieldCaption(const QString& text, QWidget* card);

// The progress card: the status box and the progress bar already in its
// body, which takes the page's own action row next.
struct UpgradeProgressParts {
    QFrame* frame = nullptr;
    QVBoxLayout* body = nullptr;
    QLabel* statusBox = nullptr;
    QProgressBar* progressBar = nullptr;
    QPushButton* stopButton = nullptr;
    QPushButton* startButton = nullptr;
};
UpgradeProgressParts createUpgradeProgressCard(QWidget* page);

// The log card is wired but kept off the page.
struct UpgradeLogParts {
    QPushButton* clearButton = nullptr;
    QPlainTextEdit* logView = nullptr;
};
UpgradeLogParts createHiddenLogCard(QWidget* page);

}  // namespace zeq
