// The desktop's names for its input method and platform, as the start-up
// turns them into what the bundled Qt plugins answer to.

#include "qt_session_choice.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using zeq::chooseQtSession;
using zeq::QtSessionChoice;
using zeq::QtSessionRequest;
using zeq::XDisplayAnswer;

// Stands for a variable that isn't in the environment. The tables keep it apart from "", a
// variable set to nothing, because both occur in practice and the choice has to treat an empty
// QT_IM_MODULE, platform or DISPLAY as it treats a missing one.
constexpr std::nullopt_t kUnset = std::nullopt;

// QT_IM_MODULE set wins; else the first bundled method QT_IM_MODULES
// lists, else the one XMODIFIERS names, else GTK_IM_MODULE's; else Qt's
// default (compose).
TEST(QtSessionChoice, InputMethodComesFromTheFirstVariableThatNamesABundledOne) {
    struct Case {
        const char* name;
        // Declared in order of precedence, strongest first. The rows fill these four by position
        // and they share one type, so swapping two of them would still compile and quietly test
        // the wrong variable.
        std::optional<std::string> imModule, imModules, xModifiers, gtkImModule;
        const char* chosen;  // "" leaves QT_IM_MODULE as it is
    };
    // Read a row left to right until a bundled name turns up: with the list "wayland;uim" and
    // "@im=fcitx", neither list entry is bundled, so XMODIFIERS decides and gives "fcitx". Entries
    // are split at ';' in QT_IM_MODULES and at ':' in GTK_IM_MODULE, case is ignored ("IBus" gives
    // "ibus"), and XMODIFIERS counts through its "@im=" field alone. The exception to a set
    // QT_IM_MODULE winning is "wayland" in either case, which is passed over like an unset one.
    const Case cases[] = {
        {"nothing named", kUnset, kUnset, kUnset, kUnset, ""},
        {"QT_IM_MODULE kept", "ibus", "fcitx", "@im=fcitx", "fcitx", ""},
        {"QT_IM_MODULE kept even when not bundled", "uim", kUnset, "@im=fcitx", kUnset, ""},
        {"QT_IM_MODULE empty counts as unset", "", kUnset, "@im=ibus", kUnset, "ibus"},
        {"KDE Wayland: fcitx list", kUnset, "wayland;fcitx;ibus", kUnset, kUnset, "fcitx"},
        {"ibus list", kUnset, "wayland;ibus;fcitx", kUnset, kUnset, "ibus"},
        {"fcitx5 answers as fcitx", kUnset, "fcitx5", kUnset, kUnset, "fcitx"},
        {"unknown entries skipped", kUnset, "wayland;uim;IBus", kUnset, kUnset, "ibus"},
        {"list over XMODIFIERS", kUnset, "ibus", "@im=fcitx", "fcitx", "ibus"},
        {"list without a bundled one: XMODIFIERS", kUnset, "wayland;uim", "@im=fcitx", kUnset,
         "fcitx"},
        {"XMODIFIERS fcitx", kUnset, kUnset, "@im=fcitx", "fcitx", "fcitx"},
        {"XMODIFIERS fcitx5", kUnset, kUnset, "@im=fcitx5", kUnset, "fcitx"},
        {"XMODIFIERS ibus", kUnset, kUnset, "@im=ibus", "ibus", "ibus"},
        {"XMODIFIERS over GTK_IM_MODULE", kUnset, kUnset, "@im=ibus", "fcitx", "ibus"},
        {"XMODIFIERS with another field", kUnset, kUnset, "@foo=bar@im=fcitx", kUnset, "fcitx"},
        {"XMODIFIERS unknown: GTK_IM_MODULE", kUnset, kUnset, "@im=kinput2", "ibus", "ibus"},
        {"XMODIFIERS without @im", kUnset, kUnset, "im=ibus", kUnset, ""},
        {"GTK_IM_MODULE alone", kUnset, kUnset, kUnset, "fcitx", "fcitx"},
        {"GTK_IM_MODULE list", kUnset, kUnset, kUnset, "xim:ibus", "ibus"},
        {"only names not bundled", kUnset, "wayland", "@im=none", "xim", ""},
        {"QT_IM_MODULE wayland means nothing on xcb", "wayland", "wayland;fcitx", kUnset, kUnset,
         "fcitx"},
        {"QT_IM_MODULE Wayland: XMODIFIERS", "Wayland", kUnset, "@im=ibus", kUnset, "ibus"},
        {"QT_IM_MODULE wayland: GTK_IM_MODULE", "wayland", kUnset, kUnset, "fcitx", "fcitx"},
        {"QT_IM_MODULE wayland, nothing else named", "wayland", kUnset, kUnset, kUnset, ""},
    };
    for (const Case& c : cases) {
        // The rows share the same EXPECT lines, so the row's name in the trace is what tells which
        // one failed; EXPECT rather than ASSERT lets the remaining rows run after a failure.
        SCOPED_TRACE(c.name);
        QtSessionRequest request;
        request.imModule = c.imModule;
        request.imModules = c.imModules;
        request.xModifiers = c.xModifiers;
        request.gtkImModule = c.gtkImModule;
        // The platform stays unset here, which means Qt's default and so needs an X display.
        // Without this line canStart would be false and a message set, whatever the input method.
        request.display = ":0";
        const QtSessionChoice choice = chooseQtSession(request);
        // An empty result covers two cases: QT_IM_MODULE already holds a name that is kept ("uim"
        // stays, though not bundled), or no variable names a bundled method.
        EXPECT_EQ(choice.imModule, c.chosen);
        EXPECT_TRUE(choice.canStart);
        // Choosing an input method must leave the platform half of the answer untouched and print
        // nothing.
        EXPECT_EQ(choice.platform, "");
        EXPECT_EQ(choice.message, "");
    }
}

