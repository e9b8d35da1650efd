/*
 * Records hand data as a session folder of three CSV files, for positions, orientations and tips,
 * plus a JSON description. csvRowFromSnapshot() makes a one-hand record, CsvRowPairer joins left
 * and right records, and CsvSessionWriter formats each row into three memory buffers that
 * flushBuffers() writes out together. A row has the same line number, timestamp and sequence
 * number in all three files, which is how CsvSessionReader matches them. A session runs from
 * begin() through appendRow() and flushBuffers() to close(). The folder helpers also serve the BVH
 * writer.
 */
#include <zeq/csv_session.h>
#include <zeq/output_frame.h>

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QSaveFile>

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <system_error>
#include <cmath>
#include <sys/stat.h>
#include <unistd.h>

Q_LOGGING_CATEGORY(lcZeqCsv, "zeq.csv")

namespace zeq {

namespace {

// Column order of the tips within a hand, matching the slot index in the tip arrays. The forearm
// comes last, so a row with only the five fingertips keeps the same layout up to that point.
constexpr const char* kTipNames[kTipSlotCount] = {"thumb", "index", "middle", "ring", "pinky", "forearm"};
constexpr const char* kSessionStampFormat = "yyyyMMdd_HHmmss";
constexpr const char* kWallTimeFormat = "yyyy-MM-ddTHH:mm:ss";

void setIdentity(float q[4]) {
    q[0] = 1.0f;
    q[1] = q[2] = q[3] = 0.0f;
}

// The longest 64-bit value has 20 digits, so 24 characters are enough and the conversion cannot
// fail.
void appendUInt(std::string& out, std::uint64_t v) {
    char digits[24];
    const auto r = std::to_chars(digits, digits + sizeof digits, v);
    out.append(digits, r.ptr);
    out.push_back(',');
}

void appendCell(std::string& out, double v) {
    CsvSessionWriter::appendFloat(out, v);
    out.push_back(',');
}

void appendRepeated(std::string& out, const char* cell, int times) {
    for (int i = 0; i < times; ++i) {
        out.append(cell);
        out.push_back(',');
    }
}

// Cells are appended with a comma behind them, and the last comma becomes the line feed. The
// string must not be empty and must end in that comma, or a character of data is lost.
void endLine(std::string& out) { out.back() = '\n'; }

// Columns must keep the order in which appendRow() writes: four leading values, then the left
// joints, then the right ones. One joint's three names, such as "L_j00_pos_x,", take 36 characters
// and fit the 64-byte buffer.
std::string positionHeader() {
    std::string h = "timestamp_ns,output_seq,frame_index,flags,";
    char cell[64];
    for (char side : {'L', 'R'}) {
        for (int i = 0; i < kCsvJointCount; ++i) {
            std::snprintf(cell, sizeof cell, "%c_j%02d_pos_x,%c_j%02d_pos_y,%c_j%02d_pos_z,", side, i, side, i,
                          side, i);
            h += cell;
        }
    }
    endLine(h);
    return h;
}

std::string orientationHeader() {
    std::string h = "timestamp_ns,output_seq,";
    char cell[96];
    for (char side : {'L', 'R'}) {
        for (int i = 0; i < kCsvJointCount; ++i) {
            std::snprintf(cell, sizeof cell, "%c_j%02d_quat_w,%c_j%02d_quat_x,%c_j%02d_quat_y,%c_j%02d_quat_z,",
                          side, i, side, i, side, i, side, i);
            h += cell;
        }
    }
    endLine(h);
    return h;
}

std::string tipsHeader() {
    std::string h = "timestamp_ns,output_seq,";
    for (char side : {'L', 'R'}) {
        for (const char* name : kTipNames) {
            for (const char* field : {"pos_x", "pos_y", "pos_z", "quat_w", "quat_x", "quat_y", "quat_z"}) {
                h += side;
                h += "_tip_";
                h += name;
                h += '_';
                h += field;
                h += ',';
            }
        }
    }
    endLine(h);
    return h;
}

}  // namespace

// Starts with both hands at neutral values, so a record filled for one hand holds zeros, identity
// rotations and invalid tips for the other.
CsvRowRecord::CsvRowRecord() {
    for (auto* joints : {leftJoints, rightJoints}) {
        for (int i = 0; i < kCsvJointCount; ++i) {
            joints[i].pos[0] = joints[i].pos[1] = joints[i].pos[2] = 0.0f;
            setIdentity(joints[i].quat);
        }
    }
    for (auto* tips : {leftTips, rightTips}) {
        for (int j = 0; j < kTipSlotCount; ++j) {
            tips[j].pos[0] = tips[j].pos[1] = tips[j].pos[2] = 0.0f;
            setIdentity(tips[j].quat);
            tips[j].valid = 0;
        }
    }
}

// Fills one hand's half and leaves the other at its defaults. flags is 1 for left and 2 for right,
// the bits that merge() and appendRow() test. outputSeq is not set here.
CsvRowRecord csvRowFromSnapshot(const HandFrameSnapshot& snap, int exportCoordFrame) {
    const OutputFrame frame = buildOutputFrame(snap, exportCoordFrame, OutputJoints::Include);
    CsvRowRecord r;
    r.timestampNs = static_cast<std::uint64_t>(snap.timestampNs);
    r.frameIndex = static_cast<std::uint32_t>(snap.frameCounter);
    r.ikValid = snap.ikValid;
    const bool right = snap.hand != 0;
    r.flags = right ? 2 : 1;
    CsvJointRecord* joints = right ? r.rightJoints : r.leftJoints;
    CsvTipRecord* tips = right ? r.rightTips : r.leftTips;
    // Without ikValid the joints stay at zero and identity, but the hand's flag is set all the
    // same, so the row still counts that hand as present.
    if (snap.ikValid) {
        for (int i = 0; i < kCsvJointCount; ++i) {
            // Point 0 is the wrist, which has no column; joint column j00 is point 1.
            std::copy_n(frame.wristRel[i + 1].pos, 3, joints[i].pos);
            std::copy_n(frame.wristRel[i + 1].quat, 4, joints[i].quat);
        }
    }
    for (int j = 0; j < kTipSlotCount; ++j) {
        // Millimetres to metres: 25 becomes 0.025.
        for (int k = 0; k < 3; ++k) tips[j].pos[k] = frame.tipPosMm[j][k] * 0.001f;
        std::copy_n(frame.tipQuat[j], 4, tips[j].quat);
        tips[j].valid = snap.tipValid[j];
    }
    return r;
}

// Starts as a copy of left, so a field not treated below, such as outputSeq, comes from the left
// record.
CsvRowRecord CsvRowPairer::merge(const CsvRowRecord& left, const CsvRowRecord& right) {
    CsvRowRecord row = left;
    if (right.flags & 1) {
        std::copy_n(right.leftJoints, kCsvJointCount, row.leftJoints);
        std::copy_n(right.leftTips, kTipSlotCount, row.leftTips);
    }
    if (right.flags & 2) {
        std::copy_n(right.rightJoints, kCsvJointCount, row.rightJoints);
        std::copy_n(right.rightTips, kTipSlotCount, row.rightTips);
    }
    row.flags = left.flags | right.flags;
    row.ikValid = left.ikValid | right.ikValid;
    row.frameIndex = std::max(left.frameIndex, right.frameIndex);
    // The earlier stamp wins and 0 counts as none: 700 and 500 give 500, 0 and 500 give 500, 300
    // and 0 give 300.
    const bool takeRight = right.timestampNs != 0 && (left.timestampNs == 0 || left.timestampNs > right.timestampNs);
    row.timestampNs = takeRight ? right.timestampNs : left.timestampNs;
    return row;
}

// Pairs by place in the queues and does not compare timestamps: the oldest left record goes with
// the oldest right one.
void CsvRowPairer::writePairs(const RowSink& sink) {
    while (!left_.empty() && !right_.empty()) {
        CsvRowRecord row = merge(left_.front(), right_.front());
        left_.pop_front();
        right_.pop_front();
        sink(row);
    }
}

// After writePairs() at most one list still holds records. A hand more than kMaxAhead records
// ahead is no longer held back: its oldest records go out as one-hand rows, so the queue stays
// bounded while the other hand is silent.
void CsvRowPairer::push(const CsvRowRecord& record, const RowSink& sink) {
    (record.flags & 2 ? right_ : left_).push_back(record);
    writePairs(sink);
    for (auto* list : {&left_, &right_}) {
        while (list->size() > kMaxAhead) {
            sink(list->front());
            list->pop_front();
        }
    }
}

// Sends records still waiting for a partner as one-hand rows. Without this call the tail of a
// session, or a short session with one hand, would never reach the sink.
void CsvRowPairer::finish(const RowSink& sink) {
    writePairs(sink);
    for (auto* list : {&left_, &right_}) {
        while (!list->empty()) {
            sink(list->front());
            list->pop_front();
        }
    }
}

// Neither QDir nor mkdir() knows "~", so it is replaced here by the home directory.
QString expandStorageDirectory(const QString& dir) {
    QString d = dir.trimmed();
    if (d.startsWith(QLatin1Char('~'))) d = QDir::cleanPath(QDir::homePath() + d.mid(1));
    return d;
}

// The stamp counts whole seconds, so a second session in the same second gets "_2" and the next
// "_3". This only finds a free name; makeSessionFolder() claims it.
QString uniqueSessionFolder(const QString& storageDir, const QDateTime& when) {
    const QString stamp = when.toString(QLatin1String(kSessionStampFormat));
    const QDir parent(storageDir);
    QString name = stamp;
    for (int n = 2; parent.exists(name); ++n) name = stamp + QStringLiteral("_%1").arg(n);
    return parent.filePath(name);
}

bool makeSessionFolder(const QString& storageDir, const QDateTime& when, QString* sessionDir, QString* error) {
    auto failed = [&](const QString& dir, int code) {
        *error = QStringLiteral("mkdir failed: %1: %2")
                     .arg(QDir(dir).absolutePath(), QString::fromStdString(std::generic_category().message(code)));
        // Cleared only after the message is built, because dir may refer to this very string.
        sessionDir->clear();
        return false;
    };
    std::error_code ec;
    // This succeeds when the directory already exists, which suits the parent. The session folder
    // goes through mkdir() instead, which fails on an existing name, so two sessions cannot end up
    // sharing one folder.
    std::filesystem::create_directories(std::filesystem::path(QFile::encodeName(storageDir).toStdString()), ec);
    if (ec) return failed(storageDir, ec.value());
    int code = 0;
    for (int attempt = 0; attempt < 100; ++attempt) {
        *sessionDir = uniqueSessionFolder(storageDir, when);
        if (::mkdir(QFile::encodeName(*sessionDir).constData(), 0777) == 0) return true;
        code = errno;
        if (code != EEXIST) break;  // not a race with another session: a real failure
    }
    return failed(sessionDir->isEmpty() ? storageDir : *sessionDir, code);
}

CsvSessionWriter::CsvSessionWriter() {
    for (auto& s : slots_) s.buffer.reserve(kBufferReserve);
}

CsvSessionWriter::~CsvSessionWriter() = default;

// to_chars() does not follow the process locale, so a decimal comma can never split a cell.
// Infinities become "nan" as well; the reader takes that as 0 in a joint and as a missing tip in a
// tip position.
void CsvSessionWriter::appendFloat(std::string& out, double v) {
    if (!std::isfinite(v)) {
        out.append("nan");
        return;
    }
    // The widest finite float in fixed notation is 47 characters.
    char digits[64];
    const auto r = std::to_chars(digits, digits + sizeof digits, v, std::chars_format::fixed, kCsvDecimalPlaces);
    out.append(digits, r.ptr);
}

// Keeps the first text, so that failures following from it, such as those met in close(), do not
// hide the cause.
void CsvSessionWriter::fail(const QString& text) {
    if (error_.isEmpty()) error_ = text;
}

bool CsvSessionWriter::begin(const QString& storageDir, int exportCoordFrame) {
    if (open_) close();
    error_.clear();
    rowCount_ = rowsOnDisk_ = 0;
    handMask_ = 0;
    exportCoordFrame_ = exportCoordFrame;
    const QDateTime openedAt = QDateTime::currentDateTime();
    startedWallLocal_ = openedAt.toString(QLatin1String(kWallTimeFormat));
    QString error;
    if (!makeSessionFolder(expandStorageDirectory(storageDir), openedAt, &sessionDir_, &error)) {
        qCCritical(lcZeqCsv).noquote() << error;
        fail(error);
        return false;
    }
    // The path is used again in close(); made absolute, it still holds if the working directory
    // changes meanwhile.
    sessionDir_ = QFileInfo(sessionDir_).absoluteFilePath();
    // Written now without hand_mode and again in close(), so a recording that is cut short still
    // has a description.
    writeSessionInfo();
    const char* names[3] = {kCsvPositionFile, kCsvOrientationFile, kCsvTipsFile};
    for (int i = 0; i < 3; ++i) {
        auto file = std::make_unique<QFile>(QDir(sessionDir_).filePath(QLatin1String(names[i])));
        // Unbuffered, so that write() reports a full disk at once and size() shows what was really
        // written; the rollback in flushBuffers() relies on both.
        if (!file->open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered)) {
            qCCritical(lcZeqCsv) << "open failed:" << names[i] << file->errorString();
            fail(QStringLiteral("open failed: %1 %2").arg(QLatin1String(names[i]), file->errorString()));
            return false;
        }
        slots_[i].file = std::move(file);
        slots_[i].buffer.clear();
    }
    slots_[0].buffer = positionHeader();
    slots_[1].buffer = orientationHeader();
    slots_[2].buffer = tipsHeader();
    open_ = true;
    if (!flushBuffers()) {
        open_ = false;
        return false;
    }
    return true;
}

