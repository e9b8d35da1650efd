// Start-up of the application: the process environment first (thread
// pinning of the numeric libraries, the display refresh helper), then Qt's
// OpenGL defaults, identity and look, then the long-lived objects in their
// fixed order, the event loop and an orderly shutdown.

#include <zeq/app_shell.h>
#include <zeq/auto_run.h>
#include <zeq/cjk_font.h>
#include <zeq/qt_translations.h>
#include <zeq/update_service.h>
#include <zeq/user_environment.h>

#include "app_exit.h"
#include "qt_session_choice.h"
#include "stand_ins.h"

#include <QApplication>
#include <QColor>
#include <QIcon>
#include <QMessageBox>
#include <QPalette>
#include <QScreen>
#include <QStyleFactory>
#include <QSurfaceFormat>
#include <QTimer>

#include <xcb/xcb.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

// The resources live in a static library: nothing would pull them into the
// program unless they are registered by name.
static void registerAppResources() {
    Q_INIT_RESOURCE(app);
}

namespace zeq {

namespace {

using Clock = std::chrono::steady_clock;

// The display refresh helper may hang (a dead display server, a prompt);
// start-up does not wait for it longer than this.
constexpr auto kRefreshScriptLimit = std::chrono::seconds(5);
// After the polite end, what it gets to exit before it is killed.
constexpr auto kRefreshScriptGrace = std::chrono::seconds(1);
constexpr auto kChildPoll = std::chrono::milliseconds(10);

// The numeric libraries start one thread per core each by default; the hand
// threads do their own parallelism, so everything numeric runs on one
// thread. The libraries read these variables only when they load, which is
// before main, hence the re-execution. The re-executed image finds
// ZEQ_BLAS_PINNED set, with its record, and goes on, so this happens at
// most once; the user's way to leave the counts alone is ZEQ_SKIP_BLAS_PIN.
// Programs started outside get the user's values back. An older copy's
// updater passed its own mark and counts of "1" on without records; they
// would stop the pinning here and pass for the user's. A count other than
// "1" is the user's own, which the older copy kept, and stays.
void pinNumericThreads(char** argv) {
    forgetAnOlderCopysSettings();
    if (qEnvironmentVariableIntValue("ZEQ_BLAS_PINNED") == 1 ||
        qEnvironmentVariableIntValue("ZEQ_SKIP_BLAS_PIN") == 1) {
        return;
    }
    if (qEnvironmentVariableIsEmpty("OMP_NUM_THREADS")) setForThisProgram("OMP_NUM_THREADS", "1");
    if (qEnvironmentVariableIsEmpty("OPENBLAS_NUM_THREADS"))
        setForThisProgram("OPENBLAS_NUM_THREADS", "1");
    setForThisProgram("ZEQ_BLAS_PINNED", "1");
    ::execv("/proc/self/exe", argv);
    // Still here: the re-execution failed. Go on in this image with the
    // variables set; only libraries loaded later honour them.
}

// The kernel names a process after the last part of the path it was
// started by, which for the re-execution is "exe"; ps, top and pkill show
// and match that name. The process takes its file's name back, as a start
// by the file's own path would have given it.
void nameProcessAfterItsFile() {
    std::error_code error;
    std::string name = std::filesystem::read_symlink("/proc/self/exe", error).filename().string();
    if (error || name.empty()) return;
    // A rebuild or an update under a running program: the kernel marks the
    // link, but the name stays the program's.
    constexpr std::string_view kReplaced = " (deleted)";
    if (name.ends_with(kReplaced)) name.resize(name.size() - kReplaced.size());
    // The kernel keeps the first 15 bytes.
    ::prctl(PR_SET_NAME, name.c_str(), 0, 0, 0);
}

// Only the folder of the executable itself counts: the program path as
// typed may be relative to any working folder, or a link somewhere else,
// and would let whoever controls that folder run a script at every start.
std::vector<std::string> refreshScriptCandidates() {
    std::error_code error;
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error || exe.empty()) return {};
    const std::string folder = exe.parent_path().string();
    std::vector<std::string> candidates;
    for (const char* relative :
         {"tools/prefer_high_refresh.py", "../tools/prefer_high_refresh.py", "../../tools/prefer_high_refresh.py"}) {
        candidates.push_back(folder + "/" + relative);
    }
    return candidates;
}

bool isRegularFile(const std::string& path) {
    std::error_code error;
    return std::filesystem::is_regular_file(path, error);
}

// Runs the script in a process group of its own so that ending it also ends
// whatever it started. Its exit status and output do not matter. It gets
// the user's environment: the process still holds Qt's values for the
// program.
void runRefreshScript(const std::string& script) {
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    std::string program = "python3";
    std::string argument = script;
    char* const args[] = {program.data(), argument.data(), nullptr};
    QByteArrayList entries = userEnvironmentEntries();
    std::vector<char*> environment;
    for (QByteArray& entry : entries) environment.push_back(entry.data());
    environment.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = ::posix_spawnp(&pid, "python3", nullptr, &attributes, args, environment.data());
    posix_spawnattr_destroy(&attributes);
    if (spawned != 0) return;

    auto waitUntil = [pid](Clock::time_point deadline) {
        for (;;) {
            const pid_t done = ::waitpid(pid, nullptr, WNOHANG);
            if (done == pid || (done < 0 && errno != EINTR)) return true;
            if (Clock::now() >= deadline) return false;
            std::this_thread::sleep_for(kChildPoll);
        }
    };
    if (waitUntil(Clock::now() + kRefreshScriptLimit)) return;
    ::kill(-pid, SIGTERM);
    if (waitUntil(Clock::now() + kRefreshScriptGrace)) {
        ::kill(-pid, SIGKILL);  // anything it left behind in its group
        return;
    }
    ::kill(-pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

// Asks for the display's highest refresh rate before any window exists.
void preferHighRefresh() {
    // Set at all, even empty: the user keeps the display as it is.
    if (qEnvironmentVariableIsSet("ZEQ_KEEP_DISPLAY")) return;
    for (const std::string& candidate : refreshScriptCandidates()) {
        if (isRegularFile(candidate)) {
            runRefreshScript(candidate);
            return;
        }
    }
}

std::optional<std::string> environmentValue(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

// The connection that found the display answering, until Qt's own is open:
// an X server that loses its last client resets (a bare Xvfb or Xorg with
// no session around it), and Qt's connection would come during that reset
// and fail; a server started with -terminate would be gone.
xcb_connection_t* displayHeld = nullptr;

// xcb_connect with what libxcb writes to the standard error meanwhile in
// `written` instead. A server that refuses this user sends its reason in
// the setup reply, and libxcb writes that text there as it is, which would
// stand as a second line beside ours without a word of what it is about,
// while its error code says no more than that the connection failed, as
// for a display nobody serves. No other thread of the program runs yet to
// write there meanwhile.
xcb_connection_t* connectTakingOverErrors(const std::string& display, std::string* written) {
    int ends[2];
    // Non-blocking both: a server's reason is a line, far less than a pipe
    // holds, and no more than what came is waited for.
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return xcb_connect(display.c_str(), nullptr);
    const int savedError = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
    std::fflush(stderr);
    if (savedError < 0 || ::dup2(ends[1], STDERR_FILENO) < 0) {
        if (savedError >= 0) ::close(savedError);
        ::close(ends[0]);
        ::close(ends[1]);
        return xcb_connect(display.c_str(), nullptr);
    }
    ::close(ends[1]);
    xcb_connection_t* connection = xcb_connect(display.c_str(), nullptr);
    ::dup2(savedError, STDERR_FILENO);
    ::close(savedError);
    char buffer[256];
    for (ssize_t got; (got = ::read(ends[0], buffer, sizeof buffer)) > 0;)
        written->append(buffer, static_cast<std::size_t>(got));
    ::close(ends[0]);
    return connection;
}

// Qt's xcb plugin ends the program in an abort where its connection fails
// (no server there, or one that refuses this user).
XDisplayAnswer xDisplayAnswers(const std::string& display) {
    std::string written;
    xcb_connection_t* connection = connectTakingOverErrors(display, &written);
    const bool answers = xcb_connection_has_error(connection) == 0;
    if (answers && displayHeld == nullptr) {
        displayHeld = connection;
    } else {
        xcb_disconnect(connection);
    }
    // A connection that opened refused nothing: what was written then is
    // not ours to take over.
    if (answers) {
        if (!written.empty()) {
            const ssize_t passed = ::write(STDERR_FILENO, written.data(), written.size());
            (void)passed;
        }
        return {true, {}};
    }
    return {false, written};
}

void releaseDisplayHeld() {
    if (displayHeld == nullptr) return;
    xcb_disconnect(displayHeld);
    displayHeld = nullptr;
}

// The desktop's names for its platform and input method, turned into what
// the bundled plugins answer to. Qt reads QT_QPA_PLATFORM, its -platform
// argument and QT_IM_MODULE when the application object is made, so this
// comes before it. False: there is nothing to start on, said in one line.
bool chooseQtSessionFromEnvironment(int argc, char** argv) {
    QtSessionRequest request;
    request.imModule = environmentValue("QT_IM_MODULE");
    request.imModules = environmentValue("QT_IM_MODULES");
    request.xModifiers = environmentValue("XMODIFIERS");
    request.gtkImModule = environmentValue("GTK_IM_MODULE");
    request.display = environmentValue("DISPLAY");
    request.platform = environmentValue("QT_QPA_PLATFORM");
    // Qt takes the last "-platform <name>" (or "--platform") over the
    // variable, its xcb plugin "-display <name>" over DISPLAY.
    int platformArgument = 0;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "-platform") == 0 || std::strcmp(argv[i], "--platform") == 0) {
            platformArgument = ++i;
        } else if (std::strcmp(argv[i], "-display") == 0 ||
                   std::strcmp(argv[i], "--display") == 0) {
            request.display = std::string(argv[++i]);
        }
    }
    request.displayAnswers = [&request] { return xDisplayAnswers(*request.display); };
    if (platformArgument != 0) {
        request.platform = std::string(argv[platformArgument]);
        request.platformFromArgument = true;
    }

    const QtSessionChoice choice = chooseQtSession(request);
    if (!choice.message.empty()) std::fprintf(stderr, "%s\n", choice.message.c_str());
    if (!choice.canStart) return false;
    if (!choice.imModule.empty())
        setForThisProgram("QT_IM_MODULE", QByteArray::fromStdString(choice.imModule));
    if (!choice.platform.empty()) {
        if (platformArgument != 0) {
            // Qt keeps pointers into argv for as long as it runs.
            static std::string replacement;
            replacement = choice.platform;
            argv[platformArgument] = replacement.data();
        } else {
            setForThisProgram("QT_QPA_PLATFORM", QByteArray::fromStdString(choice.platform));
        }
    }
    return true;
}

// The 3-D view's needs; must be in place before the application object.
QSurfaceFormat viewSurfaceFormat() {
    QSurfaceFormat format;
    format.setVersion(3, 3);
    format.setProfile(QSurfaceFormat::CoreProfile);
    format.setSwapInterval(1);
    format.setDepthBufferSize(24);
    format.setSamples(0);
    return format;
}

void logPrimaryScreen() {
    const QScreen* screen = QGuiApplication::primaryScreen();
    if (screen == nullptr) return;
    qInfo("display: %s refresh=%.1f Hz size=%dx%d", screen->name().toLocal8Bit().constData(),
          screen->refreshRate(), screen->size().width(), screen->size().height());
}

void setIdentityAndLook(QApplication& app, const QPalette& palette) {
    QApplication::setApplicationName(QStringLiteral("new_zelora"));
    QApplication::setOrganizationName(QStringLiteral("Korvane"));
    QApplication::setApplicationVersion(QStringLiteral("1.6.1"));
    registerAppResources();
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/app/logo.ico")));
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    QApplication::setPalette(palette);
}

}  // namespace

