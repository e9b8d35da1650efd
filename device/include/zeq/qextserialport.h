#pragma once

#include <QIODevice>
#include <QString>

#include <mutex>

// Line settings are plain 32-bit enums holding the value that goes on the
// line, so a caller may pass any number and the setters decide what they
// accept (refused values keep the previous setting).

// The rate in bit/s itself, e.g. static_cast<BaudRateType>(921600).
enum BaudRateType : qint32 {};

enum DataBitsType : qint32 { Data5 = 5, Data6 = 6, Data7 = 7, Data8 = 8 };

enum ParityType : qint32 { ParityNone = 0, ParityOdd = 1, ParityEven = 2, ParitySpace = 3 };

enum StopBitsType : qint32 { OneStopBit = 0, TwoStopBits = 1 };

enum FlowType : qint32 { FlowOff = 0, FlowHardware = 1, FlowXonXoff = 2 };

struct PortSettings {
    BaudRateType baudRate = static_cast<BaudRateType>(9600);
    DataBitsType dataBits = Data8;
    ParityType parity = ParityNone;
    StopBitsType stopBits = OneStopBit;
    FlowType flowControl = FlowOff;
    // -1 selects non-blocking device reads and writes.
    qint64 timeoutMs = 10;
};

class QextSerialPortPrivate;

// A Linux tty device as a sequential QIODevice. The line settings live in the
// object and are applied whenever they change while the port is open. All
// public operations take a recursive read-write lock, so a thread other than
// the owner may write to the port while the owner reads it.
class QextSerialPort : public QIODevice {
    Q_OBJECT
    Q_PROPERTY(QString portName READ portName WRITE setPortName)
    Q_PROPERTY(QueryMode queryMode READ queryMode WRITE setQueryMode)

public:
    enum QueryMode { Polling = 0, EventDriven = 1 };
    Q_ENUM(QueryMode)

    // Codes of lastError(); errorString() gives the matching text.
    enum ErrorCode : qulonglong {
        NoError = 0,
        InvalidDescriptor = 1,
        NoMemory = 2,
        Interrupted = 3,
        ReadFailed = 13,
        WriteFailed = 14,
        PermissionDenied = 16,
        WouldBlock = 17,
        OsError = 18,
    };

    explicit QextSerialPort(QueryMode mode = EventDriven, QObject* parent = nullptr);
    QextSerialPort(const QString& name, QueryMode mode, QObject* parent = nullptr);
    QextSerialPort(const PortSettings& settings, QueryMode mode, QObject* parent = nullptr);
    QextSerialPort(const QString& name, const PortSettings& settings, QueryMode mode,
                   QObject* parent = nullptr);
    ~QextSerialPort() override;

    bool isSequential() const override;
    bool open(OpenMode mode) override;
    void close() override;
    // For a device that may already be gone: does not wait for pending output.
    void closeWithoutFlush();
    // Blocks until everything written has left the driver.
    void flush();
    qint64 bytesAvailable() const override;
    bool canReadLine() const override;
    // Reads exactly what bytesAvailable() reports (QIODevice::readAll would
    // loop until the driver runs dry).
    QByteArray readAll();

    QString portName() const;
    QueryMode queryMode() const;
    BaudRateType baudRate() const;
    DataBitsType dataBits() const;
    ParityType parity() const;
    StopBitsType stopBits() const;
    FlowType flowControl() const;
    qulonglong lastError() const;
    QString errorString() const;
    // Writers on more than one thread: every write takes this lock, and a
    // writer that sends one message in several writes holds it across them,
    // so that no other thread's bytes land inside the message. It is
    // recursive, so the holder's own writes go through.
    std::recursive_mutex& writeLock() const;
    // Modem lines: 0x01 CTS, 0x02 DSR, 0x04 DCD, 0x08 RI, 0x10 RTS, 0x20 DTR,
    // 0x40 secondary transmit, 0x80 secondary receive; 0 when closed.
    unsigned long lineStatus();

public slots:
    void setPortName(const QString& name);
    void setQueryMode(QueryMode mode);
    void setBaudRate(BaudRateType rate);
    void setDataBits(DataBitsType bits);
    void setParity(ParityType parity);
    void setStopBits(StopBitsType bits);
    void setFlowControl(FlowType flow);
    void setTimeout(long millisec);
    void setDtr(bool set = true);
    void setRts(bool set = true);

protected:
    qint64 readData(char* data, qint64 maxSize) override;
    qint64 writeData(const char* data, qint64 size) override;

private slots:
    void _q_canRead();

private:
    Q_DISABLE_COPY(QextSerialPort)
    QextSerialPortPrivate* const d;
    friend class QextSerialPortPrivate;
};
