#pragma once

// The developer configuration dialog: solver, display and interference
// switches, trackers and body tracking, data dumps and the tactile switch.
// It owns no setting: every control forwards to the controller, and the
// controls are brought back in line when the controller reports a change or
// when the dialog is shown.

#include <zeq/hand_frame_snapshot.h>

#include <QColor>
#include <QDialog>
#include <QString>

#include <array>

class QCheckBox;
class QComboBox;
class QPushButton;
class QShowEvent;
class QTableWidget;
class QTableWidgetItem;
class QTabWidget;
class QVBoxLayout;

namespace zeq {

class AppController;

// The confidence column's text: "---" for a value that is not a finite
// number, otherwise the value clamped to 0..1 as a whole percent.
QString tipConfidenceText(float confidence);

// A read-only, centred table cell; an invalid colour leaves the foreground
// unset.
QTableWidgetItem* makeTableItem(const QString& text, const QColor& color = QColor());

class AdvancedConfigDialog : public QDialog {
    Q_OBJECT

public:
    explicit AdvancedConfigDialog(AppController* controller, QWidget* parent = nullptr);

signals:
    void tactileModuleEnabled(bool on);

protected:
    void showEvent(QShowEvent* event) override;

private:
    void buildModelHandTab();
    void buildRawDumpGroup(QWidget* page, QVBoxLayout* layout);
    void buildTrackerTab();
    void buildInterferenceTab();
    void connectController();

    void syncViewOptions();
    void syncInterferenceOptions();
    void refreshFingerTable();
    void onStatusFrame(const HandFrameSnapshot& snapshot);
    void onInterferenceToggled();

    void toggleRawDump();
    void refreshRawDumpButton();
    void toggleBodyIkDump();
    void refreshBodyIkDumpButton();

    AppController* controller_ = nullptr;
    QTabWidget* tabs_ = nullptr;

    QCheckBox* zuptBox_ = nullptr;
    QCheckBox* pureMagBox_ = nullptr;
    QCheckBox* trackPointsBox_ = nullptr;
    QCheckBox* trackballBox_ = nullptr;
    QComboBox* trajectoryCombo_ = nullptr;
    QCheckBox* timeSyncBox_ = nullptr;
    QCheckBox* totalTimeBox_ = nullptr;
    QCheckBox* stageTimesBox_ = nullptr;
    QComboBox* forearmCombo_ = nullptr;
    QComboBox* bodyCombo_ = nullptr;
    std::array<QCheckBox*, 7> interferenceBoxes_{};
    QTableWidget* fingerTable_ = nullptr;

    QPushButton* rawDumpButton_ = nullptr;
    QPushButton* bodyIkDumpButton_ = nullptr;

    std::array<HandFrameSnapshot, 2> snapshots_{};
    std::array<bool, 2> received_{};
};

}  // namespace zeq
