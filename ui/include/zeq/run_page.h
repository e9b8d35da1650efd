#pragma once

// The main window's left panel: the tabs 运行 (gloves, ports, user, session,
// run log), 标定 (calibration and finger lengths), 配置 (display and solver
// options) and 扩展 (extension pages, PICO body tracking). It keeps no
// capture state: controls call the controller, and applyState mirrors the
// controller's state back into the controls without writing it again.

#include <zeq/app_state.h>
#include <zeq/hand_id.h>

#include <QColor>
#include <QIcon>
#include <QString>
#include <QStringList>
#include <QWidget>

class QCheckBox;
class QComboBox;
class QDoubleSpinBox;
class QGroupBox;
class QLabel;
class QListWidget;
class QPlainTextEdit;
class QPushButton;
class QSlider;
class QSpinBox;
class QStackedWidget;
class QTabWidget;

namespace zeq {

class AppController;
class CalibGuideDialog;

// The pixmap of `path` at 20 x 20 with every pixel's colour replaced by
// `colour` (alpha kept); an empty icon when the path loads nothing.
QIcon tintedIcon(const QString& path, const QColor& colour);

// Status levels of the page's texts: 0 preparing, 1 capturing, 2 computing
// or saving, 3 success, 4 failure, 5 (and any other) neutral.
QColor statusLevelColour(int level);
void applyStatusLevelStyle(QLabel* label, int level);
// The status level of a calibration progress line; a failure word wins over
// a success word in the same line.
int classifyStatusLine(const QString& line);

class RunPage : public QWidget {
    Q_OBJECT

public:
    static constexpr int kRunLogMaxLines = 2000;
    static constexpr int kMinimumWidth = 320;
    static constexpr int kCalibLogMaxLines = 500;

    explicit RunPage(AppController* controller, QWidget* parent = nullptr);
    ~RunPage() override;

    void applyState(const AppState& state);
    void appendLog(const QString& line);
    void setPorts(const QStringList& ports);
    void addExtendPage(const QString& title, QWidget* page);
    void removeExtendPage(QWidget* page);
    void refreshTabBar();

    bool eventFilter(QObject* watched, QEvent* event) override;

signals:
    void advancedConfigRequested();

private:
    // Tabs.
    QWidget* buildRunTab();
    QWidget* buildCalibrationTab();
    QWidget* buildConfigTab();
    QWidget* buildExtendTab();
    QWidget* buildFingerLengthsGroup();
    QWidget* buildFingerPanel(int hand, QWidget* parent);
    QWidget* buildDisplayGroup(QWidget* page);
    QWidget* buildCapsuleGroup(QWidget* page);
    QWidget* buildAhrsGroup(QWidget* page);
    QWidget* buildSolverGroup(QWidget* page);
    QWidget* buildPicoPage();
    void setTabIcon(int index, const QString& path);
    void refreshTabIcons();

    // Gloves, ports, session and run log.
    void updatePortLabels(const AppState& state);
    void applySessionState(const AppState& state);
    void onStartClicked();

    // Users.
    void setUpUserRows();
    void applyLoginState(const AppState& state);
    void showInitialLogin();
    void setLoginState(bool loggedIn, const QString& text, bool success);
    void reloadUserList();
    void onLoginClicked();
    bool userListEvent(QEvent* event);
    void confirmDeleteUser(const QString& name);

    // The other tabs.
    void applyConfigState(const AppState& state);
    void updateCalibControls(const AppState& state);
    void refreshFingerPanels();
    void updateFingerPanels(const AppState& state);
    void setFingerPanelAvailable(int hand, bool available, const QString& text);
    void loadFingerLengths(int hand);
    void storePendingLengths(int hand);
    void applyFingerLengths(int hand);
    void restoreFingerDefaults(int hand);
    void refreshPicoStatus();
    void onPicoConnectClicked();
    void onSpatialLocateClicked();
    void connectGuardedToggle(QCheckBox* box, void (AppController::*setter)(bool));
    void showSensitivity();
    void setAhrsOffsetsEnabled(bool on);
    void setBodyStyleVisible(bool visible);
    QGroupBox* buildCalibrationStartGroup(QWidget* page);
    void requestBaseCalibration(int hand);
    void requestPinchCalibration(int hand);
    void requestCalibration(int hand, bool pinch);
    void onShowGuideToggled(bool on);
    void ensureGuideDialog();
    void hideGuideDialog();
    void appendCalibLog(const QString& line);
    void onCalibGuideChanged(const QString& gestureName, const QString& title,
                             const QString& instruction, const QString& mediaPath,
                             const QString& statusLine, bool active, bool userCancelled);
    void onCalibFinished(HandId hand, bool ok, const QString& message, bool userCancelled);
    void onCalibRecordStatus(const QString& line);

