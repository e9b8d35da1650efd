/*
 * Offers a newer program version to the user and starts its installation. showUpdatePrompt shows a
 * plain notice when the package is already Ready, and otherwise a question whose acceptance starts
 * the download. installUpdateAndQuit is the later step: it refuses while other work runs and quits
 * the program only after the service has launched the updater.
 */
#include <zeq/update_service.h>

#include <QApplication>
#include <QCoreApplication>
#include <QMessageBox>
#include <QPushButton>

namespace zeq {

namespace {

const QString kTitle = QStringLiteral("Zelora 更新");

void warn(QWidget* parent, const QString& text) {
    QMessageBox box(QMessageBox::Warning, kTitle, text, QMessageBox::Ok, parent);
    box.exec();
}

}  // namespace

void showUpdatePrompt(UpdateService* service, QWidget* parent) {
    if (!service || service->latestVersion().isEmpty()) return;
    // Read once, before exec() runs its own event loop: the text and buttons fit the state at
    // opening even if it changes meanwhile, and startDownload tests the current state again.
    const UpdateService::State state = service->state();
    const QString version = service->latestVersion();
    const QString local = QCoreApplication::applicationVersion();

    QMessageBox box(parent ? parent : QApplication::activeWindow());
    box.setIcon(QMessageBox::Information);
    box.setWindowTitle(kTitle);
    const QString notes = service->releaseNotesText();
    if (!notes.isEmpty()) box.setInformativeText(notes);

    if (state == UpdateService::Ready) {
        box.setText(QStringLiteral("检测到新版本 %1（当前 %2），安装包已下载完成。").arg(version, local) +
                    QLatin1Char('\n') + QStringLiteral("可在 关于 → 上位机版本 页点击“立即更新”进行安装。"));
        box.addButton(QStringLiteral("知道了"), QMessageBox::AcceptRole);
        box.exec();
        return;
    }
    box.setText(QStringLiteral("检测到新版本 %1（当前 %2）。").arg(version, local) + QLatin1Char('\n') +
                QStringLiteral("是否下载？下载在后台进行，不影响使用；进度可在 关于 → 上位机版本 "
                               "页查看，下载完成后在该页点击“立即更新”。"));
    QPushButton* download = box.addButton(QStringLiteral("下载"), QMessageBox::AcceptRole);
    QPushButton* later = box.addButton(QStringLiteral("暂不"), QMessageBox::RejectRole);
    box.setDefaultButton(download);
    // Escape counts as the refusal, while Enter takes the default button and downloads.
    box.setEscapeButton(later);
    box.exec();
    if (box.clickedButton() == download) {
        qInfo("[update] user accepted download of %s", qUtf8Printable(version));
        service->startDownload();
    } else {
        qInfo("[update] user declined download of %s", qUtf8Printable(version));
    }
}

bool installUpdateAndQuit(UpdateService* service, QWidget* parent) {
    if (!service) return false;
    // Quitting now could leave a board half-flashed or cut a recording,
    // a calibration or a data dump short.
    const QString work = currentUpdateBlocker();
    if (!work.isEmpty()) {
        qWarning("[update] install postponed: %s running", qUtf8Printable(work));
        warn(parent, QStringLiteral("正在进行%1，请结束后再更新。").arg(work));
        return false;
    }
    // True means the detached updater has started. quit() only asks the event loop to end, so the
    // caller still gets the result.
    if (service->installNow()) {
        QCoreApplication::quit();
        return true;
    }
    qWarning("[update] failed to launch installer");
    const QString error = service->lastError();
    // installNow can refuse without setting an error text, for example when the state is not
    // Ready.
    warn(parent, error.isEmpty() ? QStringLiteral("无法启动更新程序，请稍后重试。") : error);
    return false;
}

}  // namespace zeq
