// Simulated gloves on pseudo-terminals, for trying the application (or any
// program that opens a serial port) without hardware. Each glove prints one
// line with its hand and device path, then answers the glove's commands and
// streams at 120 Hz until SIGINT or SIGTERM. A hand wears each glove; with
// --gestures stdin the hands perform the gestures named on standard input.
#include <calibsim/hand_loop.h>

#include <glovesim/pty_glove.h>
#include <glovesim/simulated_hand.h>

#include <signal.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace {

// Goes to standard output for --help, and to standard error after the reason when an argument is
// refused. The switch and fault names here are separate copies of those parseArgs and faultNamed
// compare against, so a new one has to be added in both places.
constexpr const char* kUsage =
    "usage: zelora_glovesim [--seed N] --hand left|right [glove switches] [--hand ...]\n"
    "  --hand left|right    one more glove (repeatable); switches after it apply to it\n"
    "  --motion hand|none   hand: a hand at the side's seed calibration opens, closes,\n"
    "                       waves, touches each fingertip with the thumb and turns\n"
    "                       the wrist, over and over (default); none: placeholder\n"
    "                       frames no decoder takes as hand data\n"
    "  --fault NAME[:N]     the next N replies (default 1, 'all' for every one) suffer\n"
    "                       NAME: silence, bad-crc, garbage, stream-before, split,\n"
    "                       oversized, hang-up\n"
    "  --seed N             picks the invented calibrations and serial numbers (default 1)\n"
    "  --gestures stdin     each line of standard input, [left|right] GESTURE, makes the\n"
    "                       hands (or that hand) perform a guided calibration gesture\n"
    "                       (open_static, fist_static, repeated_fist, thumb_motion,\n"
    "                       pinch_thumb_index, ..._middle, ..._ring, ..._pinky, or the\n"
    "                       guide's step title) until the next line; 'loop' resumes\n"
    "                       the loop\n"
    "  --report-streams     a line on standard error each time a glove's stream goes\n"
    "                       on (\"zelora_glovesim: left glove streams\"), for timing a\n"
    "                       program's start to its first frame\n";

// One --fault as parsed; times is at least 1, and INT_MAX stands for 'all'.
struct FaultSwitch {
    glovesim::Fault fault;
    int times;
};

// One --hand with the switches that followed it. Its position in Options::gloves matters: it sets
// the glove's seed and the order of the port lines.
struct GloveChoice {
    std::uint8_t hand = 0;  // 0 left, 1 right
    bool motion = true;
    std::vector<FaultSwitch> faults;
};

struct Options {
    std::uint32_t seed = 1;
    bool gesturesFromStdin = false;
    bool reportStreams = false;
    std::vector<GloveChoice> gloves;
};

// The match is exact and case-sensitive; nullopt means the name is not in the table.
std::optional<glovesim::Fault> faultNamed(std::string_view name) {
    struct Named {
        const char* name;
        glovesim::Fault fault;
    };
    static constexpr Named kFaults[] = {
        {"silence", glovesim::Fault::Silence},
        {"bad-crc", glovesim::Fault::BadCrcThenGood},
        {"garbage", glovesim::Fault::GarbageBefore},
        {"stream-before", glovesim::Fault::StreamFramesBefore},
        {"split", glovesim::Fault::SplitReply},
        {"oversized", glovesim::Fault::OversizedChunk},
        {"hang-up", glovesim::Fault::HangUp},
    };
    for (const Named& n : kFaults) {
        if (name == n.name) return n.fault;
    }
    return std::nullopt;
}

// Accepts a whole decimal number from 1 to max. "12" gives 12, while "12x" leaves end on the x and
// is refused, as are "0", "-3" and an empty string.
std::optional<long> parseCount(const std::string& text, long max) {
    char* end = nullptr;
    const long v = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || v < 1 || v > max) return std::nullopt;
    return v;
}

// Splits NAME[:N] at the first colon: "split" gives one reply, "split:3" three and "split:all"
// INT_MAX. "split:" leaves an empty count, which parseCount refuses, so the whole switch is
// refused.
std::optional<FaultSwitch> parseFault(const std::string& text) {
    const std::size_t colon = text.find(':');
    // Without a colon, find returns npos and substr(0, npos) takes the whole text as the name.
    const auto fault = faultNamed(std::string_view(text).substr(0, colon));
    if (!fault) return std::nullopt;
    if (colon == std::string::npos) return FaultSwitch{*fault, 1};
    const std::string count = text.substr(colon + 1);
    if (count == "all") return FaultSwitch{*fault, INT_MAX};
    const auto n = parseCount(count, INT_MAX);
    if (!n) return std::nullopt;
    return FaultSwitch{*fault, static_cast<int>(*n)};
}

