// Serves the pictures of a folder as one album of the cloud photo library,
// sealed with the test master key, until it is stopped. Prints the backend's
// and the library's addresses and the key, one a line:
//   backend http://127.0.0.1:<port>
//   library http://127.0.0.1:<port>
//   umk <64 hex digits>

#include "tests/support/fake_cloud_library/fake_cloud_library.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTextStream>

#include <cstdio>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 2) {
        std::fprintf(stderr, "usage: tavelo-fake-cloud-library PHOTO_FOLDER\n");
        return 2;
    }
    const QDir folder(args[1]);
    QList<tavelo::FakeCloudLibrary::Photo> photos;
    for (const QString& name : folder.entryList({QStringLiteral("*.png"), QStringLiteral("*.jpg")}, QDir::Files)) {
        QFile file(folder.filePath(name));
        if (file.size() > 20'000'000 || !file.open(QIODevice::ReadOnly))
            continue;
        QString id = QFileInfo(name).completeBaseName().toLower().replace(QLatin1Char('_'), QLatin1Char('-'));
        photos << tavelo::FakeCloudLibrary::Photo{id, file.readAll()};
    }
    tavelo::FakeCloudLibrary cloud;
    cloud.addAlbum(QStringLiteral("bench"), QStringLiteral("Bench photos"), photos);
    cloud.addAlbum(QStringLiteral("empty"), QStringLiteral("Holidays"), {}, 0);
    if (!photos.isEmpty())
        cloud.setAnalysis(photos.first().id, R"({"eink_analysis": {"scene_type": "portrait", "has_faces": true,
            "recommended_adjustments": {"saturation": 15, "contrast": 10, "shadows": 20},
            "enhancement_suggestions": ["lift the shadows", "a little more colour"]}})");
    QTextStream out(stdout);
    out << "backend " << cloud.backend().baseUrl().toString() << '\n'
        << "library " << cloud.library().baseUrl().toString() << '\n'
        << "umk " << tavelo::FakeCloudLibrary::umkHex() << Qt::endl;
    return app.exec();
}
