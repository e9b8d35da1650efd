#include <tactile/tactile_module.h>

#include <QLabel>
#include <QVBoxLayout>
#include <QWidget>

namespace tactile {

struct TactileModule::Impl {
    bool demo = false;
};

TactileModule::TactileModule(QObject* parent) : QObject(parent), impl_(std::make_unique<Impl>()) {}

TactileModule::~TactileModule() = default;

QWidget* TactileModule::createDisplayPage(QWidget* parent) {
    auto* page = new QWidget(parent);
    page->setObjectName(QStringLiteral("tactileDisplayPage"));
    auto* layout = new QVBoxLayout(page);
    layout->addWidget(new QLabel(QStringLiteral("触觉"), page));
    return page;
}

QWidget* TactileModule::createConnectionPanel(QWidget* parent) {
    auto* panel = new QWidget(parent);
    panel->setObjectName(QStringLiteral("tactileConnectionPanel"));
    auto* layout = new QVBoxLayout(panel);
    layout->addWidget(new QLabel(QStringLiteral("触觉手套"), panel));
    return panel;
}

void TactileModule::setDemoMode(bool on) {
    if (impl_->demo == on) return;
    impl_->demo = on;
    if (on) emit viewRequested();
}

}  // namespace tactile
