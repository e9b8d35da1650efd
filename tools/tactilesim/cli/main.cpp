// Simulated tactile glove on a pseudo-terminal, for trying the tactile pages
// by hand: type the printed path into a tactile port box.
//
//   tactilesim [--rate HZ] [--press INDEX=VALUE]...

#include <tactilesim/pty_tactile_glove.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

// Written by the handler and polled by main's loop; volatile sig_atomic_t is what a signal handler
// may portably set.
volatile std::sig_atomic_t gStop = 0;

void onSignal(int) {
    gStop = 1;
}

int usage() {
    std::fprintf(stderr, "usage: tactilesim [--rate HZ] [--press INDEX=VALUE]...\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    tactilesim::Params params;
    bool ownPoints = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--rate" && i + 1 < argc) {
            params.rateHz = std::atof(argv[++i]);
            // atof gives 0 for text that is no number, which this refuses. Negating the whole
            // range test refuses NaN too, since its comparisons are false.
            if (!(params.rateHz > 0 && params.rateHz <= 10000)) return usage();
        } else if (arg == "--press" && i + 1 < argc) {
            int index = -1;
            int value = -1;
            // Checked before the value is narrowed to a byte: 1124=255 is the highest pair
            // accepted, while 1125=0 is refused.
            if (std::sscanf(argv[++i], "%d=%d", &index, &value) != 2 || index < 0 ||
                index >= static_cast<int>(tactilesim::kPointCount) || value < 0 || value > 255) {
                return usage();
            }
            // The first --press drops the default points and later ones add to it, so "--press
            // 3=200 --press 7=90" leaves just those two.
            if (!ownPoints) params.pressed.clear();
            ownPoints = true;
            params.pressed.push_back({index, static_cast<std::uint8_t>(value)});
        } else {
            return usage();
        }
    }
    tactilesim::PtyTactileGlove glove(params);
    if (!glove.start()) {
        std::fprintf(stderr, "tactilesim: no pseudo-terminal: %s\n", std::strerror(errno));
        return 1;
    }
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    std::printf("simulated tactile glove on %s (%.0f frames/s)\n", glove.portPath().c_str(), params.rateHz);
    // Piped output is buffered in full, so without the flush a reader would not see the path while
    // the loop runs.
    std::fflush(stdout);
    // The flag is read between sleeps, so a signal may take about 100 ms to end the loop.
    while (!gStop) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    glove.stop();
    std::printf("%llu frames sent\n", static_cast<unsigned long long>(glove.framesSent()));
    return 0;
}
