// The 配置 tab: display mode, capsule thickness, attitude follow and solver
// options, and the way into the developer configuration.
#include <zeq/run_page.h>

#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QTabWidget>
#include <QVBoxLayout>

namespace zeq {

QWidget* RunPage::buildConfigTab() {
    auto* page = new QWidget(tabs_);
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(14, 10, 14, 14);
    layout->setSpacing(14);
    auto* display = new QGroupBox(QStringLiteral("展示模式"), page);
    auto* displayLayout = new QVBoxLayout(display);
    configSummary_ = new QLabel(display);
    configSummary_->setObjectName(QStringLiteral("configSummary"));
    displayLayout->addWidget(configSummary_);
    layout->addWidget(display);
    layout->addWidget(new QGroupBox(QStringLiteral("胶囊手粗细调节"), page));
    layout->addWidget(new QGroupBox(QStringLiteral("姿态跟随"), page));
    layout->addWidget(new QGroupBox(QStringLiteral("解算配置"), page));
    auto* developer = new QPushButton(QStringLiteral("开发者配置"), page);
    developer->setObjectName(QStringLiteral("developerConfigButton"));
    connect(developer, &QPushButton::clicked, this, &RunPage::advancedConfigRequested);
    layout->addWidget(developer);
    layout->addStretch(1);
    return page;
}

void RunPage::applyConfigState(const AppState& state) {
    configSummary_->setText(QStringLiteral("%1 %2 %3").arg(state.viewPage, state.handStyle, state.light));
}

void RunPage::setBodyStyleVisible(bool) {}

}  // namespace zeq
