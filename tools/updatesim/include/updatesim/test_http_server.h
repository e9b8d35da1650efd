/*
 * The object lives on its own thread, where all socket work runs, while callers use the
 * mutex-guarded switches, request list and log from theirs. accept() gathers a request's head,
 * answer() records it, copies the switches and picks the reply, and pump() streams a file body as
 * the socket drains. The constructor returns after the listen attempt, and the destructor deletes
 * the listening socket on the server's thread before ending that thread.
 */
#pragma once

// A small HTTP/1.1 server for the update tests, benchmarks and the
// zelora_updatesim program: serves the files of one folder on 127.0.0.1 (a
// free port unless one is given) from its own thread, one request per
// connection, with byte ranges and switches for the ways real servers
// misbehave.

#include <QByteArray>
#include <QFile>
#include <QHash>
#include <QHostAddress>
#include <QMutex>
#include <QMutexLocker>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

#include <functional>
#include <memory>

namespace updatetest {

struct ServerSwitches {
    bool ignoreRange = false;        // answer a range request with 200 and the whole file
    bool answer416 = false;          // answer a range request with 416
    // -1 turns it off; 0 sends the headers and no body.
    qint64 dropAfterBytes = -1;      // cut an installer answer after this many body bytes
    // 0 turns it off. The login redirect and the /login page are checked first and win over it.
    int fixedStatus = 0;             // 401, 403, 404, 500: every answer has it
    bool redirectToLogin = false;    // every path but /login redirects there
    QByteArray contentType = "application/octet-stream";
    QByteArray extraBody;            // appended to every file body (announced in Content-Length)
    bool dropOnce = true;            // dropAfterBytes applies to the next installer answer only
};

// The path is kept as received, with its query and percent escapes.
struct SeenRequest {
    QByteArray path;
    QByteArray range;  // the Range header, empty when none
};

class TestHttpServer : public QObject {
public:
    // Port 0 takes a free one; port() is 0 when the port could not be had.
    explicit TestHttpServer(QString folder, quint16 port = 0) : folder_(std::move(folder)) {
        thread_.start();
        moveToThread(&thread_);
        // Blocking, so port_ is settled before the constructor returns and port() can read it
        // without the mutex.
        QMetaObject::invokeMethod(this, [this, port] { listen(port); }, Qt::BlockingQueuedConnection);
    }
    ~TestHttpServer() override {
        // The server and the sockets it parents must be deleted on the thread they live on. The
        // call blocks, so destroying this object from the server's own thread would deadlock.
        QMetaObject::invokeMethod(this, [this] {
            delete server_;
            server_ = nullptr;
        }, Qt::BlockingQueuedConnection);
        thread_.quit();
        // A QThread must have finished before it is destroyed, and the members go right after
        // this.
        thread_.wait();
    }

    quint16 port() const { return port_; }
    QString baseUrl(const QString& path = QString()) const {
        return QStringLiteral("http://127.0.0.1:%1%2").arg(port_).arg(path);
    }

    void setSwitches(const ServerSwitches& switches) {
        QMutexLocker lock(&mutex_);
        switches_ = switches;
    }
    ServerSwitches switches() const {
        QMutexLocker lock(&mutex_);
        return switches_;
    }
    QList<SeenRequest> requests() const {
        QMutexLocker lock(&mutex_);
        return requests_;
    }
    void clearRequests() {
        QMutexLocker lock(&mutex_);
        requests_.clear();
    }
    // Called on the server's thread for every request as it arrives.
    void setRequestLog(std::function<void(const SeenRequest&)> log) {
        QMutexLocker lock(&mutex_);
        // answer() calls the log with mutex_ held, so the callback must not call this object's
        // locking methods: the mutex is not recursive.
        requestLog_ = std::move(log);
    }

private:
    // Shared by the socket's handlers and freed with them once the socket is deleted.
    struct Connection {
        QByteArray head;
        std::unique_ptr<QFile> file;
        qint64 remaining = 0;     // file bytes still to send
        QByteArray tail;          // extra bytes after the file
        qint64 dropAfter = -1;    // body bytes left before the connection is cut
        bool answered = false;
    };

