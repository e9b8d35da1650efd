#pragma once

// The developer configuration dialog: solver, display and interference
// switches, trackers and body tracking, data dumps and the tactile switch.
// It owns no setting: every control forwards to the controller, and the
// controls are brought back in line when the controller reports a change or
// when the dialog is shown.

#include <zeq/body_types.h>
#include <zeq/hand_frame_snapshot.h>

#include <QColor>
#include <QDialog>
#include <QString>
#include <QStringList>

#include <array>

class QCheckBox;
class QComboBox;
class QDoubleSpinBox;
class QLabel;
class QPushButton;
class QShowEvent;
class QSplitter;
class QStackedWidget;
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

// What one cell of the tracker or joint table shows.
struct TableCell {
    QString text;
    QColor color;  // invalid: no foreground
};

// The five cells of a tracker table row: id, serial, state, position in
// centimetres and pitch, yaw, roll; "--" for both while the pose is invalid.
std::array<TableCell, 5> trackerRowCells(const TrackerPose& pose);

// The five cells of a joint table row. A joint more than 5 m from the
// origin, or one whose distance is not a number, is a stray point ("飞点").
std::array<TableCell, 5> jointRowCells(const BodyIkJoint& joint);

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
    QWidget* buildVivePage(QWidget* parent);
    QWidget* buildPicoPage(QWidget* parent);
    void balanceSplitter();
    void buildInterferenceTab();
    void connectTrackerHandlers();
    void connectController();
    void writeTrackerSettings();

    void syncTrackerSource();
    void refreshSpatialLocateButtons();
    void refreshTrackerTable();
    void refreshHandMatching();
    void refreshJointTable();
    QString selectedTrackerSerial() const;
    void setOriginFromSelection();
    void setSpatialLocate(bool on);
    void onWristOffsetEdited(int hand);
    void applyWristOffsets();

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

    QComboBox* trackerSourceCombo_ = nullptr;
    QStackedWidget* trackerStack_ = nullptr;
    QSplitter* viveSplitter_ = nullptr;
    QLabel* trackerStatus_ = nullptr;
    QTableWidget* trackerTable_ = nullptr;
    QPushButton* originButton_ = nullptr;
    QPushButton* resetOriginButton_ = nullptr;
    // Left x, y, z, then right x, y, z (mm).
    std::array<QDoubleSpinBox*, 6> wristOffsetBoxes_{};
    QPushButton* applyOffsetsButton_ = nullptr;
    QPushButton* pointDisplayButton_ = nullptr;
    std::array<QLabel*, 2> gloveStateLabels_{};
    std::array<QComboBox*, 2> handTrackerCombos_{};
    QPushButton* spatialOnButton_ = nullptr;
    QPushButton* spatialOffButton_ = nullptr;
    QTableWidget* jointTable_ = nullptr;

    // Set while the dialog writes the offset boxes, the point display toggle
    // and the hand-tracker combos itself, so their handlers stay quiet.
    bool updating_ = false;
    // The valid tracker serials the hand-tracker combos last offered.
    QStringList offeredSerials_;

    std::array<HandFrameSnapshot, 2> snapshots_{};
    std::array<bool, 2> received_{};
};

}  // namespace zeq
