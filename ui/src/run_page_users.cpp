// The 运行 tab's user rows: the user list with its delete icons, the login
// button and the login status.
#include <zeq/run_page.h>

#include <zeq/app_controller.h>
#include <zeq/data_paths.h>

#include <QAbstractItemView>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QStyledItemDelegate>
#include <QTimer>

#include <algorithm>

namespace zeq {

namespace {

// Fixed, so that the row keeps its layout when the text changes between 登录 and 退出.
constexpr int kLoginButtonWidth = 64;
constexpr int kUserComboMinChars = 6;
constexpr int kDotSize = 8;
constexpr int kUserItemMinHeight = 26;
// The delete icon's zone: the columns from the item's right edge minus 27
// to its right edge minus 1; the text stops 28 px before the right edge.
constexpr int kDeleteZoneLeft = 27;
constexpr int kDeleteZoneRight = 1;
constexpr int kTextRightReserve = 28;
// The bin's size as a share of the row height, which paintBin() caps at 27 px.
constexpr double kBinScale = 0.42;

const QString kDotLoggedOut = QStringLiteral("background-color: #555555; border-radius: 4px;");
const QString kDotLoggedIn = QStringLiteral("background-color: #6BCB6B; border-radius: 4px;");
const QString kLogoutButtonStyle = QStringLiteral(
    "QPushButton { background-color: #242424; border: 1px solid #3A3A3A; color: #8E8E8E; "
    "font-weight: 600; }QPushButton:hover { background-color: #2E2E2E; border-color: #4A4A4A; "
    "color: #B0B0B0; }QPushButton:pressed { background-color: #1A1A1A; }"
    "QPushButton:focus { border-color: #00C4B3; }");

// QRect's corners are inclusive: an item whose right() is 199 gets the columns 172 to 198, 27 in
// all, over its full height. Press, release and hover all test this zone. paintBin() works out its
// centre from the same two constants, so the picture and the zone move together only while both
// use them.
QRect deleteZone(const QRect& item) {
    return QRect(QPoint(item.right() - kDeleteZoneLeft, item.top()),
                 QPoint(item.right() - kDeleteZoneRight, item.bottom()));
}

// Style sheets are re-polished on every set; an unchanged one is not set.
void setStyleSheetIfChanged(QWidget* widget, const QString& sheet) {
    if (widget->styleSheet() != sheet) widget->setStyleSheet(sheet);
}

// Draws a user's row as background, shortened name and bin. The bin is only a picture here: clicks
// on it are caught by RunPage::userListEvent(), which filters the events of the list's viewport.
class UserComboDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        QSize size = QStyledItemDelegate::sizeHint(option, index);
        // Only raises the height, so a larger font still gets the room it needs.
        size.setHeight(std::max(size.height(), kUserItemMinHeight));
        return size;
    }

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override {
        QStyleOptionViewItem opt(option);
        // Fills the copy with the index's text, font and colours; the option passed in is const
        // and lacks them.
        initStyleOption(&opt, index);
        const QWidget* widget = opt.widget;
        QStyle* style = widget != nullptr ? widget->style() : nullptr;
        if (style != nullptr) {
            // Only the row's background is drawn by the style. Drawing the whole item would also
            // draw the name at full width, under the bin.
            style->drawPrimitive(QStyle::PE_PanelItemViewItem, &opt, painter, widget);
            QRect textRect = style->subElementRect(QStyle::SE_ItemViewItemText, &opt, widget);
            // With the item's right() at 199 the name ends at 171 at the latest, one column before
            // the delete zone starts at 172. A style that ends the text earlier keeps its own
            // edge.
            textRect.setRight(std::min(textRect.right(), opt.rect.right() - kTextRightReserve));
            painter->save();
            const bool selected = opt.state.testFlag(QStyle::State_Selected);
            painter->setPen(opt.palette.color(selected ? QPalette::HighlightedText : QPalette::Text));
            painter->setFont(opt.font);
            // Elided to the shortened width, so a long name ends in an ellipsis instead of being
            // cut off at the bin.
            const QString text = opt.fontMetrics.elidedText(opt.text, Qt::ElideRight, textRect.width());
            painter->drawText(textRect, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, text);
            painter->restore();
        } else {
            QStyledItemDelegate::paint(painter, option, index);
        }
        // Drawn last and on both paths, so that neither the background nor the name covers it.
        paintBin(painter, opt.rect);
    }

private:
    // A small waste bin in the delete zone.
    static void paintBin(QPainter* painter, const QRect& rect) {
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        QPen pen(QColor(142, 142, 142, 200), 1.3, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
        painter->setPen(pen);
        painter->setBrush(Qt::NoBrush);
        const int left = rect.right() - kDeleteZoneLeft;
        const int right = rect.right() - kDeleteZoneRight;
        // For a row with right() at 199 this is (172 + 198) / 2 = 185, the middle column of the
        // delete zone.
        const int cxi = (left + right) / 2;
        const int cyi = (rect.top() + rect.bottom()) / 2;
        const double cx = cxi;
        const double cy = cyi;
        // All strokes scale with s: a row 26 px high gives 0.42 * 26 = 10.92, and rows of 27 px or
        // more stay at 11.34, so the bin does not outgrow its zone.
        const double s = kBinScale * std::min(rect.bottom() - rect.top() + 1, kDeleteZoneLeft);
        painter->drawLine(QPointF(cx - 0.42 * s, cy - 0.28 * s), QPointF(cx + 0.42 * s, cy - 0.28 * s));
        painter->drawLine(QPointF(cx - 0.12 * s, cy - 0.42 * s), QPointF(cx + 0.12 * s, cy - 0.42 * s));
        // The path is left open at the top; the lid line drawn above closes the shape to the eye.
        QPainterPath body(QPointF(cx - 0.32 * s, cy - 0.22 * s));
        body.lineTo(cx - 0.26 * s, cy + 0.42 * s);
        body.lineTo(cx + 0.26 * s, cy + 0.42 * s);
        body.lineTo(cx + 0.32 * s, cy - 0.22 * s);
        painter->drawPath(body);
        painter->drawLine(QPointF(cx, cy - 0.08 * s), QPointF(cx, cy + 0.28 * s));
        painter->drawLine(QPointF(cx - 0.12 * s, cy - 0.08 * s), QPointF(cx - 0.09 * s, cy + 0.28 * s));
        painter->drawLine(QPointF(cx + 0.12 * s, cy - 0.08 * s), QPointF(cx + 0.09 * s, cy + 0.28 * s));
        painter->restore();
    }
};

}  // namespace

