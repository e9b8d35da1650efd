// What the desktop's own variables ask of Qt's platform and input method,
// translated into what this program's Qt can do before its application
// object is made. Pure: the variables come in, the choice comes out.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace zeq {

// What an X connection to a display met.
struct XDisplayAnswer {
    bool opens = true;
    // The reason the server gave where it answered but refused this user
    // (no or the wrong authorization), as it came; empty where nothing
    // answered at all.
    std::string refusal;
};

// The variables as the process found them; nullopt where one is unset.
struct QtSessionRequest {
    std::optional<std::string> imModule;     // QT_IM_MODULE
    std::optional<std::string> imModules;    // QT_IM_MODULES, a ';' list newer Qt reads
    std::optional<std::string> xModifiers;   // XMODIFIERS, "@im=<name>"
    std::optional<std::string> gtkImModule;  // GTK_IM_MODULE, a ':' list
    std::optional<std::string> platform;     // QT_QPA_PLATFORM, or the -platform argument
    bool platformFromArgument = false;       // platform is the -platform argument
    std::optional<std::string> display;      // Qt's -display argument, else DISPLAY
    // What an X connection to `display` meets (when it names one); asked
    // at most once, and only where the choice rests on it: a connection
    // that hangs must not hold up a platform that needs none. Unset: it
    // opens.
    std::function<XDisplayAnswer()> displayAnswers;
};

struct QtSessionChoice {
    // The value QT_IM_MODULE gets; empty leaves it as it is.
    std::string imModule;
    // The platform to start through instead of the one asked for; empty
    // leaves the request as it is.
    std::string platform;
    // One line for the user (without its newline), or empty.
    std::string message;
    // False: no platform this program can run on is at hand (one it lacks,
    // or xcb without an X display); start-up ends with a non-zero status
    // before Qt would abort.
    bool canStart = true;
};

QtSessionChoice chooseQtSession(const QtSessionRequest& request);

}  // namespace zeq
