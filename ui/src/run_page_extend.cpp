// The 扩展 tab: the list of extension pages and their stack, with PICO body
// tracking as the first, permanent page.
#include <zeq/run_page.h>

#include "caption_follow.h"

#include <zeq/app_controller.h>
#include <zeq/i_tracker_pose_service.h>

#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QStackedWidget>
#include <QTabWidget>
#include <QVBoxLayout>

namespace zeq {

namespace {

// Keeps a combo box and a page stack in step: item i of the list names page i of the stack, and
// picking an item turns the page. The body tracking page goes in first, at index 0, and other
// pages are added and removed behind it. Clicks on its two buttons go to the controller, after
// which refreshPicoStatus() reads the tracker service back and rewrites texts and enabled states.
// The build functions have to run before the other methods, which use the widget pointers
// unchecked.
const QString kPicoTitle = QStringLiteral("PICO空间定位");
// A datagram older than this counts as a stalled sender.
constexpr int kPicoFreshMs = 1000;
constexpr int kPicoButtonMinHeight = 36;

const QString kConnectedStyle = QStringLiteral("color: #6bcb6b; font-weight: 600;");
const QString kStalledStyle = QStringLiteral("color: #e0a845; font-weight: 600;");
const QString kDisconnectedStyle = QStringLiteral("color: #e06c75; font-weight: 600;");

}  // namespace

QWidget* RunPage::buildExtendTab() {
    auto* page = new QWidget(tabs_);
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(14, 10, 14, 14);
    layout->setSpacing(14);
    extendList_ = new QComboBox(page);
    extendList_->setObjectName(QStringLiteral("extendPageList"));
    extendStack_ = new QStackedWidget(page);
    extendStack_->setObjectName(QStringLiteral("extendPageStack"));
    layout->addWidget(extendList_);
    layout->addWidget(extendStack_, 1);
    // buildPicoPage() parents its page to extendStack_, so the stack has to exist by now.
    QWidget* pico = buildPicoPage();
    extendStack_->addWidget(pico);
    extendList_->addItem(kPicoTitle);
    // Adding the first item already moved the list from -1 to 0, before this connection. The stack
    // shows its first page by itself, so both start at 0.
    connect(extendList_, &QComboBox::currentIndexChanged, extendStack_, &QStackedWidget::setCurrentIndex);
    return page;
}

QWidget* RunPage::buildPicoPage() {
    auto* page = new QWidget(extendStack_);
    page->setObjectName(QStringLiteral("picoPage"));
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);
    picoStatus_ = new QLabel(QStringLiteral("未连接"), page);
    picoStatus_->setObjectName(QStringLiteral("picoStatus"));
    picoStatus_->setStyleSheet(kDisconnectedStyle);
    auto* portRow = new QHBoxLayout();
    picoPortBox_ = new QSpinBox(page);
    picoPortBox_->setObjectName(QStringLiteral("picoPortBox"));
    // The range keeps the cast to quint16 in onPicoConnectClicked() lossless. The box has no
    // change handler: its value is read only when a connection is made.
    picoPortBox_->setRange(1, 65535);
    picoPortBox_->setValue(controller_ != nullptr ? controller_->trackerService().picoPort()
                                                  : ITrackerPoseService::kDefaultPicoPort);
    auto* portCaption = new QLabel(QStringLiteral("端口"), page);
    followControlEnabled(portCaption, picoPortBox_);
    portRow->addWidget(portCaption);
    portRow->addWidget(picoPortBox_, 1);
    picoConnectButton_ = new QPushButton(QStringLiteral("连接"), page);
    picoConnectButton_->setObjectName(QStringLiteral("picoConnectButton"));
    picoConnectButton_->setMinimumHeight(kPicoButtonMinHeight);
    auto* halfBody = new QCheckBox(QStringLiteral("半身模式"), page);
    halfBody->setObjectName(QStringLiteral("halfBodyCheck"));
    spatialButton_ = new QPushButton(QStringLiteral("开启空间定位"), page);
    spatialButton_->setObjectName(QStringLiteral("spatialLocateButton"));
    spatialButton_->setMinimumHeight(kPicoButtonMinHeight);
    layout->addWidget(picoStatus_);
    layout->addLayout(portRow);
    layout->addWidget(picoConnectButton_);
    layout->addWidget(halfBody);
    layout->addWidget(spatialButton_);
    layout->addStretch(1);

