// Diagnostic dumps: the raw serial stream of every streaming glove, and the
// body-IK steps as BIK1 records.

#include <zeq/app_controller.h>

#include <zeq/data_paths.h>
#include <zeq/hand_worker.h>
#include <zeq/worker_call.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <array>
#include <cstring>

namespace zeq {
namespace {

constexpr int kBikJoints = 64;
// Has to equal the sum of what writeBodyIkDumpRecord copies: 8 for the time, 2 flags, 6 padding,
// 768 for positions (64 x 3 floats), 1024 for rotations (64 x 4 floats), which leaves 2432 for the
// three tracker and hand blocks. A file with 10 records is 28 + 10 x 4240 = 42428 bytes long.
constexpr qsizetype kBikRecordBytes = 4240;

// Little-endian, as the file is defined; the targets are little-endian.
template <typename T>
char* put(char* at, const T& value) {
    std::memcpy(at, &value, sizeof value);
    return at + sizeof value;
}

QByteArray bikHeader() {
    // 4 bytes of tag plus six 32-bit integers make 28; another field in the list needs a larger
    // buffer.
    QByteArray header(28, '\0');
    char* at = header.data();
    std::memcpy(at, "BIK1", 4);
    at += 4;
    for (const std::int32_t v : {1, kBikJoints, PicoTrackerFrame::kEntries, PicoTrackerFrame::kValuesPerEntry,
                                 BodyHandBlock::kRecords, 7}) {
        at = put(at, v);
    }
    return header;
}

}  // namespace

bool AppController::startRawDump(QString* folder, QString* error) {
    const auto fail = [error](const QString& text) {
        if (error) *error = text;
        return false;
    };
    // A non-empty folder name is what marks a dump as running, so a second start succeeds and
    // hands back the same folder.
    if (!rawDumpFolder_.isEmpty()) {
        if (folder) *folder = rawDumpFolder_;
        return true;
    }
    if (!isHandActive(LeftHand) && !isHandActive(RightHand)) {
        return fail(QStringLiteral("请先开流至少一只手"));
    }
    QString base = outputSettings_.storageDirectory.trimmed();
    if (base.isEmpty()) base = dataRoot();
    if (base.isEmpty()) return fail(QStringLiteral("未设置保存路径（用户设置 → 文件路径）"));

    const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd_HHmm"));
    const QDir baseDir(base);
    QString name = QStringLiteral("raw_") + stamp;
    // The stamp stops at minutes, so a second dump in the same minute gets the suffix _2 and a
    // third _3.
    for (int n = 2; baseDir.exists(name); ++n) name = QStringLiteral("raw_%1_%2").arg(stamp).arg(n);
    const QString path = QFileInfo(baseDir.filePath(name)).absoluteFilePath();
    if (!QDir().mkpath(path)) return fail(QStringLiteral("无法创建文件夹: %1").arg(path));

    int started = 0;
    for (const HandId hand : {LeftHand, RightHand}) {
        HandWorker* worker = handWorker(hand);
        if (worker == nullptr) continue;
        // A worker whose thread no longer runs its events does not start.
        QString file;
        // The lambda fills a local by reference, so the result counts only when the call reports
        // that it ran.
        if (callInWorker(worker, [&] { file = worker->startRawDump(path, stamp); }) && !file.isEmpty()) {
            ++started;
        }
    }
    // One started hand is enough. With none, the new folder is removed again; rmdir only deletes
    // an empty one.
    if (started == 0) {
        QDir().rmdir(path);
        return fail(QStringLiteral("开流尚未完成，无法保存原始数据"));
    }
    rawDumpFolder_ = path;
    if (folder) *folder = path;
    emit logMessage(QStringLiteral("[raw_dump] 开始: %1").arg(path));
    emit serialRawDumpChanged(true);
    return true;
}

void AppController::stopRawDump() {
    if (rawDumpFolder_.isEmpty()) return;
    const QString folder = rawDumpFolder_;
    // Cleared before the workers are told, so the dump counts as stopped from here on. Each
    // existing worker gets the stop, even one that did not start a file.
    rawDumpFolder_.clear();
    for (const HandId hand : {LeftHand, RightHand}) {
        HandWorker* worker = handWorker(hand);
        if (worker) postToWorker(worker, [worker] { worker->stopRawDump(); });
    }
    emit logMessage(QStringLiteral("[raw_dump] 停止: %1").arg(folder));
    emit serialRawDumpChanged(false);
}

bool AppController::startBodyIkDump(QString* path, QString* error) {
    if (bodyIkDumpFile_) {
        if (path) *path = bodyIkDumpFile_->fileName();
        return true;
    }
    // Under the data root: the program's own folder is read-only once
    // packaged. A folder that cannot be made shows as a file that cannot be.
    const QString folder = QDir(dataRoot()).filePath(QStringLiteral("body_ik_dumps"));
    QDir().mkpath(folder);
    const QString file =
        folder + QStringLiteral("/body_ik_") +
        QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd_HHmmss")) + QStringLiteral(".bin");
    auto* dump = new QFile(file);
    // The member is not set yet, so a failed open frees the file here and leaves the dump stopped.
    if (!dump->open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        delete dump;
        if (error) *error = QStringLiteral("无法创建: %1").arg(file);
        return false;
    }
    // Reaches the disk with the first record, whose flush reports a failure.
    dump->write(bikHeader());
    // Owned through this raw pointer until stopBodyIkDump deletes it; non-null means a dump is
    // running.
    bodyIkDumpFile_ = dump;
    bodyIkDumpRecords_ = 0;
    if (path) *path = file;
    emit logMessage(QStringLiteral("[body_ik_dump] 开始: %1").arg(file));
    return true;
}

void AppController::stopBodyIkDump() {
    if (!bodyIkDumpFile_) return;
    // Name and count are copied first because the final message needs them after the file is
    // deleted and the count reset.
    const QString file = bodyIkDumpFile_->fileName();
    const std::int64_t records = bodyIkDumpRecords_;
    bodyIkDumpFile_->close();
    delete bodyIkDumpFile_;
    bodyIkDumpFile_ = nullptr;
    bodyIkDumpRecords_ = 0;
    emit logMessage(QStringLiteral("[body_ik_dump] 停止: %1 帧 → %2").arg(records).arg(file));
}

void AppController::writeBodyIkDumpRecord(const PicoTrackerFrame& frame, bool leftValid,
                                          const BodyHandBlock& left, bool rightValid,
                                          const BodyHandBlock& right, const float positions[64][3],
                                          const float rotations[64][4]) {
    if (!bodyIkDumpFile_) return;
    // Zero-filled, so the 6 bytes skipped after the two flags are written as zeros and the blocks
    // start at offset 16.
    std::array<char, kBikRecordBytes> record{};
    char* at = put(record.data(), static_cast<std::int64_t>(QDateTime::currentMSecsSinceEpoch()));
    at = put(at, static_cast<std::uint8_t>(leftValid ? 1 : 0));
    at = put(at, static_cast<std::uint8_t>(rightValid ? 1 : 0));
    at += 6;
    at = put(at, frame.entries);
    // Both hand blocks are written even when a hand is invalid, which keeps the record size fixed;
    // a reader has to check the flags.
    at = put(at, left.records);
    at = put(at, right.records);
    // The array parameters are really pointers, so the size is spelled out instead of using sizeof
    // on them. Positions start at offset 2448 and rotations at 3216, ending at 4240.
    std::memcpy(at, positions, sizeof(float) * kBikJoints * 3);
    at += sizeof(float) * kBikJoints * 3;
    std::memcpy(at, rotations, sizeof(float) * kBikJoints * 4);

    // A record that does not reach the file whole ends the dump; the count
    // holds whole records only.
    const bool written = bodyIkDumpFile_->write(record.data(), kBikRecordBytes) == kBikRecordBytes &&
                         bodyIkDumpFile_->flush();
    if (!written) {
        // The error text has to be read before stopBodyIkDump, which deletes the file and nulls
        // the pointer.
        emit logMessage(QStringLiteral("[body_ik_dump] 写入失败: %1").arg(bodyIkDumpFile_->errorString()));
        stopBodyIkDump();
        return;
    }
    ++bodyIkDumpRecords_;
}

}  // namespace zeq
