/*
 * Checks binary datagrams and turns them into a tracker frame, controller state, connection bytes
 * and two wrist rows. Bytes come in through readPending(), which drains the socket, or directly
 * through parseDatagram(); both lead to parse(), where stored data changes only after the length,
 * header and CRC have passed. start() begins with stop(), which empties the data state, so a new
 * session does not show values from the last one.
 */
#include <zeq/pico_tracker_receiver.h>

#include <zelora_magsensor/crc32.h>

#include <QDateTime>
#include <QUdpSocket>

#include <cmath>
#include <cstring>

namespace zeq {

namespace {

constexpr double kRadToDeg = 57.29577951308232;
// Records 24 to 29 exist in both forms; the two controller records, 30 and 31, follow directly, so
// one loop over up to eight devices covers them all.
constexpr int kFirstDeviceRecord = 24;
constexpr int kFirstController = 30;
constexpr float kButtonPressed = 0.5f;

// Copied with memcpy because records start at offset 10, where floats are not aligned to four
// bytes. The bytes are taken in host order, unlike uint32At(), which builds a little-endian value
// on any host.
float floatAt(const char* data, qsizetype offset) {
    float v;
    std::memcpy(&v, data + offset, sizeof v);
    return v;
}

std::uint32_t uint32At(const char* data, qsizetype offset) {
    const auto* b = reinterpret_cast<const unsigned char*>(data + offset);
    return std::uint32_t(b[0]) | std::uint32_t(b[1]) << 8 | std::uint32_t(b[2]) << 16 |
           std::uint32_t(b[3]) << 24;
}

// Float r of record k.
float recordFloat(const char* data, int record, int index) {
    // Float 3 of record 20 lies at 10 + 20 * 76 + 3 * 4 = 1542. Nothing is checked here; parse()
    // has to verify the length first.
    return floatAt(data, PicoTrackerReceiver::kFirstRecordOffset +
                             qsizetype(record) * PicoTrackerReceiver::kRecordBytes + index * 4);
}

// Limits the value before the cast, since converting a NaN or an out-of-range float to an integer
// is undefined. In between it rounds: 0.4 gives 0, 2.5 gives 3.
std::uint8_t connectionByte(float v) {
    if (std::isnan(v) || v < 0.0f) return 0;
    if (v >= 255.0f) return 255;
    return static_cast<std::uint8_t>(v + 0.5f);
}

void readController(const char* data, int record, std::uint32_t* buttons, float stick[2]) {
    std::uint32_t bits = 0;
    // Floats 7 to 11 set bits 1 to 5, and bit 0 stays clear. With floats 7 and 9 pressed the
    // result is 2 + 8 = 10. A NaN compares false and counts as released.
    for (int n = 1; n <= 5; ++n) {
        if (recordFloat(data, record, 6 + n) >= kButtonPressed) bits |= 1u << n;
    }
    *buttons = bits;
    stick[0] = recordFloat(data, record, 13);
    stick[1] = recordFloat(data, record, 14);
}

void setWaiting(QList<TrackerPose>& rows, bool connected, const QString& text) {
    for (TrackerPose& row : rows) {
        row.connected = connected;
        row.stateText = text;
    }
}

}  // namespace

void quaternionToEulerDeg(double x, double y, double z, double w, double* roll, double* pitch,
                          double* yaw) {
    if (roll) *roll = std::atan2(2.0 * (w * x + y * z), 1.0 - 2.0 * (x * x + y * y)) * kRadToDeg;
    if (pitch) {
        const double s = 2.0 * (w * y - x * z);
        // Rounding can push s slightly past 1, where asin gives NaN; such values become exactly 90
        // or -90 degrees.
        const double p = std::fabs(s) >= 1.0 ? std::copysign(M_PI / 2.0, s) : std::asin(s);
        *pitch = p * kRadToDeg;
    }
    if (yaw) *yaw = std::atan2(2.0 * (w * z + x * y), 1.0 - 2.0 * (y * y + z * z)) * kRadToDeg;
}

PicoTrackerReceiver::PicoTrackerReceiver() { buffer_.resize(kLongLength); }

PicoTrackerReceiver::~PicoTrackerReceiver() { stop(); }

TrackerPose PicoTrackerReceiver::makeRow(int id) {
    TrackerPose row;
    row.id = id;
    row.serial = QString::number(id);
    row.stateText = QStringLiteral("未跟踪");
    return row;
}

// The row ids 20 and 21 are also the record numbers that applyRecords() reads, so they must stay
// valid record indices.
void PicoTrackerReceiver::ensureRows() {
    if (rows_.size() == 2) return;
    rows_ = {makeRow(kLeftWristRecord), makeRow(kRightWristRecord)};
}

bool PicoTrackerReceiver::start(quint16 port, QString* error) {
    stop();
    ensureRows();
    // Also serves the failure before a socket exists, as deleting null does nothing. port_ is not
    // touched, so port() keeps the last port that was bound.
    const auto fail = [&](const QString& reason) {
        lastError_ = QStringLiteral("UDP bind 失败(%1): %2").arg(port).arg(reason);
        if (error) *error = lastError_;
        delete socket_;
        socket_ = nullptr;
        listening_ = false;
        return false;
    };
    QHostAddress address;
    if (!address.setAddress(listenAddress_.trimmed())) {
        return fail(QStringLiteral("监听地址无效: \"%1\"").arg(listenAddress_));
    }
    socket_ = new QUdpSocket;
    // Exclusive: another program on the port would otherwise share the stream.
    if (!socket_->bind(address, port, QAbstractSocket::DontShareAddress)) {
        return fail(socket_->errorString());
    }
    port_ = port;
    listening_ = true;
    lastError_.clear();
    setWaiting(rows_, true, QStringLiteral("等待数据"));
    return true;
}

// Keeps the total count, port, listen address and last error. Clearing sender_ lets the next
// session accept another headset.
void PicoTrackerReceiver::stop() {
    if (socket_) {
        socket_->close();
        delete socket_;
        socket_ = nullptr;
    }
    listening_ = false;
    hasFrame_ = false;
    frame_ = PicoTrackerFrame{};
    controller_ = PicoControllerState{};
    connection_ = 0;
    lastDatagramMs_ = 0;
    lastDatagramMonotonicMs_ = 0;
    receivedCount_ = 0;
    sender_.clear();
    for (TrackerPose& row : rows_) {
        TrackerPose cleared = makeRow(row.id);
        cleared.serial = row.serial;
        cleared.stateText = QStringLiteral("未连接");
        row = cleared;
    }
}

QList<TrackerPose> PicoTrackerReceiver::readPending() {
    ensureRows();
    if (!listening_ || !socket_) return rows_;
    for (int n = 0; n < kMaxDatagramsPerRead && socket_->hasPendingDatagrams(); ++n) {
        const qint64 size = socket_->pendingDatagramSize();
        QHostAddress from;
        // Only the two valid lengths fit the buffer; anything else is read
        // truncated (which discards it) and then refused by its size.
        const qint64 got = socket_->readDatagram(buffer_.data(), buffer_.size(), &from);
        // The size was read before the datagram was taken off the queue. One of 3000 bytes gives
        // size 3000 but got 2446, so its cut-off start is not mistaken for a long datagram.
        if (got < 0 || size != got) continue;
        if (!sender_.isNull() && from != sender_) continue;
        // Only a datagram that parses fixes the sender, so stray traffic cannot claim the session.
        // The address alone is compared, not the port.
        if (parse(buffer_.constData(), got) && sender_.isNull()) sender_ = from;
    }
    return rows_;
}

// Works without a socket and neither checks nor sets the sender.
bool PicoTrackerReceiver::parseDatagram(const QByteArray& data) {
    return parse(data.constData(), data.size());
}

bool PicoTrackerReceiver::parse(const char* data, qsizetype length) {
    // This check keeps all later reads in bounds: 10 + 30 * 76 + 4 = 2294 and 10 + 32 * 76 + 4 =
    // 2446, the last four bytes being the CRC.
    if (length != kShortLength && length != kLongLength) return false;
    if (static_cast<unsigned char>(data[0]) != 0xAA || static_cast<unsigned char>(data[1]) != 0x55)
        return false;
    const std::uint32_t crc =
        zelora_magsensor::crc32(reinterpret_cast<const std::uint8_t*>(data), std::size_t(length - 4));
    if (crc != uint32At(data, length - 4)) return false;

    ++receivedCount_;
    ++totalReceivedCount_;
    ensureRows();
    // Keeps the first 10 of each record's 19 floats, for records 0 to 29.
    for (int r = 0; r < PicoTrackerFrame::kEntries; ++r) {
        for (int i = 0; i < PicoTrackerFrame::kValuesPerEntry; ++i) frame_.entries[r][i] = recordFloat(data, r, i);
    }
    hasFrame_ = true;
    lastDatagramMs_ = QDateTime::currentMSecsSinceEpoch();
    lastDatagramMonotonicMs_ = clock_();
    applyRecords(data, length == kLongLength);
    if (!lastError_.isEmpty()) lastError_.clear();
    return true;
}

void PicoTrackerReceiver::applyRecords(const char* data, bool longForm) {
    // Cleared first, so a short datagram after a long one releases buttons and sticks instead of
    // leaving them held.
    controller_ = PicoControllerState{};
    std::uint8_t bytes[8] = {};
    if (longForm) {
        readController(data, kFirstController, &controller_.leftButtons, controller_.leftStick);
        readController(data, kFirstController + 1, &controller_.rightButtons, controller_.rightStick);
    }
    // In the short form bytes 6 and 7 stay zero. On a little-endian host device k fills bits 8k to
    // 8k + 7 of the flags, so the top 16 bits are then zero.
    const int devices = longForm ? 8 : 6;
    for (int k = 0; k < devices; ++k) bytes[k] = connectionByte(recordFloat(data, kFirstDeviceRecord + k, 18));
    std::memcpy(&connection_, bytes, sizeof bytes);

    for (TrackerPose& row : rows_) {
        const int r = row.id;
        // Metres become millimetres: 0.25 is stored as 250.
        for (int a = 0; a < 3; ++a) row.position[a] = double(recordFloat(data, r, a)) * 1000.0;
        const double x = recordFloat(data, r, 3), y = recordFloat(data, r, 4), z = recordFloat(data, r, 5),
                     w = recordFloat(data, r, 6);
        // The datagram has the order x, y, z, w, while the row stores w first.
        row.quaternion[0] = w;
        row.quaternion[1] = x;
        row.quaternion[2] = y;
        row.quaternion[3] = z;
        quaternionToEulerDeg(x, y, z, w, &row.roll, &row.pitch, &row.yaw);
        row.connected = true;
        row.poseValid = true;
        row.stateText = QStringLiteral("跟踪中");
    }
}

bool PicoTrackerReceiver::trackerFrame(PicoTrackerFrame* out) const {
    // On false the output is left as it was.
    if (!hasFrame_ || !out) return false;
    *out = frame_;
    return true;
}

// Gives no sign of missing data: before the first datagram, after stop() and after a short
// datagram the state is all zeros.
void PicoTrackerReceiver::controllerState(PicoControllerState* out) const {
    if (out) *out = controller_;
}

void PicoTrackerReceiver::connectionFlags(quint64* out) const {
    if (out) *out = connection_;
}

}  // namespace zeq