    connect(picoConnectButton_, &QPushButton::clicked, this, &RunPage::onPicoConnectClicked);
    connect(spatialButton_, &QPushButton::clicked, this, &RunPage::onSpatialLocateClicked);
    // Not mirrored from any state: the body IK keeps the last value it got.
    connect(halfBody, &QCheckBox::toggled, this, [this](bool on) {
        if (controller_ != nullptr) controller_->setHalfBodyMode(on);
    });
    return page;
}

// Appends to the end of both list and stack, so their indexes stay equal. A null page or one
// already in the stack is ignored, title included. The stack becomes the page's parent.
void RunPage::addExtendPage(const QString& title, QWidget* page) {
    if (page == nullptr || extendStack_->indexOf(page) >= 0) return;
    extendStack_->addWidget(page);
    extendList_->addItem(title);
}

// Takes the page out of list and stack at the same index. The page is not deleted: it stays a
// hidden child of the stack until someone reparents or deletes it.
void RunPage::removeExtendPage(QWidget* page) {
    const int index = page != nullptr ? extendStack_->indexOf(page) : -1;
    if (index <= 0) return;  // not here, or the PICO page, which stays
    if (extendStack_->currentIndex() == index) {
        // With the list's signal blocked the stack does not follow, so both are set back to the
        // first page by hand.
        const QSignalBlocker blocker(extendList_);
        extendList_->setCurrentIndex(0);
        extendStack_->setCurrentIndex(0);
    }
    {
        // Taking the item must not move the stack through an index change.
        const QSignalBlocker blocker(extendList_);
        // With page 2 shown and page 1 removed, the list's current index drops from 2 to 1. Passed
        // on, that would turn the stack to the very page that is leaving.
        extendList_->removeItem(index);
    }
    // The stack lowers its own current index in the same way, which brings it level with the list
    // again.
    extendStack_->removeWidget(page);
    page->hide();
}

// Freshness depends on elapsed time, so a stalled sender shows up only at the next call.
void RunPage::refreshPicoStatus() {
    if (controller_ == nullptr) return;
    const ITrackerPoseService& tracker = controller_->trackerService();
    const bool connected = tracker.isPicoConnected();
    bool spatialOn = false;
    if (connected) {
        const bool fresh = tracker.hasFreshPicoData(kPicoFreshMs);
        picoStatus_->setText(fresh ? QStringLiteral("已连接") : QStringLiteral("已连接无数据"));
        picoStatus_->setStyleSheet(fresh ? kConnectedStyle : kStalledStyle);
        spatialOn = tracker.isSpatialLocateEnabled() && tracker.source() == TrackerSource::Pico;
    } else {
        picoStatus_->setText(QStringLiteral("未连接"));
        picoStatus_->setStyleSheet(kDisconnectedStyle);
    }
    // The port is locked while connected, since a new value would have no effect until the next
    // connection.
    picoPortBox_->setEnabled(!connected);
    picoConnectButton_->setText(connected ? QStringLiteral("断开") : QStringLiteral("连接"));
    spatialButton_->setEnabled(connected);
    spatialButton_->setText(spatialOn ? QStringLiteral("关闭空间定位") : QStringLiteral("开启空间定位"));
}

void RunPage::onPicoConnectClicked() {
    if (controller_ == nullptr) return;
    // The service's present state decides the direction, not the button's text, which may date
    // from an earlier refresh.
    if (controller_->trackerService().isPicoConnected()) {
        controller_->stopTrackers();
    } else {
        controller_->setTrackerSource(TrackerSource::Pico);
        QString error;
        // Blocks while the tracker service waits for a first datagram.
        if (!controller_->connectPico(static_cast<quint16>(picoPortBox_->value()), &error)) {
            QMessageBox::warning(this, kPicoTitle, error.isEmpty() ? QStringLiteral("连接失败") : error);
        }
    }
    // Reached after success, failure and disconnecting alike; after a failure, only once the
    // warning is closed.
    refreshPicoStatus();
}

void RunPage::onSpatialLocateClicked() {
    if (controller_ == nullptr) return;
    const ITrackerPoseService& tracker = controller_->trackerService();
    // The button is disabled while disconnected, but only as of the last refresh; this catches a
    // connection lost since then.
    if (!tracker.isPicoConnected()) {
        QMessageBox::information(this, kPicoTitle, QStringLiteral("请先连接 PICO 数据。"));
        return;
    }
    controller_->setSpatialLocateEnabled(!tracker.isSpatialLocateEnabled());
    refreshPicoStatus();
}

}  // namespace zeq