QPalette darkPalette() {
    struct RoleColour {
        QPalette::ColorRole role;
        QColor colour;
    };
    const RoleColour table[] = {
        {QPalette::Window, QColor(0x1a, 0x1a, 0x1a)},
        {QPalette::WindowText, QColor(0xd4, 0xd4, 0xd4)},
        {QPalette::Base, QColor(0x22, 0x22, 0x22)},
        {QPalette::AlternateBase, QColor(0x2d, 0x2d, 0x30)},
        {QPalette::ToolTipBase, QColor(0x37, 0x37, 0x3a)},
        {QPalette::ToolTipText, QColor(Qt::white)},
        {QPalette::Text, QColor(0xd4, 0xd4, 0xd4)},
        {QPalette::Button, QColor(0x2d, 0x2d, 0x2d)},
        {QPalette::ButtonText, QColor(0xd4, 0xd4, 0xd4)},
        {QPalette::BrightText, QColor(Qt::red)},
        {QPalette::Link, QColor(0x00, 0xc4, 0xb3)},
        {QPalette::Highlight, QColor(0x00, 0xc4, 0xb3)},
        {QPalette::HighlightedText, QColor(0x1a, 0x1a, 0x1a)},
        {QPalette::PlaceholderText, QColor(0x66, 0x66, 0x66)},
    };
    QPalette palette;
    for (const RoleColour& entry : table) {
        palette.setBrush(QPalette::All, entry.role, QBrush(entry.colour, Qt::SolidPattern));
    }
    // Disabled controls get their own, dimmer look: with the same colours in
    // every group a disabled control cannot be told from a live one.
    const RoleColour disabled[] = {
        {QPalette::WindowText, QColor(0x5f, 0x5f, 0x5f)},
        {QPalette::Text, QColor(0x5f, 0x5f, 0x5f)},
        {QPalette::ButtonText, QColor(0x5f, 0x5f, 0x5f)},
        {QPalette::Button, QColor(0x22, 0x22, 0x22)},
        {QPalette::Base, QColor(0x1e, 0x1e, 0x1e)},
        {QPalette::Highlight, QColor(0x3a, 0x3a, 0x3a)},
        {QPalette::HighlightedText, QColor(0x8a, 0x8a, 0x8a)},
        {QPalette::Link, QColor(0x4a, 0x6e, 0x6a)},
        {QPalette::PlaceholderText, QColor(0x44, 0x44, 0x44)},
    };
    for (const RoleColour& entry : disabled) {
        palette.setBrush(QPalette::Disabled, entry.role, QBrush(entry.colour, Qt::SolidPattern));
    }
    return palette;
}

