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

constexpr std::nullopt_t kUnset = std::nullopt;

// QT_IM_MODULE set wins; else the first bundled method QT_IM_MODULES
// lists, else the one XMODIFIERS names, else GTK_IM_MODULE's; else Qt's
// default (compose).
TEST(QtSessionChoice, InputMethodComesFromTheFirstVariableThatNamesABundledOne) {
    struct Case {
        const char* name;
        std::optional<std::string> imModule, imModules, xModifiers, gtkImModule;
        const char* chosen;  // "" leaves QT_IM_MODULE as it is
    };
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
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QtSessionRequest request;
        request.imModule = c.imModule;
        request.imModules = c.imModules;
        request.xModifiers = c.xModifiers;
        request.gtkImModule = c.gtkImModule;
        request.display = ":0";
        const QtSessionChoice choice = chooseQtSession(request);
        EXPECT_EQ(choice.imModule, c.chosen);
        EXPECT_TRUE(choice.canStart);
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
        bool fromArgument;
        std::optional<std::string> display;
        const char* chosen;  // "" leaves the request as it is
        bool canStart;
        const char* message;
    };
    const Case cases[] = {
        {"unset", kUnset, false, ":0", "", true, ""},
        {"unset, no display: Qt's own failure", kUnset, false, kUnset, "", true, ""},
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
        EXPECT_EQ(choice.imModule, "");
    }
}

}  // namespace
