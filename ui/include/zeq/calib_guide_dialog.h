#pragma once

// The calibration guide: a window beside the main window that shows, for
// the step the guided calibration is in, a picture or animation of the
// gesture, the step's title, a large countdown, what to do and what not to
// do, and the current progress line in a box coloured by phase. It parses
// only the progress lines' texts and calls nothing outside itself; the run
// page decides when it is filled, shown and hidden.

#include <QDialog>
#include <QPixmap>
#include <QSize>
#include <QString>

class QCloseEvent;
class QLabel;
class QMovie;
class QResizeEvent;

namespace zeq {

class CalibGuideDialog : public QDialog {
    Q_OBJECT

public:
    // The smallest side pictures are scaled to, whatever the label's size.
    static constexpr int kMinMediaSidePx = 360;

    explicit CalibGuideDialog(QWidget* parent = nullptr);

    void setGuide(const QString& title, const QString& instruction, const QString& mediaPath,
                  const QString& statusLine, bool interrupted);
    void setStatus(const QString& statusLine, bool interrupted);
    void showGuide(bool raise);
    void hideGuide();

    // Escape: hides the guide while the calibration goes on.
    void reject() override;

signals:
    // The user closed the window (never sent for Escape or hideGuide).
    void dismissedByUser();

protected:
    void resizeEvent(QResizeEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void setInstruction(const QString& text);
    void applyStatusColors(bool interrupted, bool capturing, bool waiting);
    void setMedia(const QString& path);
    void showMissingMedia();
    QSize mediaSize() const;
    void rescaleMedia();
    void stopMovie();
    void pauseMovie();
    void resumeMovie();

    QLabel* mediaLabel_ = nullptr;
    QLabel* titleLabel_ = nullptr;
    QLabel* countdownLabel_ = nullptr;
    QLabel* instructionLabel_ = nullptr;
    QLabel* dontLabel_ = nullptr;
    QLabel* statusBox_ = nullptr;
    QMovie* movie_ = nullptr;
    QString mediaPath_;
    QPixmap picture_;
    bool hiding_ = false;
};

}  // namespace zeq