// nullopt after printing what is wrong.
std::optional<Options> parseArgs(int argc, char** argv) {
    Options o;
    // Returns the bare nullopt, which converts to parseArgs' optional result, so each caller can
    // report and leave in one statement.
    auto fail = [](const std::string& why) {
        std::fprintf(stderr, "zelora_glovesim: %s\n%s", why.c_str(), kUsage);
        return std::nullopt;
    };
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            std::exit(0);
        }
        // Switches without a value must be handled above the check for a following argument; below
        // it, every switch consumes the next argument.
        if (arg == "--report-streams") {
            o.reportStreams = true;
            continue;
        }
        if (i + 1 >= argc) return fail(arg + " needs a value");
        const std::string value = argv[++i];
        if (arg == "--hand") {
            if (value != "left" && value != "right") return fail("--hand takes left or right");
            // Opens a new glove with motion on and no faults; later --motion and --fault switches
            // change it through gloves.back() until the next --hand.
            o.gloves.push_back({static_cast<std::uint8_t>(value == "right" ? 1 : 0), true, {}});
        } else if (arg == "--seed") {
            // The limit 1L << 20 is 1048576, the number in the message. It also keeps the seed far
            // from wrapping when main adds the glove's index to it.
            const auto n = parseCount(value, 1L << 20);
            if (!n) return fail("--seed takes a number from 1 to 1048576");
            o.seed = static_cast<std::uint32_t>(*n);
        } else if (arg == "--gestures") {
            if (value != "stdin") return fail("--gestures takes stdin");
            o.gesturesFromStdin = true;
        } else if (arg == "--motion" || arg == "--fault") {
            if (o.gloves.empty()) return fail(arg + " applies to the glove of a --hand before it");
            GloveChoice& g = o.gloves.back();
            if (arg == "--motion") {
                if (value != "hand" && value != "none") return fail("--motion takes hand or none");
                g.motion = value == "hand";
            } else {
                const auto f = parseFault(value);
                if (!f) return fail("unknown fault '" + value + "'");
                // Repeated --fault switches add up, and main injects them in the order given.
                g.faults.push_back(*f);
            }
        } else {
            return fail("unknown switch " + arg);
        }
    }
    if (o.gloves.empty()) return fail("no glove: give --hand left or --hand right");
    return o;
}

// The guide's step titles, for a person who types what the guide shows.
const char* gestureKeyOfTitle(const std::string& title) {
    struct Titled {
        const char* title;
        const char* key;
    };
    static constexpr Titled kTitles[] = {
        {"平放静止", "open_static"},
        {"握拳静止", "fist_static"},
        {"重复握拳", "repeated_fist"},
        {"拇指伸展", "thumb_motion"},
        {"食指对指", "pinch_thumb_index"},
        {"中指对指", "pinch_thumb_middle"},
        {"无名指对指", "pinch_thumb_ring"},
        {"小拇指对指", "pinch_thumb_pinky"},
    };
    for (const Titled& t : kTitles) {
        if (title == t.title) return t.key;
    }
    // Not a title: the caller then keeps the word as it was typed.
    return nullptr;
}

// A hand that can be told what to do. The player is shared with the glove's stream source, and the
// detached reader's own copy of the list keeps it alive for that thread.
struct Performer {
    std::uint8_t hand;
    std::shared_ptr<calibsim::HandLoopPlayer> player;
};

// One request per line: an optional hand word, then the gesture. Replies go
// to standard error: standard output carries only the port lines, and a
// caller that stops reading it must not stall the gloves.
void followStdin(const std::vector<Performer>& performers) {
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream words(line);
        std::string first, key;
        // A blank line is skipped without a reply.
        if (!(words >> first)) continue;
        // -1 addresses both sides. "right fist_static" gives hand 1 and key fist_static;
        // "fist_static" alone leaves -1 and goes to each performer.
        int hand = -1;
        if (first == "left" || first == "right") {
            hand = first == "right" ? 1 : 0;
            words >> key;
        } else {
            key = first;
        }
        // A title is replaced by its key; other words, 'loop' among them, go to perform unchanged.
        // The titles contain no spaces, so reading one word takes in a whole title.
        if (const char* k = gestureKeyOfTitle(key)) key = k;
        int performed = 0;
        bool known = true;
        for (const Performer& p : performers) {
            if (hand >= 0 && p.hand != hand) continue;
            // The player decides whether a name is known. If no performer matches the hand, no
            // player is asked, and the reply is about the missing glove instead of the name.
            if (!p.player->perform(key)) {
                known = false;
                break;
            }
            ++performed;
        }
        // The empty key covers a line with just a hand word, such as "left".
        if (!known || key.empty()) {
            std::fprintf(stderr, "zelora_glovesim: unknown gesture '%s'\n", key.c_str());
        } else if (performed == 0) {
            // Gloves with --motion none have no performer, so this reply also comes when such a
            // glove is present.
            std::fprintf(stderr, "zelora_glovesim: no %s with a moving hand\n",
                         hand < 0 ? "glove" : (first + " glove").c_str());
        } else {
            std::fprintf(stderr, "zelora_glovesim: %s glove: %s\n", hand < 0 ? "every" : first.c_str(), key.c_str());
        }
    }
}