void RunPage::setUpUserRows() {
    userCombo_->setEditable(true);
    // The box is editable so that a new name can be typed, but Enter must not add it to the list:
    // the entries come from listUsers() alone.
    userCombo_->setInsertPolicy(QComboBox::NoInsert);
    // A long name in the list must not widen the row past the page: the
    // edit field scrolls and the popup list is as wide as its names.
    userCombo_->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    userCombo_->setMinimumContentsLength(kUserComboMinChars);
    userCombo_->setItemDelegate(new UserComboDelegate(userCombo_));
    QWidget* viewport = userCombo_->view()->viewport();
    // The view's mouse events arrive at its viewport, not at the view. The filter sees them first
    // and can keep a click on a bin from choosing the row.
    viewport->installEventFilter(this);
    // Without tracking, moves are reported only while a button is held, and the cursor would not
    // change when hovering over a bin.
    viewport->setMouseTracking(true);
    loginButton_->setFixedWidth(kLoginButtonWidth);
    loginDot_->setFixedSize(kDotSize, kDotSize);
    loginDot_->setToolTip(QStringLiteral("未登录"));
    loginText_->setWordWrap(false);
}

// Puts one login state into the dot, the button and the text together. An empty text falls back to
// the plain state name. The colour level is 3 for a successful login, 4 for a message shown while
// logged out, such as 登录失败, and 5 for the rest, including the plain 未登录.
void RunPage::setLoginState(bool loggedIn, const QString& text, bool success) {
    setStyleSheetIfChanged(loginDot_, loggedIn ? kDotLoggedIn : kDotLoggedOut);
    loginDot_->setToolTip(loggedIn ? QStringLiteral("已登录") : QStringLiteral("未登录"));
    loginButton_->setText(loggedIn ? QStringLiteral("退出") : QStringLiteral("登录"));
    // An empty sheet takes the logout colours off again and leaves the button to the inherited
    // style.
    setStyleSheetIfChanged(loginButton_, loggedIn ? kLogoutButtonStyle : QString());
    const QString shown =
        !text.isEmpty() ? text : (loggedIn ? QStringLiteral("已登录") : QStringLiteral("未登录"));
    loginText_->setText(shown);
    int level = 5;
    if (loggedIn && success) {
        level = 3;
    } else if (!loggedIn && !success && shown != QStringLiteral("未登录")) {
        level = 4;
    }
    const QString sheet = QStringLiteral("color: %1; font-weight: 600;")
                              .arg(statusLevelColour(level).name(QColor::HexRgb));
    setStyleSheetIfChanged(loginText_, sheet);
}

