/*
 * Supplies the look of the application: a style sheet for all widgets, a separate one for page
 * lists, and icons that turn grey when their button is disabled. The sheets are strings built once
 * and handed out by reference. The icons rest on a custom icon engine that wraps an ordinary
 * QIcon: it passes requests through for the other modes and recolours the normal image for the
 * disabled one. Its grey equals the disabled button text colour in the sheet, so the two must be
 * changed together.
 */
#include <zeq/app_theme.h>

#include <QColor>
#include <QIconEngine>
#include <QPainter>
#include <QPixmap>

namespace zeq {

namespace {

// The disabled button text colour of the theme.
const QColor kDisabledIconColour(0x55, 0x55, 0x55);

// Every pixel of the disabled form keeps the normal form's alpha and takes
// one colour, at whatever size and pixel ratio the button asks for.
class DimmedWhenDisabledEngine final : public QIconEngine {
public:
    // QIcon is implicitly shared, so keeping a copy is cheap and the caller's icon need not
    // outlive the engine.
    explicit DimmedWhenDisabledEngine(const QIcon& source) : source_(source) {}

    // Asks pixmap() for as many real pixels as the device has under the rectangle: a 16 by 16 area
    // at ratio 2 requests 32 by 32. drawPixmap() then fits the result into the rectangle, so the
    // icon keeps its size and stays sharp.
    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State state) override {
        // A painter without a device is treated as ratio 1.
        const qreal ratio = painter->device() != nullptr ? painter->device()->devicePixelRatioF() : 1.0;
        painter->drawPixmap(rect, pixmap(rect.size() * ratio, mode, state));
    }
    // The one place where the dimming happens; paint() and scaledPixmap() both end here. The size
    // is a count of real pixels, hence the ratio of 1.0 passed on to the source: any other value
    // would scale it a second time.
    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
        if (mode != QIcon::Disabled) return source_.pixmap(size, 1.0, mode, state);
        // Starts from the normal form, since asking the source for its disabled form could return
        // an image that is already greyed by the style.
        QPixmap dimmed = source_.pixmap(size, 1.0, QIcon::Normal, state);
        // A null pixmap cannot be painted on, so an icon with no image for this request is
        // returned as it is.
        if (dimmed.isNull()) return dimmed;
        QPainter painter(&dimmed);
        // SourceIn replaces the colour of a pixel and multiplies the fill's alpha by the alpha
        // already there. As the fill is opaque, a white pixel at alpha 128 becomes the grey at
        // alpha 128, and a transparent one stays transparent, which keeps smooth edges.
        painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
        painter.fillRect(dimmed.rect(), kDisabledIconColour);
        return dimmed;
    }
    // Overridden so that requests which carry a scale get the same dimming. The scale itself is
    // unused, because the size is already taken as real pixels.
    QPixmap scaledPixmap(const QSize& size, QIcon::Mode mode, QIcon::State state, qreal) override {
        return pixmap(size, mode, state);
    }
    // Dimming changes colour but not size, so size questions can go straight to the source in
    // every mode.
    QSize actualSize(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
        return source_.actualSize(size, mode, state);
    }
    QList<QSize> availableSizes(QIcon::Mode mode, QIcon::State state) override {
        return source_.availableSizes(mode, state);
    }
    // Reports an empty source as an empty icon, instead of one that exists but draws nothing.
    bool isNull() override { return source_.isNull(); }
    QString key() const override { return QStringLiteral("zeqDimmedWhenDisabled"); }
    // QIcon calls this when a shared icon has to be detached, and owns the engine it gets back.
    // The copy wraps the same source, so it dims in the same way.
    QIconEngine* clone() const override { return new DimmedWhenDisabledEngine(source_); }

private:
    // Held as an icon rather than as a finished pixmap, so each request can be met at its own
    // size.
    QIcon source_;
};

}  // namespace

