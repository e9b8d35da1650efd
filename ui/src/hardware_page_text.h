#pragma once

// What the about dialog's hardware page writes for the values a glove
// reports about its main board and nodes, and the explanation of a fault
// code's bits. Pure functions of the values.

#include <QObject>
#include <QString>

#include <cstdint>
#include <functional>

class QEvent;

namespace zeq::hwtext {

// What a fault-code label shows.
enum FaultState : int { FaultNotRead = 0, FaultNotConnected = 1, FaultValid = 2 };

// A version or a node's base-board number: decimal; 0 reads "未获取", or
// "未连接" for a node that is not present.
QString versionText(std::uint32_t value, bool present);
// The main board's base-board text: at most the four characters before the
// first zero byte, read as Latin-1, control characters made visible as
// U+FFFD so they cannot break the line; trimmed; "未获取" when empty.
QString mainBaseBoardText(const char (&text)[5]);
QString handText(std::uint8_t hand);
QString serialText(const std::uint32_t (&words)[3], bool present);
QString faultCodeText(std::uint32_t code);

// The colour of a fault word and of the explanation dialog's header.
QString faultColour(int state, std::uint32_t code);
// The word a fault label shows.
QString faultWord(int state, std::uint32_t code);
// The label's rich text: the word, escaped, and the info sign.
QString faultLabelHtml(int state, std::uint32_t code);
// The explanation dialog's body.
QString faultExplanation(int state, std::uint32_t code, bool mainBoard);

}  // namespace zeq::hwtext

namespace zeq {

// Runs its action once on the event loop's next turn after a left click on
// the object it filters, so a dialog the action opens runs outside the
// mouse-event handling. Swallows the left button's press and release.
class ClickToActivateFilter : public QObject {
public:
    ClickToActivateFilter(std::function<void()> action, QObject* parent);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    std::function<void()> action_;
};

}  // namespace zeq