int runApplication(int argc, char** argv, const MainWindowMaker& makeWindow) {
    pinNumericThreads(argv);
    nameProcessAfterItsFile();
    // The loader and the numeric libraries have read theirs: from here on
    // whatever the process starts, by any route, gets the user's values.
    giveBackAllButQt();
    if (!chooseQtSessionFromEnvironment(argc, argv)) {
        releaseDisplayHeld();
        return 1;
    }
    preferHighRefresh();

    const QSurfaceFormat format = viewSurfaceFormat();
    QSurfaceFormat::setDefaultFormat(format);
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);

    // Meanwhile the process holds the user's environment but for the
    // platform and input method chosen above, and no plug-in folders: a
    // session bus an input method's plug-in starts here outlives the
    // program.
    QApplication app(argc, argv);
    // Qt has found its platform, input method and plug-ins (qt.conf names
    // the bundled ones for any later search).
    giveBackQt();
    releaseDisplayHeld();
    logPrimaryScreen();
    const QPalette palette = darkPalette();
    setIdentityAndLook(app, palette);
    installQtTranslations(&app);
    installCjkFallbackFont();

    // Owned by the application object. Queued: the prompt is modal and
    // must not run inside the reply handler that announced the update.
    UpdateService* updates = new UpdateService(&app);
    QObject::connect(updates, &UpdateService::updateAvailable, updates,
                     [updates] { showUpdatePrompt(updates, nullptr); }, Qt::QueuedConnection);

    AppShell shell;
    closeOnStopSignals(shell);
    endWithoutDestructorsOnExit(shell);
    QString error;
    if (!shell.controller.initShell(&error)) {
        QMessageBox::warning(nullptr, QStringLiteral("启动"), error, QMessageBox::Ok);
    }
    if (!shell.mainWindow) {
        shell.mainWindow = makeWindow(shell.controller);
        if (shell.mainWindow) shell.mainWindow->show();
        closeThroughModalDialogs(shell.mainWindow.get());
    }
    // Needs the controller and the shown window.
    scheduleAutoRun(shell);
    // Once more, now that the window and what Qt made for it exist: a close
    // inside exit() then runs before those are gone.
    endWithoutDestructorsOnExit(shell);

    QTimer::singleShot(0, Qt::PreciseTimer, updates, [updates] { updates->checkForUpdates(); });
    return app.exec();
}

}  // namespace zeq