// Clearing and refilling the box replaces its edit text, so the typed name is saved first and put
// back last. The current index may then belong to another user than the text shows; the login goes
// by the text.
void RunPage::reloadUserList() {
    const QString kept = userCombo_->currentText();
    userCombo_->clear();
    userCombo_->addItems(listUsers());
    userCombo_->setEditText(kept);
}

void RunPage::showInitialLogin() {
    if (controller_ != nullptr && !controller_->currentUser().isEmpty()) {
        const QString user = controller_->currentUser();
        userCombo_->setEditText(user);
        userCombo_->setEnabled(false);
        startButton_->setEnabled(true);
        setLoginState(true, QStringLiteral("已登录 · %1").arg(user), true);
        return;
    }
    // The last user's name is only filled in; logging in still takes a click.
    if (controller_ != nullptr && !controller_->lastUserName().isEmpty()) {
        userCombo_->setEditText(controller_->lastUserName());
    }
    setLoginState(false, QStringLiteral("未登录"), false);
}

// One button serves both ways: with a user logged in it logs out, otherwise it logs in with the
// typed name. The finger panels are refreshed after either change of user, but not after a failed
// login.
void RunPage::onLoginClicked() {
    if (controller_ == nullptr) return;
    if (!controller_->currentUser().isEmpty()) {
        controller_->logout();
        startButton_->setEnabled(false);
        setLoginState(false, QStringLiteral("未登录"), false);
        refreshFingerPanels();
        return;
    }
    QString error;
    if (controller_->login(userCombo_->currentText().trimmed(), &error)) {
        reloadUserList();
        // The controller's name is shown, not the typed one. It is set after the reload, which
        // puts the typed text back.
        const QString user = controller_->currentUser();
        userCombo_->setEditText(user);
        userCombo_->setEnabled(false);
        startButton_->setEnabled(true);
        setLoginState(true, QStringLiteral("登录成功：%1").arg(user), true);
        refreshFingerPanels();
    } else {
        setLoginState(false, error.isEmpty() ? QStringLiteral("登录失败") : error, false);
    }
}

// Brings the row in line with the controller, which decides who is logged in; the state only tells
// whether a session or a playback is running.
void RunPage::applyLoginState(const AppState& state) {
    const bool loggedIn = controller_ != nullptr && !controller_->currentUser().isEmpty();
    const bool busy = state.sessionActive || state.playbackMode;
    userCombo_->setEnabled(!loggedIn && !busy);
    // While busy nobody can log in, but a user who is logged in can still log out.
    loginButton_->setEnabled(!busy || loggedIn);
    const QString text = loginText_->text();
    if (loggedIn) {
        // A login the page did not make (from the environment at start-up)
        // shows its user in the box as a login through the button does.
        const QString user = controller_->currentUser();
        if (userCombo_->currentText() != user) {
            // The list is read again only when it lacks the name, as for a user created by this
            // login.
            if (userCombo_->findText(user, Qt::MatchExactly) < 0) reloadUserList();
            userCombo_->setEditText(user);
        }
        if (text.startsWith(QStringLiteral("登录成功"))) {
            // The message of a fresh login stays; any other text becomes the standing 已登录 line.
            setLoginState(true, text, true);
        } else {
            setLoginState(true, QStringLiteral("已登录 · %1").arg(user), true);
        }
    } else if (text.isEmpty() || text.startsWith(QStringLiteral("已登录")) ||
               text.startsWith(QStringLiteral("登录成功"))) {
        // The text still speaks of a login that has ended, so it goes back to the plain state.
        setLoginState(false, QStringLiteral("未登录"), false);
    } else {
        // Any other text, such as a login error, is kept, so that a state update does not wipe it
        // before it is read.
        setLoginState(false, text, false);
    }
}

bool RunPage::eventFilter(QObject* watched, QEvent* event) {
    if (userCombo_ != nullptr && watched == userCombo_->view()->viewport()) {
        if (userListEvent(event)) return true;
    }
    return QWidget::eventFilter(watched, event);
}