    AppController* controller_ = nullptr;
    QTabWidget* tabs_ = nullptr;
    QWidget* runTab_ = nullptr;
    QWidget* calibrationTab_ = nullptr;
    QWidget* configTab_ = nullptr;
    QWidget* extendTab_ = nullptr;

    // 运行.
    QComboBox* handCombo_ = nullptr;
    QLabel* port1Caption_ = nullptr;
    QLabel* port2Caption_ = nullptr;
    QComboBox* port1Combo_ = nullptr;
    QComboBox* port2Combo_ = nullptr;
    QComboBox* baudCombo_ = nullptr;
    QPushButton* refreshButton_ = nullptr;
    QPushButton* startButton_ = nullptr;
    QPlainTextEdit* runLog_ = nullptr;
    QComboBox* userCombo_ = nullptr;
    QPushButton* loginButton_ = nullptr;
    QLabel* loginDot_ = nullptr;
    QLabel* loginText_ = nullptr;

    // 标定, 配置, 扩展.
    QPlainTextEdit* calibLog_ = nullptr;
    QLabel* calibStatus_ = nullptr;
    QPushButton* baseLeftButton_ = nullptr;
    QPushButton* baseRightButton_ = nullptr;
    QPushButton* pinchLeftButton_ = nullptr;
    QPushButton* pinchRightButton_ = nullptr;
    QCheckBox* showGuideCheck_ = nullptr;
    QPushButton* cancelCalibButton_ = nullptr;
    QLabel* picoStatus_ = nullptr;
    QSpinBox* picoPortBox_ = nullptr;
    QPushButton* picoConnectButton_ = nullptr;
    QPushButton* spatialButton_ = nullptr;
    QComboBox* extendList_ = nullptr;
    QStackedWidget* extendStack_ = nullptr;
    QComboBox* handStyleCombo_ = nullptr;
    QLabel* bodyStyleLabel_ = nullptr;
    QComboBox* bodyStyleCombo_ = nullptr;
    QComboBox* lightCombo_ = nullptr;
    QCheckBox* showTrajectoryCheck_ = nullptr;
    QSlider* capsuleSliders_[5] = {};
    QCheckBox* ahrsFollowCheck_ = nullptr;
    QPushButton* zeroAhrsButton_ = nullptr;
    QSlider* offsetSliders_[3] = {};  // roll, pitch, yaw
    QCheckBox* pinchCheck_ = nullptr;
    QCheckBox* magDisturbCheck_ = nullptr;
    QLabel* sensitivityLabel_ = nullptr;
    QComboBox* sensitivityCombo_ = nullptr;
    QCheckBox* wristRotationCheck_ = nullptr;
    QCheckBox* showCoilRootCheck_ = nullptr;
    // One per hand, left first; the lengths finger-major.
    struct FingerPanel {
        QLabel* status = nullptr;
        QWidget* content = nullptr;
        QSlider* heading = nullptr;
        QLabel* headingReadout = nullptr;
        QDoubleSpinBox* lengths[15] = {};
        QPushButton* restore = nullptr;
        QPushButton* apply = nullptr;
    };
    FingerPanel fingerPanels_[2];

    bool stateGuard_ = false;
    bool lengthsGuard_ = false;
    bool sessionRunning_ = false;
    bool deletePressed_ = false;
    int deletePressedRow_ = -1;
    CalibGuideDialog* guideDialog_ = nullptr;
    QString guideTitle_;
    QString guideInstruction_;
    QString guideMediaPath_;
    QString guideStatusLine_;
    // A refused start that still made the workflow busy: the end it reports
    // later belongs to a calibration that never ran.
    bool refusedStartEnding_ = false;
    // The running calibration's last status line, already in the log: the
    // workflow ends an interrupted run with the same text it just reported.
    QString lastCalibStatusLine_;
};

}  // namespace zeq