    void listen(quint16 port) {
        // Created here, not as a plain member, so that it belongs to the server's thread. When
        // listening fails, port_ stays 0.
        server_ = new QTcpServer;
        if (server_->listen(QHostAddress::LocalHost, port)) port_ = server_->serverPort();
        QObject::connect(server_, &QTcpServer::newConnection, server_, [this] {
            while (QTcpSocket* socket = server_->nextPendingConnection()) accept(socket);
        });
    }

    void accept(QTcpSocket* socket) {
        auto connection = std::make_shared<Connection>();
        QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, connection] {
            if (connection->answered) {
                socket->readAll();
                return;
            }
            // The head may arrive in pieces; nothing is answered until the blank line that ends it
            // is there.
            connection->head += socket->readAll();
            if (!connection->head.contains("\r\n\r\n")) return;
            connection->answered = true;
            answer(socket, connection);
        });
        // Fires for the short replies too, where pump() finds no file and returns.
        QObject::connect(socket, &QTcpSocket::bytesWritten, socket, [socket, connection] {
            pump(socket, *connection);
        });
    }

    // The name must be given in lower case. The first match wins, and the value keeps any later
    // colons.
    static QByteArray header(const QList<QByteArray>& lines, const QByteArray& name) {
        for (const QByteArray& line : lines) {
            const qsizetype colon = line.indexOf(':');
            if (colon > 0 && line.left(colon).trimmed().toLower() == name) return line.mid(colon + 1).trimmed();
        }
        return {};
    }

    // The extra headers must be whole lines, each with its own line end. disconnectFromHost() lets
    // the queued bytes go out before it closes.
    static void sendSimple(QTcpSocket* socket, int status, const QByteArray& reason, const QByteArray& extra,
                           const QByteArray& body, const QByteArray& type = "text/plain") {
        QByteArray out = "HTTP/1.1 " + QByteArray::number(status) + " " + reason + "\r\n" + extra +
                         "Content-Type: " + type + "\r\nContent-Length: " + QByteArray::number(body.size()) +
                         "\r\nConnection: close\r\n\r\n" + body;
        socket->write(out);
        socket->disconnectFromHost();
    }

    void answer(QTcpSocket* socket, const std::shared_ptr<Connection>& connection) {
        // Splitting at the line feed leaves a carriage return on each line, which trimmed()
        // removes later. value() yields an empty array for a missing part, so a malformed request
        // line gives an empty path.
        const QList<QByteArray> lines = connection->head.left(connection->head.indexOf("\r\n\r\n")).split('\n');
        const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
        const QByteArray path = requestLine.value(1);
        const QByteArray range = header(lines, "range");
        ServerSwitches sw;
        {
            QMutexLocker lock(&mutex_);
            requests_.append({path, range});
            if (requestLog_) requestLog_(requests_.last());
            // The rest of the answer works on this copy, so a later setSwitches() affects the next
            // request and not this one.
            sw = switches_;
            // The manifest is never cut: the drops stand for a lost download.
            if (path.endsWith("latest.json")) sw.dropAfterBytes = -1;
            if (sw.dropAfterBytes >= 0 && sw.dropOnce) switches_.dropAfterBytes = -1;
        }
        // /login is exempt, or the redirect would lead back to itself for ever.
        if (sw.redirectToLogin && path != "/login") {
            sendSimple(socket, 302, "Found", "Location: /login\r\n", "");
            return;
        }
        if (path == "/login") {
            sendSimple(socket, 200, "OK", "", "<html>login</html>", "text/html; charset=utf-8");
            return;
        }
        if (sw.fixedStatus != 0) {
            sendSimple(socket, sw.fixedStatus, "Refused", "", "<html>no</html>", "text/html");
            return;
        }
        const QString local = folder_ + QString::fromUtf8(QByteArray::fromPercentEncoding(path.split('?').value(0)));
        auto file = std::make_unique<QFile>(local);
        if (path.contains("..") || !file->open(QIODevice::ReadOnly)) {
            sendSimple(socket, 404, "Not Found", "", "<html>not found</html>", "text/html");
            return;
        }
        // Ranges and lengths cover the file and the extra body as one piece.
        const qint64 size = file->size() + sw.extraBody.size();
        qint64 start = 0;
        bool partial = false;
        if (range.startsWith("bytes=") && !sw.ignoreRange) {
            // Just the start is read, and the answer runs to the end of the body: "bytes=400-"
            // takes the three characters from position 6 and gives 400.
            start = range.mid(6, range.indexOf('-') - 6).toLongLong();
            // A start equal to the size is refused too, as no byte is left to send.
            if (sw.answer416 || start >= size) {
                sendSimple(socket, 416, "Range Not Satisfiable",
                           "Content-Range: bytes */" + QByteArray::number(size) + "\r\n", "");
                return;
            }
            partial = true;
        }
        // The last position is inclusive: size 1000 from 400 gives "bytes 400-999/1000" and a
        // Content-Length of 600.
        QByteArray out = partial ? "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " +
                                       QByteArray::number(start) + "-" + QByteArray::number(size - 1) + "/" +
                                       QByteArray::number(size) + "\r\n"
                                 : QByteArray("HTTP/1.1 200 OK\r\n");
        out += "Content-Type: " + sw.contentType + "\r\nContent-Length: " + QByteArray::number(size - start) +
               "\r\nAccept-Ranges: bytes\r\nConnection: close\r\n\r\n";
        socket->write(out);
        // A start past the file falls into the extra body. With a file of 1000, 50 extra bytes and
        // start 1020, no file bytes remain and the tail loses its first 20, leaving the 30
        // announced.
        const qint64 fileStart = std::min(start, file->size());
        file->seek(fileStart);
        connection->remaining = file->size() - fileStart;
        connection->tail = sw.extraBody.mid(std::max<qint64>(0, start - file->size()));
        connection->file = std::move(file);
        // Content-Length keeps the full size, so the client can tell that the body was cut.
        connection->dropAfter = sw.dropAfterBytes;
        pump(socket, *connection);
    }

    // Keeps about a megabyte queued on the socket until the body is out.
    static void pump(QTcpSocket* socket, Connection& c) {
        constexpr qint64 kChunk = 1 << 20;
        // Null before the answer and after the body's end, which makes late calls do nothing.
        if (!c.file) return;
        while (socket->bytesToWrite() < kChunk) {
            if (c.remaining == 0 && c.tail.isEmpty()) {
                c.file.reset();
                socket->disconnectFromHost();
                return;
            }
            QByteArray chunk;
            if (c.remaining > 0) {
                chunk = c.file->read(std::min(kChunk, c.remaining));
                c.remaining -= chunk.size();
                // An empty read, from an error or a file that shrank, ends the file part;
                // otherwise the loop would never finish.
                if (chunk.isEmpty()) c.remaining = 0;
            } else {
                chunk = c.tail;
                c.tail.clear();
            }
            if (c.dropAfter >= 0) {
                // With a limit of 1500000, a first chunk of 1048576 leaves 451424, and the second
                // chunk is cut there.
                if (chunk.size() >= c.dropAfter) {
                    socket->write(chunk.left(c.dropAfter));
                    // Released before the flush, which can emit bytesWritten and so enter pump()
                    // again.
                    c.file.reset();
                    socket->flush();
                    socket->disconnectFromHost();
                    return;
                }
                c.dropAfter -= chunk.size();
            }
            socket->write(chunk);
        }
    }

    QString folder_;
    QThread thread_;
    QTcpServer* server_ = nullptr;
    quint16 port_ = 0;
    // Guards the three members below.
    mutable QMutex mutex_;
    ServerSwitches switches_;
    QList<SeenRequest> requests_;
    std::function<void(const SeenRequest&)> requestLog_;
};

}  // namespace updatetest
