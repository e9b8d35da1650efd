// The finger lengths group of the 标定 tab: per-hand segment lengths and
// heading trim.
#include <zeq/run_page.h>

#include <QGroupBox>
#include <QVBoxLayout>

namespace zeq {

QWidget* RunPage::buildFingerLengthsGroup() {
    auto* group = new QGroupBox(QStringLiteral("手指长度（毫米，近节/中节/远节）"));
    auto* layout = new QVBoxLayout(group);
    layout->setSpacing(8);
    return group;
}

void RunPage::updateFingerPanels(const AppState&) {}

void RunPage::refreshFingerPanels() {}

}  // namespace zeq