// Only fills the buffers. Nothing here flushes by size, so rows stay in memory until
// flushBuffers() or close() is called.
void CsvSessionWriter::appendRow(const CsvRowRecord& row) {
    if (!open_) return;
    handMask_ |= row.flags;
    const bool present[2] = {(row.flags & 1) != 0, (row.flags & 2) != 0};
    const CsvJointRecord* joints[2] = {row.leftJoints, row.rightJoints};
    const CsvTipRecord* tips[2] = {row.leftTips, row.rightTips};

    std::string& pos = slots_[0].buffer;
    appendUInt(pos, row.timestampNs);
    appendUInt(pos, row.outputSeq);
    appendUInt(pos, row.frameIndex);
    appendUInt(pos, row.flags);
    for (int h = 0; h < 2; ++h) {
        for (int i = 0; i < kCsvJointCount; ++i) {
            // An absent hand still takes its full width, because the reader accepts a position row
            // only with the exact number of columns.
            if (!present[h]) {
                appendRepeated(pos, "0.000000", 3);
                continue;
            }
            for (float v : joints[h][i].pos) appendCell(pos, v);
        }
    }
    endLine(pos);

    std::string& ori = slots_[1].buffer;
    appendUInt(ori, row.timestampNs);
    appendUInt(ori, row.outputSeq);
    for (int h = 0; h < 2; ++h) {
        for (int i = 0; i < kCsvJointCount; ++i) {
            if (!present[h]) {
                // The identity quaternion, w first, so that an absent hand still reads as a valid
                // rotation.
                ori.append("1.000000,");
                appendRepeated(ori, "0.000000", 3);
                continue;
            }
            for (float v : joints[h][i].quat) appendCell(ori, v);
        }
    }
    endLine(ori);

    std::string& tip = slots_[2].buffer;
    appendUInt(tip, row.timestampNs);
    appendUInt(tip, row.outputSeq);
    for (int h = 0; h < 2; ++h) {
        for (int j = 0; j < kTipSlotCount; ++j) {
            // Seven "nan" cells, three for the position and four for the quaternion. The reader
            // marks the tip invalid from the position cells.
            if (!present[h] || !tips[h][j].valid) {
                appendRepeated(tip, "nan", 7);
                continue;
            }
            for (float v : tips[h][j].pos) appendCell(tip, v);
            for (float v : tips[h][j].quat) appendCell(tip, v);
        }
    }
    endLine(tip);
    ++rowCount_;
}

