#include "qt_session_choice.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

namespace zeq {

namespace {

// The platform plugins the package carries (scripts/package.sh). The
// program draws through X11 only; offscreen is what tests and tools use.
constexpr std::string_view kShippedPlatforms[] = {"xcb", "offscreen"};

std::string lowerTrimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    text = text.substr(first, text.find_last_not_of(" \t") - first + 1);
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
    });
    return lower;
}

std::vector<std::string_view> splitOn(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    for (;;) {
        const auto at = text.find(separator);
        parts.push_back(text.substr(0, at));
        if (at == std::string_view::npos) return parts;
        text.remove_prefix(at + 1);
    }
}

// The key the bundled input-context plugin answers to for a method's name
// as desktops spell it: fcitx5's Qt 6 plugin answers "fcitx" (and
// "fcitx5"), Qt's own ibus plugin "ibus". Empty for any other name: only
// methods whose plugin the package carries are chosen.
std::string bundledInputContext(std::string_view name) {
    const std::string lower = lowerTrimmed(name);
    if (lower == "fcitx" || lower == "fcitx5") return "fcitx";
    if (lower == "ibus") return "ibus";
    return {};
}

// The first entry of a list that names a bundled input method.
std::string firstBundledInputContext(std::string_view list, char separator) {
    for (std::string_view entry : splitOn(list, separator)) {
        std::string key = bundledInputContext(entry);
        if (!key.empty()) return key;
    }
    return {};
}

// X's modifiers are "@category=value" fields; the input method is "im".
std::string xModifiersInputContext(std::string_view modifiers) {
    std::vector<std::string_view> fields = splitOn(modifiers, '@');
    fields.erase(fields.begin());  // what comes before the first '@'
    for (std::string_view field : fields) {
        const auto equals = field.find('=');
        if (equals != std::string_view::npos && lowerTrimmed(field.substr(0, equals)) == "im") {
            return bundledInputContext(field.substr(equals + 1));
        }
    }
    return {};
}

// Without QT_IM_MODULE this Qt falls back to compose, which types no
// Chinese. A desktop that names its method elsewhere (fcitx5 advises
// leaving QT_IM_MODULE unset on a Wayland session, where this program runs
// on Xwayland) gets that method.
// QT_IM_MODULE=wayland (set by some Wayland desktops for their native
// programs) means nothing on xcb and does not hide the other names.
std::string chooseInputContext(const QtSessionRequest& request) {
    if (request.imModule) {
        const std::string asked = lowerTrimmed(*request.imModule);
        if (!asked.empty() && asked != "wayland") return {};
    }
    if (request.imModules) {
        std::string key = firstBundledInputContext(*request.imModules, ';');
        if (!key.empty()) return key;
    }
    if (request.xModifiers) {
        std::string key = xModifiersInputContext(*request.xModifiers);
        if (!key.empty()) return key;
    }
    if (request.gtkImModule) return firstBundledInputContext(*request.gtkImModule, ':');
    return {};
}

enum class PlatformOutcome { Starts, NoXDisplay, NoneShipped };

// Qt tries the entries of a ';' list in order, each "<name>[:<options>]",
// and goes on past any it has no plugin for or whose plugin cannot start:
// offscreen always starts, xcb only on an X display that answers.
PlatformOutcome platformOutcome(std::string_view platforms, const std::function<bool()>& xDisplay) {
    bool namesXcb = false;
    for (std::string_view entry : splitOn(platforms, ';')) {
        const std::string name = lowerTrimmed(entry.substr(0, entry.find(':')));
        if (std::find(std::begin(kShippedPlatforms), std::end(kShippedPlatforms), name) ==
            std::end(kShippedPlatforms)) {
            continue;
        }
        if (name != "xcb" || xDisplay()) return PlatformOutcome::Starts;
        namesXcb = true;
    }
    return namesXcb ? PlatformOutcome::NoXDisplay : PlatformOutcome::NoneShipped;
}

// The server's text, on the user's terminal: one line of printable
// characters, whatever the server sent.
std::string oneLine(std::string_view text) {
    std::string line;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        line += byte < 0x20 || byte == 0x7f ? ' ' : c;
    }
    const auto first = line.find_first_not_of(' ');
    if (first == std::string::npos) return {};
    return line.substr(first, line.find_last_not_of(' ') - first + 1);
}

std::string noXDisplayReason(const QtSessionRequest& request, const XDisplayAnswer& answer) {
    if (!request.display || request.display->empty())
        return "DISPLAY names no X display to start on";
    const std::string refusal = oneLine(answer.refusal);
    if (!refusal.empty())
        return "the X display " + *request.display + " refuses this user: " + refusal;
    return "the X display " + *request.display + " does not answer";
}

}  // namespace

QtSessionChoice chooseQtSession(const QtSessionRequest& request) {
    QtSessionChoice choice;
    choice.imModule = chooseInputContext(request);
    std::optional<XDisplayAnswer> answer;
    const std::function<bool()> xDisplay = [&] {
        if (!request.display || request.display->empty()) return false;
        if (!answer) answer = request.displayAnswers ? request.displayAnswers() : XDisplayAnswer{};
        return answer->opens;
    };
    // Blank: Qt would look for a plugin of that name; it gets Qt's default,
    // xcb, instead. Empty: Qt's default already.
    const bool blank =
        request.platform && !request.platform->empty() && lowerTrimmed(*request.platform).empty();
    const bool asked = request.platform && !request.platform->empty() && !blank;
    const std::string said =
        asked ? (request.platformFromArgument ? "-platform " : "QT_QPA_PLATFORM=") +
                    *request.platform + ": "
              : "";
    const PlatformOutcome outcome = platformOutcome(asked ? *request.platform : "xcb", xDisplay);
    if (outcome == PlatformOutcome::Starts) {
        if (blank) choice.platform = "xcb";
    } else if (outcome == PlatformOutcome::NoneShipped && xDisplay()) {
        choice.platform = "xcb";
        choice.message = said +
                         "this program runs on X11 only, so it starts through xcb on display " +
                         *request.display;
    } else {
        choice.canStart = false;
        choice.message = said + "this program runs on X11 only, and " +
                         noXDisplayReason(request, answer.value_or(XDisplayAnswer{false, {}}));
    }
    return choice;
}

}  // namespace zeq
