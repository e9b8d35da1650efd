/*
 * Builds the display page and the connection panel and ties their controls to the module's shared
 * state. Each builder first creates its widgets, then registers them with Impl, and ends with a
 * tick, which fills them from the current sessions, demo flag and threshold. After that the
 * controls act through Impl or setDemoMode(), and later ticks write the results back into the
 * registered widgets. Qt parents own the widgets; Impl keeps weak pointers to them.
 */
#include "tactile_canvas.h"
#include "tactile_module_impl.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSlider>
#include <QVBoxLayout>

namespace tactile {

namespace {

// One below the largest raw value: points at or below the threshold are drawn quiet, so even at
// the top setting a value of 255 still stands out.
constexpr int kThresholdMax = 254;

QLabel* boldLabel(const QString& text, int pointSize, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    QFont f = label->font();
    f.setPointSize(pointSize);
    f.setWeight(QFont::Bold);
    label->setFont(f);
    return label;
}

}  // namespace

QWidget* TactileModule::createDisplayPage(QWidget* parent) {
    auto* page = new QWidget(parent);
    page->setObjectName(QStringLiteral("tactilePage"));
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    auto* header = new QWidget(page);
    auto* row = new QHBoxLayout(header);
    row->setContentsMargins(16, 10, 16, 10);
    row->addWidget(boldLabel(QStringLiteral("触觉分布"), 13, header));
    row->addStretch();
    auto* viewMode = new QComboBox(header);
    viewMode->setObjectName(QStringLiteral("tactileViewMode"));
    viewMode->addItems({QStringLiteral("双手点阵"), QStringLiteral("分区矩阵")});
    row->addWidget(viewMode);
    row->addWidget(new QLabel(QStringLiteral("接触阈值"), header));
    auto* slider = new QSlider(Qt::Horizontal, header);
    slider->setRange(0, kThresholdMax);
    // Set before the signal is connected, so building the page does not run the slot. A page made
    // later starts from the threshold in use.
    slider->setValue(impl_->threshold);
    slider->setMaximumWidth(90);
    row->addWidget(slider);
    auto* thresholdLabel = new QLabel(QString::number(impl_->threshold), header);
    thresholdLabel->setMinimumWidth(25);
    row->addWidget(thresholdLabel);
    layout->addWidget(header);

    auto* canvas = new TactileCanvas(page);
    layout->addWidget(canvas, 1);

    auto* legend = new QLabel(
        QStringLiteral("低强度  ●  青 → 绿 → 黄 → 红  ●  高强度     |     原始值 0–255     |     悬停查看触点"),
        page);
    legend->setAlignment(Qt::AlignCenter);
    legend->setWordWrap(true);
    legend->setContentsMargins(6, 10, 6, 10);
    layout->addWidget(legend);

    // The view choice belongs to this canvas alone and no tick writes it, so the repaint has to be
    // asked for here. Item 0 is the hand drawing, item 1 the matrix per region.
    QObject::connect(viewMode, &QComboBox::currentIndexChanged, canvas, [canvas](int index) {
        canvas->zoned = index == 1;
        canvas->update();
    });
    // The tick carries the new threshold to the canvases even when nothing is connected and the
    // timer is stopped.
    QObject::connect(slider, &QSlider::valueChanged, this, [this, thresholdLabel](int value) {
        thresholdLabel->setText(QString::number(value));
        impl_->threshold = value;
        impl_->tick();
    });

    // Must come before the tick, which reaches just the registered canvases. Without that tick a
    // page opened while the timer is stopped would keep the canvas's own default threshold and
    // empty displays.
    impl_->canvases.emplace_back(canvas);
    impl_->tick();
    return page;
}

// Impl has one slot per hand for the port box, button and status label, so a panel made later
// takes over these slots. Demo check boxes are collected in a list instead, and setDemoMode()
// updates all that still exist.
QWidget* TactileModule::createConnectionPanel(QWidget* parent) {
    auto* panel = new QWidget(parent);
    panel->setObjectName(QStringLiteral("tactileConnections"));
    auto* layout = new QVBoxLayout(panel);
    layout->setContentsMargins(12, 12, 12, 12);
    layout->setSpacing(12);

    layout->addWidget(boldLabel(QStringLiteral("触觉手套"), 12, panel));
    auto* about = new QLabel(QStringLiteral("Tactora V2.0\n每手 1125 触点 · 1500000 / 8N1"), panel);
    about->setWordWrap(true);
    layout->addWidget(about);

    struct HandNames {
        const char* title;
        const char* port;
        const char* connect;
        const char* status;
    };
    // Indexed by hand, in the same order as the sessions: 0 is left, 1 is right. The titles are
    // not ASCII and need fromUtf8(); the object names are plain ASCII.
    static constexpr HandNames kNames[2] = {
        {"左手串口", "tactileLeftPort", "tactileLeftConnect", "tactileLeftStatus"},
        {"右手串口", "tactileRightPort", "tactileRightConnect", "tactileRightStatus"},
    };
    for (int hand = 0; hand < 2; ++hand) {
        const HandNames& names = kNames[hand];
        auto* group = new QGroupBox(QString::fromUtf8(names.title), panel);
        auto* column = new QVBoxLayout(group);
        auto* row = new QHBoxLayout();
        auto* combo = new QComboBox(group);
        // Lets the user type a path that the port list does not offer; toggleConnection() reads
        // the text, not the selected item.
        combo->setEditable(true);
        combo->setMinimumWidth(100);
        combo->setObjectName(QString::fromLatin1(names.port));
        row->addWidget(combo, 1);
        auto* button = new QPushButton(QStringLiteral("打开"), group);
        button->setObjectName(QString::fromLatin1(names.connect));
        row->addWidget(button);
        column->addLayout(row);
        auto* status = new QLabel(QStringLiteral("未连接"), group);
        status->setWordWrap(true);
        status->setObjectName(QString::fromLatin1(names.status));
        column->addWidget(status);
        layout->addWidget(group);

        const std::size_t h = static_cast<std::size_t>(hand);
        impl_->portCombos[h] = combo;
        impl_->connectButtons[h] = button;
        impl_->statusLabels[h] = status;
        // The hand is captured by value because the loop variable is gone by the time the button
        // is clicked.
        QObject::connect(button, &QPushButton::clicked, this,
                         [this, hand] { impl_->toggleConnection(hand); });
    }

    auto* refresh = new QPushButton(QStringLiteral("刷新串口"), panel);
    layout->addWidget(refresh);
    QObject::connect(refresh, &QPushButton::clicked, this, [this] { impl_->refreshPorts(); });

    auto* demo = new QCheckBox(QStringLiteral("演示模式（无需设备）"), panel);
    demo->setObjectName(QStringLiteral("tactileDemo"));
    demo->setChecked(impl_->demo);
    layout->addWidget(demo);
    QObject::connect(demo, &QCheckBox::toggled, this, [this](bool on) { setDemoMode(on); });
    impl_->demoChecks.emplace_back(demo);

    auto* show = new QPushButton(QStringLiteral("显示触觉页面"), panel);
    layout->addWidget(show);
    QObject::connect(show, &QPushButton::clicked, this, [this] { emit viewRequested(); });

    auto* note = new QLabel(QStringLiteral("开启演示会关闭触觉串口；打开串口会退出演示。\n\n"
                                           "数值为原始强度 0–255，未换算为力或压强。"),
                            panel);
    note->setWordWrap(true);
    layout->addWidget(note);
    layout->addStretch();

    // Needs the port boxes registered above, as it skips empty slots. The tick then corrects the
    // initial texts, for example when a panel is opened while a port is already running.
    impl_->refreshPorts();
    impl_->tick();
    return panel;
}

void TactileModule::Impl::refreshPorts() {
    const QStringList ports = availablePorts();
    for (const QPointer<QComboBox>& combo : portCombos) {
        if (!combo) continue;
        // A typed path, or a device that has gone, stays in the edit field.
        const QString typed = combo->currentText();
        // Clears the edit field along with the list, which is why the text is read first.
        combo->clear();
        combo->addItems(ports);
        // With nothing typed, the first port added to the empty list becomes the current one;
        // otherwise the saved text replaces it, whether or not it is in the list.
        if (!typed.isEmpty()) combo->setCurrentText(typed);
    }
}

}  // namespace tactile