// The popup list's delete icons: a press and release of the left button
// inside one item's zone asks to delete that user.
bool RunPage::userListEvent(QEvent* event) {
    QAbstractItemView* view = userCombo_->view();
    QWidget* viewport = view->viewport();
    switch (event->type()) {
    case QEvent::MouseButtonPress: {
        auto* mouse = static_cast<QMouseEvent*>(event);
        const QPoint pos = mouse->position().toPoint();
        const QModelIndex index = view->indexAt(pos);
        if (mouse->button() == Qt::LeftButton && index.isValid() &&
            deleteZone(view->visualRect(index)).contains(pos)) {
            // The row is remembered because the release must hit the same row's bin. Returning
            // true keeps the press from the view, so the row is not selected.
            deletePressedRow_ = index.row();
            deletePressed_ = true;
            return true;
        }
        deletePressed_ = false;
        return false;
    }
    case QEvent::MouseButtonRelease: {
        // The press was not on a bin: the view gets the release and picks the user as usual.
        if (!deletePressed_) return false;
        // Disarmed before the checks, so one press can ask at most once, wherever the release
        // lands.
        deletePressed_ = false;
        auto* mouse = static_cast<QMouseEvent*>(event);
        const QPoint pos = mouse->position().toPoint();
        const QModelIndex index = view->indexAt(pos);
        if (mouse->button() == Qt::LeftButton && index.isValid() && index.row() == deletePressedRow_ &&
            deleteZone(view->visualRect(index)).contains(pos)) {
            // The name is copied now and captured by value, since the row may no longer stand for
            // this user when the timer fires.
            const QString name = index.data(Qt::DisplayRole).toString();
            userCombo_->hidePopup();
            // The confirmation opens once the popup has closed.
            QTimer::singleShot(0, this, [this, name] { confirmDeleteUser(name); });
        }
        // Swallowed also when the button is released off the bin: sliding away cancels the
        // deletion and must not choose a user instead.
        return true;
    }
    case QEvent::MouseMove: {
        auto* mouse = static_cast<QMouseEvent*>(event);
        const QPoint pos = mouse->position().toPoint();
        const QModelIndex index = view->indexAt(pos);
        const bool overZone = index.isValid() && deleteZone(view->visualRect(index)).contains(pos);
        viewport->setCursor(overZone ? Qt::PointingHandCursor : Qt::ArrowCursor);
        return false;
    }
    case QEvent::Leave:
        viewport->unsetCursor();
        // Leaving the list drops a press that is still waiting for its release.
        deletePressed_ = false;
        return false;
    default:
        return false;
    }
}

void RunPage::confirmDeleteUser(const QString& name) {
    if (controller_ == nullptr || name.isEmpty()) return;
    const QString title = QStringLiteral("删除用户数据");
    // Nothing can be deleted while anyone is logged in, whichever user was picked.
    if (!controller_->currentUser().isEmpty()) {
        QMessageBox::information(this, title, QStringLiteral("请先退出登录"), QMessageBox::Ok);
        return;
    }
    QMessageBox box(QMessageBox::Warning, QStringLiteral("删除用户数据？"),
                    QStringLiteral("将删除用户「%1」的全部标定数据，无法恢复。").arg(name),
                    QMessageBox::NoButton, this);
    QPushButton* remove = box.addButton(QStringLiteral("删除"), QMessageBox::AcceptRole);
    QPushButton* cancel = box.addButton(QStringLiteral("取消"), QMessageBox::RejectRole);
    // Enter on the freshly opened box cancels; deleting takes a deliberate choice.
    box.setDefaultButton(cancel);
    box.exec();
    // Compared with the delete button itself, so closing the box in another way counts as no.
    if (box.clickedButton() != remove) return;
    QString error;
    if (controller_->deleteUser(name, &error)) {
        // reloadUserList() puts the box's text back, so a deleted user's name would stay in it. It
        // is cleared only when it is that name; another typed name survives.
        const bool wasShown = userCombo_->currentText().trimmed() == name;
        reloadUserList();
        if (wasShown) userCombo_->setEditText(QString());
    } else {
        QMessageBox::warning(this, title, error.isEmpty() ? QStringLiteral("删除失败") : error,
                             QMessageBox::Ok);
    }
}

}  // namespace zeq
