// Runs the application's start-up with a window that reports what start-up
// set up and quits once shown. The start-up tests run it as a subprocess and
// read its output: one "image" line per process image (the start-up may
// re-execute itself), then key/value lines from the shown window.
//   startup_probe [--exit-code N]
#include <zeq/app_shell.h>
#include <zeq/user_environment.h>

#include <QApplication>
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

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {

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

class QuitWhenShown : public QWidget {
public:
    explicit QuitWhenShown(int exitCode) : exitCode_(exitCode) { setAttribute(Qt::WA_DontShowOnScreen); }

protected:
    void showEvent(QShowEvent*) override {
        reportEnvironment();
        reportLook();
        reportChineseText();
        say(QStringLiteral("shown"));
        const int code = exitCode_;
        QTimer::singleShot(0, this, [code] { QCoreApplication::exit(code); });
    }

private:
    int exitCode_;
};

}  // namespace

int main(int argc, char** argv) {
    // Before the start-up, which may replace this image: a line per image.
    std::printf("image pid=%d\n", static_cast<int>(::getpid()));
    std::fflush(stdout);
    int exitCode = 0;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--exit-code") == 0) exitCode = std::atoi(argv[i + 1]);
    }
    return zeq::runApplication(argc, argv, [exitCode](zeq::AppController&) {
        return std::make_unique<QuitWhenShown>(exitCode);
    });
}