// The first frame goes out within one frame period (8.3 ms) of the stream
// going on; a millisecond's polling adds little to that.
void reportStreams(const std::vector<std::pair<std::uint8_t, const glovesim::PtyGlove*>>& gloves,
                   const std::atomic<bool>& done) {
    // Starts as all false, so a glove already streaming at the first look is reported too.
    std::vector<bool> was(gloves.size(), false);
    while (!done.load()) {
        for (std::size_t i = 0; i < gloves.size(); ++i) {
            const bool now = gloves[i].second->streaming();
            // Reports the change from off to on, not the state: a stream that stays on gives one
            // line, and one seen off and then on again gives another.
            if (now && !was[i]) {
                std::fprintf(stderr, "zelora_glovesim: %s glove streams\n", gloves[i].first == 1 ? "right" : "left");
            }
            was[i] = now;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

}  // namespace

int main(int argc, char** argv) {
    const auto options = parseArgs(argc, argv);
    // Exit status 2 means bad arguments; 1, further down, means a glove could not start.
    if (!options) return 2;

    // The glove threads inherit this mask, so the signals wait for sigwait
    // below instead of killing the process mid-write.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    // Held by pointer so that a glove's address stays the same while the vector grows; the
    // reporter keeps raw pointers to them.
    std::vector<std::unique_ptr<glovesim::PtyGlove>> gloves;
    std::vector<Performer> performers;
    for (std::size_t i = 0; i < options->gloves.size(); ++i) {
        const GloveChoice& choice = options->gloves[i];
        // Gloves get consecutive seeds: --seed 5 with two --hand switches gives 5 and 6.
        // Reordering the switches therefore changes which hand gets which invented calibration.
        const std::uint32_t seed = options->seed + static_cast<std::uint32_t>(i);
        const glovesim::HandParams params = glovesim::inventHandParams(seed);
        auto glove = std::make_unique<glovesim::PtyGlove>(glovesim::simulatedGloveParams(params, choice.hand, seed));
        if (choice.motion) {
            // The player gets the same params as the glove it drives, so the simulated hand and
            // the glove agree on the invented calibration.
            auto player = std::make_shared<calibsim::HandLoopPlayer>(
                calibsim::seedHandTruth(choice.hand == 1 ? "right" : "left"), params);
            glove->setStreamSource(calibsim::HandLoopPlayer::streamSource(player));
            performers.push_back({choice.hand, player});
        }
        // Stream source and faults are set before start(), so they are in place when the glove
        // begins to answer.
        for (const FaultSwitch& f : choice.faults) glove->injectFault(0, f.fault, f.times);
        if (!glove->start()) {
            std::fprintf(stderr, "zelora_glovesim: no pseudo-terminal available: %s\n", std::strerror(errno));
            return 1;
        }
        std::printf("%s %s\n", choice.hand == 1 ? "right" : "left", glove->portPath().c_str());
        gloves.push_back(std::move(glove));
    }
    // Standard output to a pipe is buffered in full, and main soon blocks in sigwait; without the
    // flush a parent program would wait for port lines that stay in the buffer.
    std::fflush(stdout);
    // The reader may still wait for a line when a signal ends the program.
    if (options->gesturesFromStdin) std::thread(followStdin, performers).detach();
    std::atomic<bool> reportingDone{false};
    std::thread reporter;
    if (options->reportStreams) {
        std::vector<std::pair<std::uint8_t, const glovesim::PtyGlove*>> watched;
        // gloves and options->gloves run in step, since the loop above either adds one glove per
        // choice or leaves the program.
        for (std::size_t i = 0; i < gloves.size(); ++i) watched.emplace_back(options->gloves[i].hand, gloves[i].get());
        // std::thread copies its arguments and an atomic cannot be copied, hence std::cref. The
        // flag lives in main's frame, so the thread must be joined before main returns.
        reporter = std::thread(reportStreams, watched, std::cref(reportingDone));
    }

    int received = 0;
    // Main sleeps here until SIGINT or SIGTERM arrives; the threads do the work meanwhile.
    sigwait(&stopSignals, &received);
    reportingDone = true;
    // The reporter calls streaming() on the gloves, so it ends before they are stopped. Without
    // --report-streams the thread was never started and is not joinable.
    if (reporter.joinable()) reporter.join();
    for (auto& g : gloves) g->stop();
    return 0;
}
