// picosim: a simulated Pico headset sending tracker datagrams to a port on
// this host, for trying the Pico receiver by hand.
//
//   picosim [--port N] [--rate HZ] [--long] [--bad-crc | --wrong-length]
//           [--flood N] [--bind ADDRESS] [--seconds S]

#include <picosim/pico_sender.h>

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QTimer>

#include <cstdio>

// Turns the command line into sender options, starts the sender and hands control to the event
// loop, whose timer drives the sending. The options must be complete before the sender is built,
// since it is constructed from them and nothing here changes them afterwards. The exit code is 1
// when the sender cannot start, otherwise whatever the event loop returns.
int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Simulated Pico tracker sender (UDP, 127.0.0.1)"));
    parser.addHelpOption();
    const QCommandLineOption port({QStringLiteral("p"), QStringLiteral("port")}, QStringLiteral("target port"),
                                  QStringLiteral("port"), QStringLiteral("16000"));
    const QCommandLineOption rate(QStringLiteral("rate"), QStringLiteral("datagrams per second"),
                                  QStringLiteral("hz"), QStringLiteral("90"));
    const QCommandLineOption longForm(QStringLiteral("long"), QStringLiteral("2446-byte datagrams with controllers"));
    const QCommandLineOption badCrc(QStringLiteral("bad-crc"), QStringLiteral("flip a CRC bit in every datagram"));
    const QCommandLineOption wrongLength(QStringLiteral("wrong-length"), QStringLiteral("one byte too many"));
    const QCommandLineOption flood(QStringLiteral("flood"), QStringLiteral("datagrams per tick"),
                                   QStringLiteral("n"), QStringLiteral("1"));
    const QCommandLineOption bind(QStringLiteral("bind"), QStringLiteral("local address to send from"),
                                  QStringLiteral("address"), QStringLiteral("127.0.0.1"));
    const QCommandLineOption seconds(QStringLiteral("seconds"), QStringLiteral("stop after this long (0: never)"),
                                     QStringLiteral("s"), QStringLiteral("0"));
    parser.addOptions({port, rate, longForm, badCrc, wrongLength, flood, bind, seconds});
    parser.process(app);

    picosim::PicoSender::Options o;
    o.port = quint16(parser.value(port).toUInt());
    // Text that is not a number becomes 0 here, and the sender raises any rate below 1 to one
    // datagram per second. The flood count below gets the same treatment in the sender's tick.
    o.rateHz = parser.value(rate).toInt();
    o.datagram.longForm = parser.isSet(longForm);
    o.datagramsPerTick = parser.value(flood).toInt();
    o.bindAddress = QHostAddress(parser.value(bind));
    if (parser.isSet(badCrc)) o.fault = picosim::PicoSender::Fault::BadCrc;
    // The options hold a single fault, so when both switches are given this later assignment wins
    // and the CRC stays intact.
    if (parser.isSet(wrongLength)) o.fault = picosim::PicoSender::Fault::WrongLength;
    // Keeps swinging: the arms never settle while sending by hand.
    o.script = [](double t) { return picosim::scriptedTruth(t, 1e9); };

    picosim::PicoSender sender(o);
    QString error;
    // A successful start has already sent the first tick's datagrams, before the event loop runs.
    if (!sender.start(&error)) {
        std::fprintf(stderr, "picosim: %s\n", qPrintable(error));
        return 1;
    }
    const double limit = parser.value(seconds).toDouble();
    // Fractions count: 2.5 gives 2500 ms. Zero, a negative value or unreadable text sets no timer,
    // and sending goes on until the process is ended.
    if (limit > 0) QTimer::singleShot(int(limit * 1000), &app, &QCoreApplication::quit);
    return app.exec();
}
