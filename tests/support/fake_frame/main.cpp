// tavelo-fake-frame [--port N] [--fixtures DIR]
// Serves a frame's access-point API on 127.0.0.1 for manual and screenshot
// runs: start it, then the application with --frame-address and the printed URL.
#include "tests/support/fake_frame/fake_frame.h"

#include <QCommandLineParser>
#include <QGuiApplication>

#include <cstdio>

int main(int argc, char** argv)
{
    // Thumbnails are drawn and encoded without a display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("A frame's access point on loopback, answering from fixtures."));
    parser.addHelpOption();
    const QCommandLineOption port(QStringLiteral("port"), QStringLiteral("Port on 127.0.0.1 (0: any free one)."),
                                  QStringLiteral("port"), QStringLiteral("0"));
    const QCommandLineOption fixtures(QStringLiteral("fixtures"),
                                      QStringLiteral("Folder of JSON answers replacing the built-in ones."),
                                      QStringLiteral("folder"));
    parser.addOption(port);
    parser.addOption(fixtures);
    parser.process(app);

    bool valid = false;
    const uint number = parser.value(port).toUInt(&valid);
    if (!valid || number > 65535) {
        std::fprintf(stderr, "tavelo-fake-frame: --port takes a number from 0 to 65535\n");
        return 2;
    }
    tavelo::FakeFrame frame(parser.value(fixtures));
    if (!frame.start(static_cast<quint16>(number))) {
        std::fprintf(stderr, "tavelo-fake-frame: cannot listen on 127.0.0.1:%u\n", number);
        return 1;
    }
    QObject::connect(&frame, &tavelo::FakeFrame::requestReceived, [](const QString& line) {
        std::printf("%s\n", line.toUtf8().constData());
        std::fflush(stdout);
    });
    // The first line names the address, for scripts that start it.
    std::printf("%s\n", frame.url().toString().toUtf8().constData());
    std::fflush(stdout);
    return app.exec();
}