qsizetype CsvSessionWriter::largestBuffer() const {
    qsizetype n = 0;
    for (const auto& s : slots_) n = std::max<qsizetype>(n, static_cast<qsizetype>(s.buffer.size()));
    return n;
}

// Writes the three buffers as one step. If the first file takes its bytes and the second runs out
// of room, both are cut back to their sizes in before, while the third keeps -1 and is left alone.
// Once an error is kept, it returns false without writing until begin() clears the error.
bool CsvSessionWriter::flushBuffers() {
    if (!error_.isEmpty()) return false;
    qint64 before[3] = {-1, -1, -1};
    bool ok = true;
    for (int i = 0; i < 3 && ok; ++i) {
        Slot& s = slots_[i];
        if (!s.file || s.buffer.empty()) continue;
        before[i] = s.file->size();
        // A short write is retried so that the system names the reason.
        const qint64 size = static_cast<qint64>(s.buffer.size());
        qint64 done = 0;
        while (done < size) {
            const qint64 n = s.file->write(s.buffer.data() + done, size - done);
            if (n <= 0) break;
            done += n;
        }
        if (done != size) {
            fail(QStringLiteral("%1: %2").arg(s.file->fileName(), s.file->errorString()));
            ok = false;
        }
    }
    if (!ok) {
        // A row exists in all three files or in none: cut back what went in.
        for (int i = 0; i < 3; ++i) {
            if (before[i] >= 0) slots_[i].file->resize(before[i]);
        }
        return false;
    }
    // Reached only when all three writes succeeded; after a failure the buffers keep their rows
    // and rowsOnDisk_ its old value.
    for (auto& s : slots_) s.buffer.clear();
    rowsOnDisk_ = rowCount_;
    return true;
}