// Returns the sheet for the whole application. Where two rules match equally well, the later one
// wins, so the order of the strings matters. A state such as :focus overrides just the properties
// it names: a focused button under the pointer keeps its hover background but takes the accent
// border. #transportBar matches a widget by its object name, and the url(:/app/icons/...) images
// must be present in the Qt resources under those paths.
const QString& appTheme() {
    // Some values work together. The pane moves up by 1px and the selected tab's bottom border has
    // the pane's colour, #202020, so tab and page look joined; the focused tab sets that bottom
    // colour again because border-color changes all four sides. The slider handle is 14px on a 4px
    // groove, hence margins of -5px: 4 + 5 + 5 = 14. With focus its width drops to 10px, as the
    // 2px border adds 4.
    static const QString theme = QStringLiteral(
        "QMainWindow, QDialog { background-color: #1A1A1A; color: #D4D4D4; font-size: 13px; }"
        "QScrollArea { background-color: transparent; border: none; }"
        "QLabel, QCheckBox, QGroupBox { color: #D4D4D4; font-size: 13px; }"
        // Every kind of control the pages switch off reads as off: the
        // disabled colours of the combo box, for text and fields alike.
        "QLabel:disabled, QCheckBox:disabled { color: #666666; }"
        "QGroupBox { background-color: transparent; border: none; margin-top: 18px;"
        " padding: 2px 0px 0px 0px; font-size: 13px; }"
        "QGroupBox::title { subcontrol-origin: margin; subcontrol-position: top left; left: 2px;"
        " padding: 0px; color: #7F868C; font-size: 12px; font-weight: bold; }"
        "QPushButton { background-color: #2D2D2D; border: 1px solid #3E3E3E; border-radius: 4px;"
        " padding: 7px 16px; color: #CCCCCC; min-height: 20px; font-size: 13px; font-weight: bold; }"
        "QPushButton:hover { background-color: #383838; border-color: #555555; color: #FFFFFF; }"
        "QPushButton:pressed { background-color: #222222; }"
        "QPushButton:checked { background-color: rgba(0, 196, 179, 0.15); border-color: #00C4B3;"
        " color: #00C4B3; }"
        "QPushButton:disabled { background-color: #1E1E1E; color: #555555; border-color: #2A2A2A; }"
        // Focus marks: the control the keys and the wheel now move shows it,
        // in the accent, or light where the control itself wears the accent.
        // Each comes after its hover rule, so the pointer over a focused
        // control does not hide it.
        "QPushButton:focus { border-color: #00C4B3; }"
        "QPushButton:checked:focus { border-color: #E6E6E6; }"
        "QComboBox { background-color: #262626; border: 1px solid #3A3A3A; border-radius: 5px;"
        " padding: 5px 10px; min-height: 24px; color: #D4D4D4; font-size: 13px; font-weight: bold; }"
        "QComboBox:hover { border-color: #555555; }"
        "QComboBox:focus { border-color: #00C4B3; }"
        "QComboBox:disabled { color: #666666; background-color: #1E1E1E; border-color: #2A2A2A; }"
        "QComboBox::drop-down { subcontrol-origin: border; subcontrol-position: top right;"
        " width: 24px; border: none; background: transparent; }"
        "QComboBox::down-arrow { image: url(:/app/icons/combo_down.svg); width: 10px; height: 6px; }"
        "QComboBox QAbstractItemView { background-color: #222222; border: 1px solid #444444;"
        " selection-background-color: rgba(0, 196, 179, 0.22); selection-color: #00C4B3;"
        " outline: 0; padding: 4px; color: #D4D4D4; font-size: 13px; }"
        "QLineEdit { background-color: #262626; border: 1px solid #3A3A3A; border-radius: 5px;"
        " padding: 4px 10px; min-height: 24px; color: #D4D4D4; font-size: 13px;"
        " selection-background-color: #00C4B3; selection-color: #1A1A1A; }"
        "QLineEdit:hover { border-color: #555555; }"
        "QLineEdit:focus { border-color: #00C4B3; }"
        "QLineEdit:disabled { color: #666666; background-color: #1E1E1E; border-color: #2A2A2A; }"
        "QPlainTextEdit, QTextEdit { background-color: #171717; border: 1px solid #303030;"
        " border-radius: 6px; padding: 4px; color: #B9BEC4; font-size: 12px;"
        " selection-background-color: #00C4B3; selection-color: #1A1A1A; }"
        "QPlainTextEdit:focus, QTextEdit:focus { border-color: #00C4B3; }"
        "QSpinBox, QDoubleSpinBox { background-color: #262626; border: 1px solid #3A3A3A;"
        " border-radius: 5px; padding-left: 8px; min-height: 24px; color: #D4D4D4; font-size: 13px;"
        " selection-background-color: #00C4B3; }"
        "QSpinBox:hover, QDoubleSpinBox:hover { border-color: #555555; }"
        "QSpinBox:focus, QDoubleSpinBox:focus { border-color: #00C4B3; }"
        "QSpinBox:disabled, QDoubleSpinBox:disabled { color: #666666; background-color: #1E1E1E;"
        " border-color: #2A2A2A; }"
        "QSpinBox::up-button, QDoubleSpinBox::up-button, QSpinBox::down-button,"
        " QDoubleSpinBox::down-button { subcontrol-origin: border; width: 16px;"
        " background-color: #383838; border-left: 1px solid #444444; }"
        "QSpinBox::up-button, QDoubleSpinBox::up-button { subcontrol-position: top right;"
        " border-top-right-radius: 3px; }"
        "QSpinBox::down-button, QDoubleSpinBox::down-button { subcontrol-position: bottom right;"
        " border-bottom-right-radius: 3px; }"
        "QSpinBox::up-button:hover, QDoubleSpinBox::up-button:hover, QSpinBox::down-button:hover,"
        " QDoubleSpinBox::down-button:hover { background-color: #454545; }"
        "QSpinBox::up-button:disabled, QDoubleSpinBox::up-button:disabled,"
        " QSpinBox::down-button:disabled, QDoubleSpinBox::down-button:disabled {"
        " background-color: #2A2A2A; border-left-color: #333333; }"
        "QSpinBox::up-arrow, QDoubleSpinBox::up-arrow { image: url(:/app/icons/spinbox_up.svg);"
        " width: 10px; height: 6px; }"
        "QSpinBox::down-arrow, QDoubleSpinBox::down-arrow { image: url(:/app/icons/spinbox_down.svg);"
        " width: 10px; height: 6px; }"
        "QCheckBox { spacing: 8px; color: #D4D4D4; font-size: 13px; font-weight: bold; }"
        "QCheckBox::indicator { width: 16px; height: 16px; border: 1px solid #5A5A5A;"
        " border-radius: 3px; background-color: #2A2A2A; }"
        "QCheckBox::indicator:hover { border-color: #888888; background-color: #333333; }"
        "QCheckBox::indicator:checked { background-color: #00C4B3; border-color: #00A395;"
        " image: url(:/app/icons/checkbox_checked.svg); }"
        "QCheckBox::indicator:checked:hover { background-color: #00D4C3; border-color: #00C4B3; }"
        "QCheckBox::indicator:focus { border-color: #00C4B3; }"
        "QCheckBox::indicator:checked:focus { border-color: #E6E6E6; }"
        "QCheckBox::indicator:disabled { background-color: #1E1E1E; border-color: #333333; }"
        "QCheckBox::indicator:checked:disabled { background-color: #1E3A36; border-color: #2A4A44; }"
        "QTabWidget::pane { background-color: #202020; border: 1px solid #2E2E2E;"
        " border-top-left-radius: 0px; border-top-right-radius: 8px; border-bottom-left-radius: 8px;"
        " border-bottom-right-radius: 8px; top: -1px; }"
        "QTabWidget::tab-bar { left: 0px; }"
        "QTabBar { background: transparent; }"
        "QTabBar::tab { background: #1A1A1A; color: #868D94; padding: 8px 4px 8px 12px;"
        " margin-right: 2px; border: 1px solid transparent; border-top-left-radius: 8px;"
        " border-top-right-radius: 8px; min-width: 0px; min-height: 20px; font-size: 14px;"
        " font-weight: bold; }"
        "QTabBar::tab:selected { background: #202020; color: #00C4B3; border: 1px solid #2E2E2E;"
        " border-bottom: 1px solid #202020; }"
        "QTabBar::tab:hover:!selected { color: #E6E6E6; background: #242424; }"
        "QTabBar::tab:selected:focus { border-color: #00C4B3; border-bottom-color: #202020; }"
        "QListWidget { background: #2d2d30; border: 1px solid #444; border-radius: 10px;"
        " outline: none; padding: 8px; color: #D4D4D4; font-size: 13px; }"
        "QListWidget::item { padding: 8px 14px; border-radius: 8px; margin: 1px 0px; }"
        "QListWidget::item:selected { background: #3f6db5; color: white; }"
        "QListWidget:focus { border-color: #00C4B3; }"
        "QTableView:focus { border: 1px solid #00C4B3; }"
        "QStatusBar { background: #1A1A1A; color: #888888; border-top: 1px solid #2A2A2A; }"
        "QSplitter::handle { background: #2A2A2A; }"
        "QSlider::groove:horizontal { height: 4px; background: #333333; border-radius: 2px; }"
        "QSlider::handle:horizontal { width: 14px; height: 14px; margin: -5px 0;"
        " border-radius: 7px; background: #00C4B3; }"
        "QSlider::sub-page:horizontal { background: #00A395; border-radius: 2px; }"
        // A light ring inside the handle's own 14 px.
        "QSlider::handle:horizontal:focus { width: 10px; border: 2px solid #E6E6E6; }"
        // A disabled slider must not look like a live one: greyed handle and
        // fill instead of the accent.
        "QSlider::groove:horizontal:disabled { background: #262626; }"
        "QSlider::handle:horizontal:disabled { background: #4A4A4A; }"
        "QSlider::sub-page:horizontal:disabled { background: #3A3A3A; }"
        "#transportBar { background: #1E1E1E; border-top: 1px solid #2A2A2A; }"
        "QDockWidget { color: #E8E8E8; font-size: 15px; font-weight: bold;"
        " titlebar-close-icon: none; titlebar-normal-icon: none; }"
        "QDockWidget::title { text-align: left; background: #222426;"
        " border-bottom: 1px solid #32363A; padding: 12px 12px 10px 12px; color: #F0F0F0;"
        " font-size: 15px; font-weight: bold; }");
    // The static is built on the first call and lives until the program ends, so the reference
    // stays valid for callers that keep it.
    return theme;
}

// Holds the same QListWidget rules as appTheme(), for use as a sheet of its own. A change to the
// look of lists has to be made in both places, or lists styled from here will differ from the
// rest.
const QString& pageListStyle() {
    static const QString style = QStringLiteral(
        "QListWidget { background: #2d2d30; border: 1px solid #444; border-radius: 10px; outline: none; "
        "padding: 8px; color: #D4D4D4; font-size: 13px; }"
        "QListWidget::item { padding: 8px 14px; border-radius: 8px; margin: 1px 0px; }"
        "QListWidget::item:selected { background: #3f6db5; color: white; }"
        "QListWidget:focus { border-color: #00C4B3; }");
    return style;
}

// The outer QIcon takes ownership of the new engine, which keeps the plain icon loaded from path.
// Callers use the result like any other icon; the grey form appears when a widget asks for the
// disabled mode.
QIcon iconDimmedWhenDisabled(const QString& path) {
    return QIcon(new DimmedWhenDisabledEngine(QIcon(path)));
}

}  // namespace zeq
