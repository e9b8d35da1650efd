// Runs the application's start-up with a window that reports what start-up
// set up and quits once shown. The start-up tests run it as a subprocess and
// read its output: one "image" line per process image (the start-up may
// re-execute itself) with the thread settings that image started with, then
// key/value lines from the shown window. Once shown, it may start a child
// with its own environment, whose environment lands in a file, and connect
// to the session bus.
//   startup_probe [--exit-code N] [--child-environ FILE] [--session-bus]
#include <zeq/app_shell.h>
#include <zeq/user_environment.h>

#include <QApplication>
#include <QDBusConnection>
#include <QFile>
#include <QFontDatabase>
#include <QGlyphRun>
#include <QIcon>
#include <QImage>
#include <QPainter>
#include <QPalette>
#include <QProcessEnvironment>
#include <QRawFont>
#include <QRegularExpression>
#include <QStringList>
#include <QStyle>
#include <QSurfaceFormat>
#include <QTextLayout>
#include <QTimer>
#include <QWidget>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

extern char** environ;

namespace {

// What the window does once shown, besides reporting.
struct Requests {
    int exitCode = 0;
    std::string childEnviron;
    bool sessionBus = false;
};

void say(const QString& line) {
    std::printf("%s\n", line.toUtf8().constData());
    std::fflush(stdout);
}

QString envText(const char* name) {
    return qEnvironmentVariableIsSet(name) ? QString::fromLocal8Bit(qgetenv(name)) : QStringLiteral("(unset)");
}

void reportEnvironment() {
    // What start-up may change, as this process has it and as what it
    // starts outside would get it back.
    const QProcessEnvironment user = zeq::userEnvironment();
    for (const char* name : {"ZEQ_BLAS_PINNED", "OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS",
                             "QT_QPA_PLATFORM", "QT_IM_MODULE"}) {
        say(QStringLiteral("env %1=%2").arg(QLatin1String(name), envText(name)));
        const QString key = QString::fromLatin1(name);
        say(QStringLiteral("user %1=%2")
                .arg(key, user.contains(key) ? user.value(key) : QStringLiteral("(unset)")));
    }
    say(QStringLiteral("user records %1")
            .arg(user.keys().filter(QRegularExpression(QStringLiteral("^ZEQ_USER_"))).size()));
    // The name ps, top and pkill know the process by.
    QFile comm(QStringLiteral("/proc/self/comm"));
    const bool readable = comm.open(QIODevice::ReadOnly);
    say(QStringLiteral("comm %1").arg(readable ? QString::fromUtf8(comm.readAll()).trimmed()
                                               : QStringLiteral("(unreadable)")));
}

void reportLook() {
    say(QStringLiteral("platform %1").arg(QGuiApplication::platformName()));
    say(QStringLiteral("identity %1 %2 %3")
            .arg(QApplication::applicationName(), QApplication::organizationName(),
                 QApplication::applicationVersion()));
    say(QStringLiteral("style %1").arg(QApplication::style()->name()));
    QStringList sizes;
    for (const QSize& s : QApplication::windowIcon().availableSizes()) {
        sizes << QStringLiteral("%1x%2").arg(s.width()).arg(s.height());
    }
    say(QStringLiteral("icon %1").arg(sizes.isEmpty() ? QStringLiteral("none") : sizes.join(',')));

    const QPalette palette = QApplication::palette();
    const struct {
        const char* name;
        QPalette::ColorGroup group;
    } groups[] = {{"active", QPalette::Active}, {"inactive", QPalette::Inactive}, {"disabled", QPalette::Disabled}};
    const struct {
        const char* name;
        QPalette::ColorRole role;
    } roles[] = {{"Window", QPalette::Window},
                 {"WindowText", QPalette::WindowText},
                 {"Base", QPalette::Base},
                 {"AlternateBase", QPalette::AlternateBase},
                 {"ToolTipBase", QPalette::ToolTipBase},
                 {"ToolTipText", QPalette::ToolTipText},
                 {"Text", QPalette::Text},
                 {"Button", QPalette::Button},
                 {"ButtonText", QPalette::ButtonText},
                 {"BrightText", QPalette::BrightText},
                 {"Link", QPalette::Link},
                 {"Highlight", QPalette::Highlight},
                 {"HighlightedText", QPalette::HighlightedText},
                 {"PlaceholderText", QPalette::PlaceholderText}};
    for (const auto& g : groups) {
        for (const auto& r : roles) {
            const QBrush brush = palette.brush(g.group, r.role);
            say(QStringLiteral("palette %1 %2 %3 %4")
                    .arg(QLatin1String(g.name), QLatin1String(r.name), brush.color().name(QColor::HexArgb),
                         brush.style() == Qt::SolidPattern ? QStringLiteral("solid") : QStringLiteral("other")));
        }
    }

    const QSurfaceFormat f = QSurfaceFormat::defaultFormat();
    say(QStringLiteral("format %1.%2 %3 swap=%4 depth=%5 samples=%6 shared=%7")
            .arg(f.majorVersion())
            .arg(f.minorVersion())
            .arg(f.profile() == QSurfaceFormat::CoreProfile ? QStringLiteral("core") : QStringLiteral("other"))
            .arg(f.swapInterval())
            .arg(f.depthBufferSize())
            .arg(f.samples())
            .arg(QCoreApplication::testAttribute(Qt::AA_ShareOpenGLContexts) ? 1 : 0));
}

// The fonts that cover Chinese, and how Chinese text of the interface draws
// in the application's font: the families its glyphs come from, how many are the missing-glyph box,
// and how many of its characters, each drawn alone, look unlike one another (boxes all look the
// same).
void reportChineseText() {
    const QString text = QStringLiteral("开始录制回放");
    QTextLayout layout(text, QApplication::font());
    layout.beginLayout();
    layout.createLine();
    layout.endLayout();
    QStringList families;
    int boxes = 0;
    for (const QGlyphRun& run : layout.glyphRuns()) {
        families << run.rawFont().familyName();
        for (quint32 glyph : run.glyphIndexes()) boxes += glyph == 0 ? 1 : 0;
    }
    std::vector<QImage> distinct;
    for (const QChar c : text) {
        QImage image(32, 32, QImage::Format_RGB32);
        image.fill(Qt::white);
        QPainter painter(&image);
        painter.setFont(QApplication::font());
        painter.setPen(Qt::black);
        painter.drawText(image.rect(), Qt::AlignCenter, QString(c));
        painter.end();
        bool seen = false;
        for (const QImage& other : distinct) seen = seen || other == image;
        if (!seen) distinct.push_back(image);
    }
    say(QStringLiteral("chinese-fonts %1")
            .arg(QFontDatabase::families(QFontDatabase::SimplifiedChinese).join(QLatin1Char(','))));
    say(QStringLiteral("chinese families=%1 boxes=%2 distinct=%3 of %4")
            .arg(families.join(QLatin1Char(',')))
            .arg(boxes)
            .arg(distinct.size())
            .arg(text.size()));
}

// A plain start with the process's own environment, as a library's would
// be: env prints it, NUL-separated, into `file`.
void startChildWithOwnEnvironment(const std::string& file) {
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 1, file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::string program = "/usr/bin/env";
    std::string nulSeparated = "-0";
    char* const args[] = {program.data(), nulSeparated.data(), nullptr};
    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, program.c_str(), &files, nullptr, args, environ);
    posix_spawn_file_actions_destroy(&files);
    int status = 0;
    const bool ended = spawned == 0 && ::waitpid(pid, &status, 0) == pid;
    say(QStringLiteral("child %1").arg(ended && WIFEXITED(status) && WEXITSTATUS(status) == 0
                                           ? QStringLiteral("ran")
                                           : QStringLiteral("failed")));
}