// A platform request this program's plugins can serve is left alone; any
// other starts through xcb where there is an X display, and stops with one
// line where there is none.
TEST(QtSessionChoice, PlatformNotShippedStartsThroughXcbOrStopsWithoutADisplay) {
    struct Case {
        const char* name;
        std::optional<std::string> platform;
        // Changes just the start of the message, "-platform wayland" against
        // "QT_QPA_PLATFORM=wayland", so that the line names the setting the user really made.
        bool fromArgument;
        std::optional<std::string> display;
        // Together with canStart and message this gives three outcomes in this table: left alone
        // ("", true, no message), moved to xcb ("xcb", true, a message) and stopped ("", false, a
        // message). A message alone therefore doesn't mean that the program can't start.
        const char* chosen;  // "" leaves the request as it is
        bool canStart;
        const char* message;
    };
    // One shipped entry is enough to leave a list alone: "wayland;xcb" stays as it is, while
    // "wayland;eglfs" has none and becomes "xcb". What follows the colon in "offscreen:foo=1" is
    // options and doesn't count as part of the name, and "XCB" matches despite its case.
    const Case cases[] = {
        {"unset", kUnset, false, ":0", "", true, ""},
        {"empty", "", false, ":0", "", true, ""},
        {"xcb", "xcb", false, ":0", "", true, ""},
        {"offscreen without a display (the tests)", "offscreen", false, kUnset, "", true, ""},
        {"offscreen with options", "offscreen:foo=1", false, kUnset, "", true, ""},
        {"a list Qt falls through to xcb", "wayland;xcb", false, ":0", "", true, ""},
        {"upper case", "XCB", false, ":0", "", true, ""},
        {"wayland with a display", "wayland", false, ":0", "xcb", true,
         "QT_QPA_PLATFORM=wayland: this program runs on X11 only, so it starts through xcb on "
         "display :0"},
        {"wayland-egl with a display", "wayland-egl", false, ":1", "xcb", true,
         "QT_QPA_PLATFORM=wayland-egl: this program runs on X11 only, so it starts through xcb on "
         "display :1"},
        {"a list of platforms not shipped", "wayland;eglfs", false, ":0", "xcb", true,
         "QT_QPA_PLATFORM=wayland;eglfs: this program runs on X11 only, so it starts through xcb "
         "on display :0"},
        {"minimal is not shipped", "minimal", false, ":0", "xcb", true,
         "QT_QPA_PLATFORM=minimal: this program runs on X11 only, so it starts through xcb on "
         "display :0"},
        {"wayland without a display", "wayland", false, kUnset, "", false,
         "QT_QPA_PLATFORM=wayland: this program runs on X11 only, and DISPLAY names no X display "
         "to start on"},
        {"wayland, DISPLAY empty", "wayland", false, "", "", false,
         "QT_QPA_PLATFORM=wayland: this program runs on X11 only, and DISPLAY names no X display "
         "to start on"},
        {"-platform wayland", "wayland", true, ":0", "xcb", true,
         "-platform wayland: this program runs on X11 only, so it starts through xcb on display "
         ":0"},
        {"-platform xcb", "xcb", true, ":0", "", true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QtSessionRequest request;
        request.platform = c.platform;
        request.platformFromArgument = c.fromArgument;
        request.display = c.display;
        const QtSessionChoice choice = chooseQtSession(request);
        EXPECT_EQ(choice.platform, c.chosen);
        EXPECT_EQ(choice.canStart, c.canStart);
        EXPECT_EQ(choice.message, c.message);
        // No input method variable is set in this table, so moving or stopping the platform must
        // not bring one in.
        EXPECT_EQ(choice.imModule, "");
    }
}

// Qt's default platform and an explicit xcb need an X display that
// answers, else Qt aborts: one line instead, as for a platform not shipped.
// Qt goes on past a list's entries that fail. A blank platform is no name:
// Qt's default in its place.
TEST(QtSessionChoice, XcbWithoutAnXDisplayStopsWithOneLineAndABlankPlatformIsUnset) {
    struct Case {
        const char* name;
        std::optional<std::string> platform;
        bool fromArgument;
        std::optional<std::string> display;
        // Whether a connection to the display succeeds. Rows without a display set it to true, so
        // that their stop can come from the missing name alone and not from a failed connection.
        bool answers;
        const char* chosen;  // "" leaves the request as it is
        bool canStart;
        const char* message;
    };
    // Has no setting in front, unlike the messages of the other stopped rows: an unset, empty or
    // blank platform gives no request worth quoting.
    const char* const noDisplay =
        "this program runs on X11 only, and DISPLAY names no X display to start on";
    // Order in a list matters once xcb can't work: "xcb;offscreen" still starts, because Qt moves
    // on to offscreen, while "wayland;xcb" has nothing left and stops. A blank platform yields
    // "xcb" where an unset one yields "", since the blank text has to be replaced rather than left
    // for Qt to read as a name.
    const Case cases[] = {
        {"unset, no display", kUnset, false, kUnset, true, "", false, noDisplay},
        {"unset, DISPLAY empty", kUnset, false, "", true, "", false, noDisplay},
        {"empty, no display", "", false, kUnset, true, "", false, noDisplay},
        {"unset, the display does not answer", kUnset, false, ":5", false, "", false,
         "this program runs on X11 only, and the X display :5 does not answer"},
        {"unset, the display answers", kUnset, false, ":5", true, "", true, ""},
        {"xcb, no display", "xcb", false, kUnset, true, "", false,
         "QT_QPA_PLATFORM=xcb: this program runs on X11 only, and DISPLAY names no X display to "
         "start on"},
        {"-platform xcb, no display", "xcb", true, kUnset, true, "", false,
         "-platform xcb: this program runs on X11 only, and DISPLAY names no X display to start "
         "on"},
        {"wayland;xcb, no display", "wayland;xcb", false, kUnset, true, "", false,
         "QT_QPA_PLATFORM=wayland;xcb: this program runs on X11 only, and DISPLAY names no X "
         "display to start "
         "on"},
        {"xcb;offscreen, no display: Qt goes on to offscreen", "xcb;offscreen", false, kUnset, true,
         "", true, ""},
        {"offscreen, the display does not answer", "offscreen", false, ":0", false, "", true, ""},
        {"wayland, the display does not answer", "wayland", false, ":0", false, "", false,
         "QT_QPA_PLATFORM=wayland: this program runs on X11 only, and the X display :0 does not "
         "answer"},
        {"blank", " ", false, ":0", true, "xcb", true, ""},
        {"blank of tabs and spaces", "\t \t", false, ":0", true, "xcb", true, ""},
        {"-platform blank", " ", true, ":0", true, "xcb", true, ""},
        {"blank, no display", " ", false, kUnset, true, "", false, noDisplay},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QtSessionRequest request;
        request.platform = c.platform;
        request.platformFromArgument = c.fromArgument;
        request.display = c.display;
        // The flag is copied into the callable, which then doesn't depend on the row. The empty
        // second part means that the server gave no reason, so a false answer reads as silence and
        // not as a refusal.
        request.displayAnswers = [answers = c.answers] { return XDisplayAnswer{answers, {}}; };
        const QtSessionChoice choice = chooseQtSession(request);
        EXPECT_EQ(choice.platform, c.chosen);
        EXPECT_EQ(choice.canStart, c.canStart);
        EXPECT_EQ(choice.message, c.message);
    }
}

// A server that answers but refuses this user is told from one that does
// not answer: the line gives its reason, made one line of printable text,
// since it comes from the server. A refusal without a reason says no more
// than silence would.
TEST(QtSessionChoice, AServerThatRefusesThisUserIsNamedWithItsReason) {
    const struct {
        const char* name;
        std::optional<std::string> platform;
        // The server's text as it arrives. In the row with control characters the leading space
        // and tab and the trailing CR, LF and DEL are dropped, and the escape character inside
        // becomes a space, which leaves "no [2Jway"; the printable "[2J" stays. A lone "\n" trims
        // to nothing, so that row gets the message for a display that doesn't answer.
        const char* refusal;
        const char* message;
    } cases[] = {
        {"Qt's default", kUnset,
         "Authorization required, but no authorization protocol specified\n",
         "this program runs on X11 only, and the X display :7 refuses this user: Authorization "
         "required, but no authorization protocol specified"},
        {"a platform not shipped", "wayland", "Invalid MIT-MAGIC-COOKIE-1 key",
         "QT_QPA_PLATFORM=wayland: this program runs on X11 only, and the X display :7 refuses "
         "this user: Invalid MIT-MAGIC-COOKIE-1 key"},
        {"control characters and the ends", "xcb", " \tno\x1b[2Jway\r\n\x7f",
         "QT_QPA_PLATFORM=xcb: this program runs on X11 only, and the X display :7 refuses this "
         "user: no [2Jway"},
        {"no reason", kUnset, "\n",
         "this program runs on X11 only, and the X display :7 does not answer"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QtSessionRequest request;
        request.platform = c.platform;
        request.display = ":7";
        // Answers false with a reason, which is how a refusal is told from silence. The text is
        // held as the callable's own std::string.
        request.displayAnswers = [refusal = std::string(c.refusal)] {
            return XDisplayAnswer{false, refusal};
        };
        const QtSessionChoice choice = chooseQtSession(request);
        EXPECT_FALSE(choice.canStart);
        EXPECT_EQ(choice.message, c.message);
    }
}

// The X connection is tried only where the choice rests on it, and once.
TEST(QtSessionChoice, TheDisplayIsAskedOnlyWhereTheChoiceRestsOnIt) {
    const struct {
        const char* name;
        std::optional<std::string> platform;
        std::optional<std::string> display;
        // The exact number of connection attempts. "wayland" needs one although it isn't shipped,
        // because moving to xcb depends on the display; "xcb;xcb" needs one as well, its two
        // entries sharing the answer. With no display named there is nothing to connect to.
        int asked;
    } cases[] = {
        {"offscreen", "offscreen", ":0", 0},
        {"a list Qt ends at offscreen", "wayland;offscreen", ":0", 0},
        {"no display named", kUnset, kUnset, 0},
        {"unset", kUnset, ":0", 1},
        {"xcb then offscreen", "xcb;offscreen", ":0", 1},
        {"not shipped", "wayland", ":0", 1},
        {"xcb twice", "xcb;xcb", ":0", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts again at zero for each row and is declared ahead of the request, whose callable
        // counts through a reference to it.
        int asked = 0;
        QtSessionRequest request;
        request.platform = c.platform;
        request.display = c.display;
        request.displayAnswers = [&asked] {
            ++asked;
            // A failing answer is the stricter case: it gives the choice a reason to go on to the
            // next entry of "xcb;xcb", where a second attempt would show up in the count.
            return XDisplayAnswer{false, {}};
        };
        // The choice itself is dropped, since the tables above check the results; here the call
        // matters for its effect on the counter.
        chooseQtSession(request);
        EXPECT_EQ(asked, c.asked);
    }
}

}  // namespace
