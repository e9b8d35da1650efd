// The 扩展 tab: the list of extension pages and their stack, with PICO body
// tracking as the first page.
#include <zeq/run_page.h>

#include <zeq/app_controller.h>
#include <zeq/i_tracker_pose_service.h>

#include <QLabel>
#include <QListWidget>
#include <QStackedWidget>
#include <QTabWidget>
#include <QVBoxLayout>

namespace zeq {

QWidget* RunPage::buildExtendTab() {
    auto* page = new QWidget(tabs_);
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(14, 10, 14, 14);
    layout->setSpacing(14);
    extendList_ = new QListWidget(page);
    extendList_->setObjectName(QStringLiteral("extendPageList"));
    extendStack_ = new QStackedWidget(page);
    extendStack_->setObjectName(QStringLiteral("extendPageStack"));
    layout->addWidget(extendList_);
    layout->addWidget(extendStack_, 1);
    connect(extendList_, &QListWidget::currentRowChanged, extendStack_, &QStackedWidget::setCurrentIndex);
    auto* pico = new QWidget(extendStack_);
    auto* picoLayout = new QVBoxLayout(pico);
    picoStatus_ = new QLabel(pico);
    picoStatus_->setObjectName(QStringLiteral("picoStatus"));
    picoLayout->addWidget(picoStatus_);
    addExtendPage(QStringLiteral("PICO 全身动捕"), pico);
    return page;
}

void RunPage::addExtendPage(const QString& title, QWidget* page) {
    if (page == nullptr || extendStack_->indexOf(page) >= 0) return;
    extendStack_->addWidget(page);
    extendList_->addItem(title);
    page->show();
    if (extendList_->currentRow() < 0) extendList_->setCurrentRow(0);
}

void RunPage::removeExtendPage(QWidget* page) {
    const int index = page != nullptr ? extendStack_->indexOf(page) : -1;
    if (index < 0) return;
    extendStack_->removeWidget(page);
    delete extendList_->takeItem(index);
    page->hide();
}

void RunPage::refreshPicoStatus() {
    if (controller_ == nullptr) return;
    const bool connected = controller_->trackerService().isPicoConnected();
    picoStatus_->setText(connected ? QStringLiteral("PICO 已连接") : QStringLiteral("PICO 未连接"));
}

}  // namespace zeq
