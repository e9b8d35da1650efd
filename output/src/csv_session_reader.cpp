#include <zeq/csv_session.h>
#include <zeq/csv_session_reader.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <string_view>
#include <vector>

namespace zeq {

namespace {

constexpr std::uint64_t kNsPerMs = 1'000'000;
constexpr int kTipCells = 7;
// A tips row of another tool's, without the forearm.
constexpr int kFiveTipColumns = 2 + 2 * 5 * kTipCells;

// Opens only regular files: a FIFO or a device in the session folder would
// block or never end.
std::FILE* openRegular(const QString& path) {
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return nullptr;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    std::FILE* f = ::fdopen(fd, "rb");
    if (!f) ::close(fd);
    return f;
}

// One line split at commas, empty fields kept; the fields point into buf.
struct Line {
    char buf[CsvSessionReader::kLineBufferBytes];
    std::vector<std::string_view> cells;
    bool terminated = false;  // the read ended with the line feed
    bool last = false;        // nothing follows it in the file

    // With splitLastOnly only the file's last line is split into cells.
    bool read(std::FILE* f, bool splitLastOnly = false) {
        cells.clear();
        if (!f || !std::fgets(buf, sizeof buf, f)) return false;
        std::string_view s(buf);
        terminated = !s.empty() && s.back() == '\n';
        const int next = std::getc(f);
        last = next == EOF;
        if (!last) std::ungetc(next, f);
        if (splitLastOnly && !last) return true;
        while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
        while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
        for (;;) {
            const auto comma = s.find(',');
            cells.push_back(s.substr(0, comma));
            if (comma == std::string_view::npos) break;
            s.remove_prefix(comma + 1);
        }
        return true;
    }

    bool blank() const { return cells.size() == 1 && cells[0].empty(); }

