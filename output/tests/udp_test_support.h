#pragma once

// Shared by the output tests: a Qt application for the send thread's event
// loop, a UDP receiver on 127.0.0.1 at a port the system picks, and a
// decoder of the wire formats written from their layout tables alone.

#include <qttestutil/event_loop.h>
#include <qttestutil/hang_guard.h>

#include <zeq/hand_frame_snapshot.h>
#include <zeq/output_coordinator.h>

#include <QByteArray>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QHostAddress>
#include <QSemaphore>
#include <QThread>
#include <QUdpSocket>
#include <QVariant>

#include <chrono>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace outtest {

using qttestutil::coreApp;
using qttestutil::pumpUntil;

// The body packet's checksum, bit by bit: reflected 0xEDB88320, start 1,
// no final inversion.
inline std::uint32_t referenceCrc(const std::uint8_t* data, std::size_t size) {
    std::uint32_t crc = 1;
    for (std::size_t i = 0; i < size; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ ((crc & 1u) ? 0xEDB88320u : 0u);
    }
    return crc;
}

struct Datagram {
    QByteArray bytes;
    std::int64_t receivedNs = 0;
};

class Receiver {
public:
    Receiver() {
        coreApp();
        EXPECT_TRUE(socket_.bind(QHostAddress(QHostAddress::LocalHost), 0));
        socket_.setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, QVariant(4 * 1024 * 1024));
    }
    quint16 port() const { return socket_.localPort(); }

    // Every datagram that arrives within timeoutMs (or until count arrived).
    std::vector<Datagram> collect(int timeoutMs, std::size_t count = SIZE_MAX) {
        std::vector<Datagram> out;
        QDeadlineTimer deadline(timeoutMs);
        while (out.size() < count && !deadline.hasExpired()) {
            if (!socket_.hasPendingDatagrams() && !socket_.waitForReadyRead(5)) continue;
            while (socket_.hasPendingDatagrams() && out.size() < count) {
                Datagram d;
                d.bytes.resize(static_cast<int>(socket_.pendingDatagramSize()));
                socket_.readDatagram(d.bytes.data(), d.bytes.size());
                d.receivedNs = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count();
                out.push_back(std::move(d));
            }
        }
        return out;
    }
    // Waits for `count` datagrams, as long as any busy machine needs.
    std::vector<Datagram> expect(std::size_t count, int timeoutMs = qttestutil::kHangMs) {
        return collect(timeoutMs, count);
    }

private:
    QUdpSocket socket_;
};

// ---- decoder

template <typename T>
T field(const QByteArray& b, int offset) {
    T v;
    std::memcpy(&v, b.constData() + offset, sizeof v);
    return v;
}

inline std::string text4(const QByteArray& b, int offset) { return std::string(b.constData() + offset, 4); }

struct Pose {
    float pos[3];
    float quat[4];
};

struct HandHeader {
    std::string magic;
    int version;
    int hand;
    std::uint32_t counter;
    std::uint64_t stamp;
    std::string axisTag;
};

inline HandHeader decodeHeader(const QByteArray& b) {
    return {text4(b, 0), static_cast<std::uint8_t>(b[4]), static_cast<std::uint8_t>(b[5]),
            field<std::uint32_t>(b, 8), field<std::uint64_t>(b, 12), text4(b, 20)};
}

inline Pose poseAt(const QByteArray& b, int offset) {
    Pose p;
    for (int k = 0; k < 3; ++k) p.pos[k] = field<float>(b, offset + 4 * k);
    for (int k = 0; k < 4; ++k) p.quat[k] = field<float>(b, offset + 12 + 4 * k);
    return p;
}

// MVQT: tip records of 32 (v2) or 56 (v3) bytes from 24.
struct MvqtTip {
    Pose pose;
    float accel[3] = {};
    float gyro[3] = {};
    int valid;
};

inline MvqtTip mvqtTip(const QByteArray& b, int j) {
    const int version = static_cast<std::uint8_t>(b[4]);
    const int stride = version == 3 ? 56 : 32;
    const int at = 24 + stride * j;
    MvqtTip t;
    t.pose = poseAt(b, at);
    if (version == 3) {
        for (int k = 0; k < 3; ++k) t.accel[k] = field<float>(b, at + 28 + 4 * k);
        for (int k = 0; k < 3; ++k) t.gyro[k] = field<float>(b, at + 40 + 4 * k);
        t.valid = static_cast<std::uint8_t>(b[at + 52]);
    } else {
        t.valid = static_cast<std::uint8_t>(b[at + 28]);
    }
    return t;
}

struct SourceImu {
    float accel[3];
    float gyro[3];
};
inline SourceImu mvqtSourceImu(const QByteArray& b) {
    const int at = static_cast<std::uint8_t>(b[4]) == 3 ? 360 : 216;
    SourceImu s;
    for (int k = 0; k < 3; ++k) s.accel[k] = field<float>(b, at + 4 * k);
    for (int k = 0; k < 3; ++k) s.gyro[k] = field<float>(b, at + 12 + 4 * k);
    return s;
}

struct Qtvx {
    HandHeader header;
    int pointCount;
    int flags;
    std::vector<Pose> points;
};
inline Qtvx decodeQtvx(const QByteArray& b) {
    Qtvx q{decodeHeader(b), static_cast<std::uint8_t>(b[6]), static_cast<std::uint8_t>(b[7]), {}};
    for (int k = 0; k < q.pointCount && 24 + 28 * (k + 1) <= b.size(); ++k) q.points.push_back(poseAt(b, 24 + 28 * k));
    return q;
}

// ---- snapshots

// A hand with every tip valid at distinct positions and a solved IK.
inline zeq::HandFrameSnapshot sampleSnapshot(int hand, int counter) {
    zeq::HandFrameSnapshot s;
    s.hand = hand;
    s.frameCounter = counter;
    s.timestampNs = 1000 + counter;
    for (int j = 0; j < zeq::kTipSlotCount; ++j) {
        s.tipPos[j][0] = 0.01f * j;
        s.tipQuat[j][0] = 1.0f;
        s.tipValid[j] = 1;
    }
    for (int k = 0; k < zeq::kKeypointCount; ++k) {
        s.jointPos[k][0] = 0.001f * k;
        s.jointPos[k][1] = 0.002f * k;
        s.jointPos[k][2] = 0.003f * k;
        s.jointQuat[k][0] = 1.0f;
    }
    s.ikValid = 1;
    return s;
}

// Exposes the send-thread seam: hold() parks the send thread until release().
class TestCoordinator : public zeq::OutputCoordinator {
public:
    using zeq::OutputCoordinator::OutputCoordinator;
    using zeq::OutputCoordinator::postToSendThread;

    void hold() {
        auto entered = std::make_shared<QSemaphore>();
        postToSendThread([entered, gate = gate_] {
            entered->release();
            gate->acquire();
        });
        entered->acquire();
    }
    void release() { gate_->release(); }
    // For a thread that releases the hold while this object is being destroyed.
    std::shared_ptr<QSemaphore> gate() const { return gate_; }

private:
    std::shared_ptr<QSemaphore> gate_ = std::make_shared<QSemaphore>();
};

// Waits until the send thread has run everything posted so far.
inline void flushSendThread(TestCoordinator& c) {
    auto done = std::make_shared<QSemaphore>();
    c.postToSendThread([done] { done->release(); });
    done->acquire();
}

}  // namespace outtest