// Ends the session and returns false if any part of it failed. error_ and rowsOnDisk_ are left
// standing, so both can still be asked for until the next begin(). With no session folder it also
// returns false, as there is nowhere to write the description.
bool CsvSessionWriter::close() {
    bool ok = flushBuffers();
    // The description and the syncs still run after a failed flush: the rows
    // already on disk stay a readable session.
    if (!writeSessionInfo()) {
        fail(QStringLiteral("%1: cannot write").arg(QLatin1String(kSessionInfoFile)));
        ok = false;
    }
    for (auto& s : slots_) {
        if (s.file) {
            // Waits until the rows have reached the disk, so that a true result also covers a
            // later power loss.
            if (s.file->isOpen() && ::fsync(s.file->handle()) != 0) {
                fail(QStringLiteral("%1: sync failed").arg(s.file->fileName()));
                ok = false;
            }
            s.file->close();
            s.file.reset();
        }
        s.buffer.clear();
    }
    sessionDir_.clear();
    rowCount_ = 0;
    handMask_ = 0;
    open_ = false;
    return ok;
}

bool CsvSessionWriter::writeSessionInfo() {
    if (sessionDir_.isEmpty()) return false;
    QJsonObject info;
    info.insert(QStringLiteral("format_version"), QStringLiteral("3"));
    info.insert(QStringLiteral("started_wall_local"), startedWallLocal_);
    info.insert(QStringLiteral("nominal_hz"), kCsvNominalHz);
    info.insert(QStringLiteral("delay_ns"), kCsvDelayNs);
    info.insert(QStringLiteral("position_decimal_places"), kCsvDecimalPlaces);
    info.insert(QStringLiteral("quaternion_decimal_places"), kCsvDecimalPlaces);
    info.insert(QStringLiteral("export_coord_frame"), exportCoordFrame_);
    info.insert(QStringLiteral("files"), QJsonArray{QLatin1String(kCsvPositionFile), QLatin1String(kCsvOrientationFile),
                                                    QLatin1String(kCsvTipsFile)});
    static constexpr const char* kHandModes[4] = {nullptr, "left", "right", "both"};
    // handMask_ gathers the flags of the rows appended: right only gives 2, and a left row later
    // makes it 3, "both". With no rows it is 0 and the key is left out, which the reader takes as
    // mode 0.
    if (handMask_ >= 1 && handMask_ <= 3) info.insert(QStringLiteral("hand_mode"), QLatin1String(kHandModes[handMask_]));
    // QSaveFile replaces the old description only on commit(), so a failed rewrite in close()
    // leaves the one from begin() intact.
    QSaveFile file(QDir(sessionDir_).filePath(QLatin1String(kSessionInfoFile)));
    if (!file.open(QIODevice::WriteOnly)) return false;
    file.write(QJsonDocument(info).toJson(QJsonDocument::Indented));
    return file.commit();
}

}  // namespace zeq