    // The recorder ends every line with a line feed and writes whole rows,
    // so a last line without one, or with fewer cells than a row, is what a
    // killed process or a power loss left of the row being written.
    bool cutRow(int columns) const {
        return last && !blank() &&
               (!terminated || cells.size() < static_cast<std::size_t>(columns));
    }
};

// Lines after the header that a row can be read from: all but a cut last
// one. The tips file's shortest row has five tips per hand.
std::int64_t wholeLineCount(std::FILE* f, int columns) {
    std::int64_t count = 0;
    Line line;
    while (line.read(f, true)) {
        if (!line.cutRow(columns)) ++count;
    }
    return count;
}

bool parseU64(std::string_view cell, std::uint64_t& out) {
    if (cell.empty()) return false;
    const auto r = std::from_chars(cell.data(), cell.data() + cell.size(), out);
    return r.ec == std::errc() && r.ptr == cell.data() + cell.size();
}

bool parseU32(std::string_view cell, std::uint32_t& out) {
    std::uint64_t v = 0;
    if (!parseU64(cell, v) || v > 0xFFFFFFFFull) return false;
    out = static_cast<std::uint32_t>(v);
    return true;
}

// A decimal float as another tool may write it: fixed or with an exponent,
// a leading "+" or "-", read as a double and never through the process
// locale. Only finite values within a float's range are cells: an infinity,
// whether spelt out or reached by a value too large for a float, would reach
// the view and the outputs, so it fails the row as other malformed text does.
// "nan" in any letter case (printf may sign it) reads as 0 and sets missing.
bool parseFloat(std::string_view cell, float& out, bool* missing = nullptr) {
    if (cell.size() > 1 && cell.front() == '+' && cell[1] != '-' && cell[1] != '+') cell.remove_prefix(1);
    if (cell.empty()) return false;
    double value = 0.0;
    const auto r = std::from_chars(cell.data(), cell.data() + cell.size(), value, std::chars_format::general);
    if (r.ec != std::errc() || r.ptr != cell.data() + cell.size()) return false;
    if (std::isnan(value)) {
        std::string_view word = cell;
        if (word.front() == '-' || word.front() == '+') word.remove_prefix(1);
        // ASCII case folding: tolower would follow the locale.
        const auto is = [](char c, char lower) { return c == lower || c == lower - ('a' - 'A'); };
        if (word.size() != 3 || !is(word[0], 'n') || !is(word[1], 'a') || !is(word[2], 'n')) return false;
        out = 0.0f;
        if (missing) *missing = true;
        return true;
    }
    const float narrowed = static_cast<float>(value);
    if (!std::isfinite(narrowed)) return false;
    out = narrowed;
    return true;
}

void setIdentity(float q[4]) {
    q[0] = 1.0f;
    q[1] = q[2] = q[3] = 0.0f;
}

bool parsePositionRow(const Line& line, CsvSessionRow& row) {
    if (line.cells.size() != static_cast<std::size_t>(kCsvPositionColumns)) return false;
    std::uint32_t flags = 0;
    if (!parseU64(line.cells[0], row.timestampNs) || !parseU64(line.cells[1], row.outputSeq) ||
        !parseU32(line.cells[2], row.frameIndex) || !parseU32(line.cells[3], flags))
        return false;
    row.flags = static_cast<std::uint8_t>(flags & 0xFF);
    std::size_t c = 4;
    for (auto* joints : {row.leftJointPos, row.rightJointPos}) {
        for (int i = 0; i < 20; ++i) {
            for (int k = 0; k < 3; ++k) {
                if (!parseFloat(line.cells[c++], joints[i][k])) return false;
            }
        }
    }
    return true;
}

bool sameRowKey(const Line& line, const CsvSessionRow& row) {
    std::uint64_t ts = 0, seq = 0;
    return parseU64(line.cells[0], ts) && parseU64(line.cells[1], seq) && ts == row.timestampNs &&
           seq == row.outputSeq;
}

void readOrientationRow(std::FILE* f, CsvSessionRow& row) {
    Line line;
    bool ok = f && line.read(f) && line.cells.size() == static_cast<std::size_t>(kCsvOrientationColumns) &&
              sameRowKey(line, row);
    std::size_t c = 2;
    for (auto* quats : {row.leftJointQuat, row.rightJointQuat}) {
        for (int i = 0; i < 20 && ok; ++i) {
            for (int k = 0; k < 4 && ok; ++k) ok = parseFloat(line.cells[c++], quats[i][k]);
        }
    }
    if (!ok) {
        for (auto* quats : {row.leftJointQuat, row.rightJointQuat}) {
            for (int i = 0; i < 20; ++i) setIdentity(quats[i]);
        }
    }
}

void readTipsRow(std::FILE* f, CsvSessionRow& row) {
    if (!f) return;
    Line line;
    const bool lineOk = line.read(f) &&
                        (line.cells.size() == static_cast<std::size_t>(kFiveTipColumns) ||
                         line.cells.size() == static_cast<std::size_t>(kCsvTipColumns)) &&
                        sameRowKey(line, row);
    bool ok = lineOk;
    if (ok) {
        const int tipsPerHand = static_cast<int>(line.cells.size() - 2) / (2 * kTipCells);
        std::size_t c = 2;
        float (*pos[2])[3] = {row.leftTipPos, row.rightTipPos};
        float (*quat[2])[4] = {row.leftTipQuat, row.rightTipQuat};
        std::uint8_t* valid[2] = {row.leftTipValid, row.rightTipValid};
        for (int h = 0; h < 2 && ok; ++h) {
            for (int j = 0; j < kTipSlotCount; ++j) setIdentity(quat[h][j]);
            for (int j = 0; j < tipsPerHand && ok; ++j) {
                bool missing = false;
                for (int k = 0; k < 3 && ok; ++k) ok = parseFloat(line.cells[c++], pos[h][j][k], &missing);
                for (int k = 0; k < 4 && ok; ++k) ok = parseFloat(line.cells[c++], quat[h][j][k]);
                valid[h][j] = missing ? 0 : 1;
            }
        }
    }
    if (!ok) {
        std::memset(row.leftTipValid, 0, sizeof row.leftTipValid);
        std::memset(row.rightTipValid, 0, sizeof row.rightTipValid);
    }
}

}  // namespace

CsvSessionReader::~CsvSessionReader() { close(); }

void CsvSessionReader::closeFiles() {
    for (auto*& f : files_) {
        if (f) std::fclose(f);
        f = nullptr;
    }
}

void CsvSessionReader::close() {
    closeFiles();
    open_ = false;
    info_ = CsvSessionInfoRecord{};
    positionPath_.clear();
    frameCount_ = 0;
    lastRowCut_ = false;
    readIndex_ = -1;
    firstFrameMs_ = lastFrameMs_ = 0;
}

namespace {

// The session description, or a null document when it is missing, cannot be
// read or is larger than any description a recorder writes.
QJsonDocument readSessionJson(const QString& folder) {
    QFile file(QDir(folder).filePath(QLatin1String(kSessionInfoFile)));
    if (!QFileInfo(file.fileName()).isFile() || !file.open(QIODevice::ReadOnly)) return {};
    const QByteArray bytes = file.read(CsvSessionReader::kMaxSessionInfoBytes + 1);
    if (bytes.size() > CsvSessionReader::kMaxSessionInfoBytes) return {};
    return QJsonDocument::fromJson(bytes);
}

}  // namespace

void CsvSessionReader::readSessionInfo() {
    const QJsonDocument doc = readSessionJson(info_.folder);
    if (!doc.isObject()) return;
    const QJsonObject o = doc.object();
    info_.formatVersion = o.value(QStringLiteral("format_version")).toString();
    const QJsonValue hz = o.value(QStringLiteral("nominal_hz"));
    if (hz.isDouble() && hz.toDouble() == std::floor(hz.toDouble()) && hz.toDouble() > 0 && hz.toDouble() <= 1e6)
        info_.nominalHz = static_cast<int>(hz.toDouble());
    const QString mode = o.value(QStringLiteral("hand_mode")).toString().trimmed().toLower();
    info_.handMode = mode == QLatin1String("left") ? 1 : mode == QLatin1String("right") ? 2 : mode == QLatin1String("both") ? 3 : 0;
    const QJsonValue frame = o.value(QStringLiteral("export_coord_frame"));
    if (frame.isDouble()) info_.exportCoordFrame = frame.toInt(1);
}

bool CsvSessionReader::openFiles() {
    closeFiles();
    const QDir dir(info_.folder);
    files_[0] = openRegular(positionPath_);
    files_[1] = openRegular(dir.filePath(QLatin1String(kCsvOrientationFile)));
    files_[2] = openRegular(dir.filePath(QLatin1String(kCsvTipsFile)));
    return files_[0] != nullptr;
}

QString CsvSessionReader::open(const QString& folder, bool* failed) {
    auto refuse = [&](const QString& text) {
        close();
        if (failed) *failed = true;
        return text;
    };
    close();
    if (failed) *failed = false;
    const QFileInfo folderInfo(folder);
    if (!folderInfo.isDir()) return refuse(QStringLiteral("会话目录不存在: %1").arg(folder));
    info_.folder = folderInfo.absoluteFilePath();
    const QDir dir(info_.folder);
    readSessionInfo();

    {
        const QJsonDocument doc = readSessionJson(info_.folder);
        const QJsonValue files = doc.isObject() ? doc.object().value(QStringLiteral("files")) : QJsonValue();
        if (files.isArray()) {
            bool bvh = false, csv = false;
            for (const QJsonValue& v : files.toArray()) {
                if (!v.isString()) continue;
                const QString name = v.toString().toLower();
                bvh = bvh || name.endsWith(QLatin1String(".bvh"));
                csv = csv || name.endsWith(QLatin1String(".csv"));
            }
            if (bvh && !csv) return refuse(QStringLiteral("当前仅支持 CSV 回放，该目录是 BVH 会话:\n%1").arg(info_.folder));
        }
    }

    positionPath_ = dir.filePath(QLatin1String(kCsvPositionFile));
    if (!QFileInfo::exists(positionPath_)) {
        const bool bvh = QFileInfo::exists(dir.filePath(QStringLiteral("left_hand.bvh"))) ||
                         QFileInfo::exists(dir.filePath(QStringLiteral("right_hand.bvh")));
        return refuse(bvh ? QStringLiteral("当前仅支持 CSV 回放，该目录是 BVH 会话（缺少 joints_position.csv）:\n%1").arg(info_.folder)
                          : QStringLiteral("缺少必要文件 joints_position.csv:\n%1").arg(info_.folder));
    }
    const QString positionPath = positionPath_;
    if (!openFiles()) return refuse(QStringLiteral("无法打开 joints_position.csv:\n%1").arg(positionPath));
    Line header;
    if (!header.read(files_[0])) return refuse(QStringLiteral("joints_position.csv 缺少表头或为空:\n%1").arg(positionPath));
    for (int i = 1; i < 3; ++i) {
        if (files_[i] && !header.read(files_[i])) {
            std::fclose(files_[i]);
            files_[i] = nullptr;
        }
    }
    open_ = true;
    readIndex_ = -1;
    if (!countRows()) return refuse(QStringLiteral("无法索引回放数据行（文件格式异常）:\n%1").arg(positionPath));
    if (frameCount_ < 1) return refuse(QStringLiteral("回放数据为空（0 帧）:\n%1").arg(positionPath));
    return {};
}

// Each row is written to all three files, so a recording cut short may hold
// its last rows in the position file only, or a part of one: only the rows
// whole in every file that is there count, and the cut is remembered.
bool CsvSessionReader::countRows() {
    frameCount_ = 0;
    firstFrameMs_ = lastFrameMs_ = 0;
    lastRowCut_ = false;
    std::int64_t wholeLines = std::numeric_limits<std::int64_t>::max();
    if (files_[1])
        wholeLines = std::min(wholeLines, wholeLineCount(files_[1], kCsvOrientationColumns));
    if (files_[2]) wholeLines = std::min(wholeLines, wholeLineCount(files_[2], kFiveTipColumns));
    Line line;
    for (std::int64_t n = 0; line.read(files_[0]); ++n) {
        if (line.cutRow(kCsvPositionColumns) || (n >= wholeLines && !line.blank())) {
            lastRowCut_ = true;
            break;
        }
        std::uint64_t ts = 0;
        if (line.cells.size() != static_cast<std::size_t>(kCsvPositionColumns) || !parseU64(line.cells[0], ts)) continue;
        const qint64 ms = static_cast<qint64>(ts / kNsPerMs);
        if (frameCount_ == 0) firstFrameMs_ = ms;
        lastFrameMs_ = ms;
        if (frameCount_ == INT32_MAX) break;
        ++frameCount_;
    }
    return rewind();
}

bool CsvSessionReader::rewind() {
    if (!open_) return false;
    readIndex_ = -1;
    if (!openFiles()) return false;
    Line header;
    if (!header.read(files_[0])) return false;
    for (int i = 1; i < 3; ++i) header.read(files_[i]);
    return true;
}

bool CsvSessionReader::readNext(CsvSessionRow& row) {
    // Past the counted rows is at most a cut one.
    if (!open_ || readIndex_ + 1 >= frameCount_) return false;
    std::memset(&row, 0, sizeof row);
    Line line;
    if (!line.read(files_[0]) || !parsePositionRow(line, row)) return false;
    readOrientationRow(files_[1], row);
    readTipsRow(files_[2], row);
    ++readIndex_;
    return true;
}

bool CsvSessionReader::readFrameAt(int index, CsvSessionRow& row) {
    if (index < 0 || index >= frameCount_ || !rewind()) return false;
    for (int i = 0; i <= index; ++i) {
        if (!readNext(row)) return false;
    }
    return true;
}

}  // namespace zeq