class QuitWhenShown : public QWidget {
public:
    explicit QuitWhenShown(const Requests& requests) : requests_(requests) {
        setAttribute(Qt::WA_DontShowOnScreen);
    }

protected:
    void showEvent(QShowEvent*) override {
        reportEnvironment();
        reportLook();
        reportChineseText();
        if (!requests_.childEnviron.empty()) startChildWithOwnEnvironment(requests_.childEnviron);
        if (requests_.sessionBus) {
            say(QStringLiteral("session-bus connected=%1")
                    .arg(QDBusConnection::sessionBus().isConnected() ? 1 : 0));
        }
        say(QStringLiteral("shown"));
        const int code = requests_.exitCode;
        QTimer::singleShot(0, this, [code] { QCoreApplication::exit(code); });
    }

private:
    Requests requests_;
};

}  // namespace

int main(int argc, char** argv) {
    // Before the start-up, which may replace this image: a line per image,
    // and the thread settings the numeric libraries of that image read.
    std::printf("image pid=%d\n", static_cast<int>(::getpid()));
    for (const char* name : {"ZEQ_BLAS_PINNED", "OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS"}) {
        const char* value = std::getenv(name);
        std::printf("start %s=%s\n", name, value != nullptr ? value : "(unset)");
    }
    std::fflush(stdout);
    Requests requests;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--exit-code") == 0 && i + 1 < argc) requests.exitCode = std::atoi(argv[i + 1]);
        if (std::strcmp(argv[i], "--child-environ") == 0 && i + 1 < argc) requests.childEnviron = argv[i + 1];
        if (std::strcmp(argv[i], "--session-bus") == 0) requests.sessionBus = true;
    }
    return zeq::runApplication(argc, argv, [requests](zeq::AppController&) {
        return std::make_unique<QuitWhenShown>(requests);
    });
}
