/*
 * Starts and stops the worker's raw dump, naming its file after the serial text, the stamp and the
 * hand.
 */
#include <zeq/hand_worker.h>

#include "raw_dump.h"

#include <QDir>

namespace zeq {

// A running dump is ended first, even if the checks then refuse a new one with an empty string.
QString HandWorker::startRawDump(QString dir, QString stamp) {
    rawDump_->stopAndJoin();
    if (!streaming_ || port_ == nullptr || dir.isEmpty() || stamp.isEmpty()) return {};
    return rawDump_->start(QDir(dir).filePath(rawDumpFileName(txSerialText_, stamp, hand_.load())));
}

void HandWorker::stopRawDump() { rawDump_->stop(); }

}  // namespace zeq
