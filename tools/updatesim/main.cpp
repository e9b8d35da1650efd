// A local update server for trying the self-update without the maker's
// server: serves one folder (latest.json and the AppImages it names) on
// 127.0.0.1 with byte ranges. Prints its base URL as the first line of
// standard output, for ZEQ_UPDATE_BASE_URL, and each request on standard
// error; runs until SIGINT or SIGTERM.
#include <updatesim/test_http_server.h>

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <string>

namespace {

constexpr const char* kUsage =
    "usage: zelora_updatesim --root DIR [--port N] [--drop-after BYTES]\n"
    "  --root DIR          the folder served at the URL's root (latest.json, AppImages)\n"
    "  --port N            the port on 127.0.0.1 (default 0: a free one)\n"
    "  --drop-after BYTES  every answer but latest.json's closes its connection after\n"
    "                      BYTES bytes of its body, as a lost download does\n"
    "Prints the base URL (http://127.0.0.1:PORT) as its first line.\n";

struct Options {
    QString root;
    quint16 port = 0;
    qint64 dropAfterBytes = -1;
};

// A whole decimal number in [0, max]; nothing when the text is anything else.
std::optional<long long> number(const char* text, long long max) {
    if (text == nullptr || *text == '\0') return std::nullopt;
    char* end = nullptr;
    errno = 0;
    const long long value = std::strtoll(text, &end, 10);
    if (errno != 0 || *end != '\0' || value < 0 || value > max) return std::nullopt;
    return value;
}

// Options, or the exit status when the program should stop (0 after --help).
std::optional<int> parse(int argc, char** argv, Options& options) {
    // Every option but --help takes one value.
    for (int i = 1; i < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--help" || option == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        if (option == "--root" && value != nullptr) {
            options.root = QString::fromLocal8Bit(value);
        } else if (option == "--port" && number(value, 65535)) {
            options.port = static_cast<quint16>(*number(value, 65535));
        } else if (option == "--drop-after" && number(value, std::numeric_limits<qint64>::max())) {
            options.dropAfterBytes = *number(value, std::numeric_limits<qint64>::max());
        } else {
            std::fprintf(stderr, "zelora_updatesim: bad option or value: %s\n%s", option.c_str(), kUsage);
            return 2;
        }
    }
    if (options.root.isEmpty() || !QFileInfo(options.root).isDir()) {
        std::fprintf(stderr, "zelora_updatesim: --root must name a folder\n%s", kUsage);
        return 2;
    }
    return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (const std::optional<int> status = parse(argc, argv, options)) return *status;

    QCoreApplication app(argc, argv);
    updatetest::TestHttpServer server(QDir(options.root).absolutePath(), options.port);
    if (server.port() == 0) {
        std::fprintf(stderr, "zelora_updatesim: cannot listen on 127.0.0.1:%u\n", unsigned{options.port});
        return 1;
    }
    updatetest::ServerSwitches switches;
    switches.dropAfterBytes = options.dropAfterBytes;
    switches.dropOnce = false;
    server.setSwitches(switches);
    server.setRequestLog([](const updatetest::SeenRequest& request) {
        std::fprintf(stderr, "zelora_updatesim: GET %s%s%s\n", request.path.constData(),
                     request.range.isEmpty() ? "" : " Range: ", request.range.constData());
    });

    std::printf("%s\n", qPrintable(server.baseUrl()));
    std::fflush(stdout);
    return QCoreApplication::exec();
}
