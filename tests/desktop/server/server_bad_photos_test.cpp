// Photos that cannot be prepared, in a real folder read by the folder source
// and decoded by the application's decoder: they are skipped at once, told of
// once, never served, and come back when their file changes. The image route
// waits up to an hour here, so a fetch held for its picture would run past
// the client's 30 s and fail.
#include "tests/support/photo_server_fixture.h"

#include "tavelo_desktop/services/image_sources/local_folder_source.h"
#include "tavelo_desktop/services/processing/eink_app_processor.h"

#include <QBuffer>
#include <QFile>
#include <QImage>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtEndian>

#include <sys/stat.h>

namespace tavelo {
namespace {

QByteArray jpegOf(QColor colour, int width = 64, int height = 48)
{
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(colour);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPEG", 90);
    return bytes;
}

quint32 crc32Of(const QByteArray& bytes)
{
    quint32 crc = 0xFFFFFFFFu;
    for (const char c : bytes) {
        crc ^= static_cast<quint8>(c);
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// A PNG whose header claims 40,000 × 40,000 pixels: more than is ever decoded.
QByteArray oversizedPng()
{
    const auto be32 = [](quint32 v) {
        QByteArray out(4, '\0');
        qToBigEndian(v, out.data());
        return out;
    };
    const auto chunk = [&](const QByteArray& type, const QByteArray& data) {
        return be32(data.size()) + type + data + be32(crc32Of(type + data));
    };
    return QByteArray("\x89PNG\r\n\x1a\n", 8)
           + chunk("IHDR", be32(40000) + be32(40000) + QByteArray("\x08\x02\x00\x00\x00", 5))
           + chunk("IDAT", QByteArray(64, '\0'));
}

void writeFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

class BadPhotosTest : public PhotoServerTest
{
protected:
    void startOver(const QString& folder)
    {
        sources->addSource(std::make_shared<LocalFolderSource>(folder, false));
        runTask(sources->refreshAllSources());
        ServerTransferService::Options o = options();
        o.imageWaitSeconds = 3600;
        // The application's decoder decides what can be read, by the kind
        // the server told where it read the bytes; the panel itself is not
        // made, it costs seconds and proves nothing here.
        o.processor = [this](QByteArray encoded, PictureJob job) -> QCoro::Task<QByteArray> {
            ++processed;
            EinkAppProcessor::decodeAndFit(encoded, job.bytesKind.value(), 120, 160, std::nullopt);
            co_return QByteArray(960000, char(0x11));
        };
        service = std::make_unique<ServerTransferService>(o);
        service->frameManager = frames.get();
        runTask(service->start());
        addFrame(QStringLiteral("f1"));
    }

    // One poll and one fetch, as a frame does; the served photo's identifier.
    QString pollAndFetch()
    {
        EXPECT_EQ(request(QStringLiteral("/api/status?frame_id=f1")).status, 200);
        const ReceivedReply picture = request(QStringLiteral("/api/image?frame_id=f1"));
        EXPECT_EQ(picture.status, 200) << picture.body.left(200).toStdString();
        return QString::fromUtf8(picture.header("X-Image-ID"));
    }

    int linesWith(const QString& text) const
    {
        int n = 0;
        for (const QString& line : service->logHistory())
            n += line.contains(text) ? 1 : 0;
        return n;
    }
};

TEST_F(BadPhotosTest, BadFilesAreSkippedAtOnceToldOfOnceAndBackWhenReplaced)
{
    QTemporaryDir dir;
    const QString folder = dir.path();
    writeFile(folder + QStringLiteral("/a_empty.jpg"), {});
    QByteArray noise(4096, '\0');
    QRandomGenerator(7).fillRange(reinterpret_cast<quint32*>(noise.data()), noise.size() / 4);
    writeFile(folder + QStringLiteral("/b_noise.jpg"), noise);
    writeFile(folder + QStringLiteral("/c_huge.png"), oversizedPng());
    writeFile(folder + QStringLiteral("/d_good.jpg"), jpegOf(Qt::red));
    writeFile(folder + QStringLiteral("/e_good.jpg"), jpegOf(Qt::blue));
    const QByteArray whole = jpegOf(Qt::green, 320, 240);
    writeFile(folder + QStringLiteral("/f_cut.jpg"), whole.left(whole.size() / 2));
    startOver(folder);

    const QStringList good{QStringLiteral("d_good.jpg"), QStringLiteral("e_good.jpg"), QStringLiteral("f_cut.jpg")};
    QSet<QString> served;
    for (int poll = 0; poll < 8; ++poll) {
        const QString id = pollAndFetch();
        EXPECT_TRUE(good.contains(id)) << id.toStdString();
        served.insert(id);
    }
    EXPECT_EQ(served.size(), 3) << "every readable photo takes its turn";

    for (const QString& bad :
         {QStringLiteral("a_empty.jpg"), QStringLiteral("b_noise.jpg"), QStringLiteral("c_huge.png")}) {
        SCOPED_TRACE(bad.toStdString());
        EXPECT_EQ(linesWith(bad + QStringLiteral(" is left out until it changes")), 1);
        EXPECT_EQ(linesWith(QStringLiteral("Ready for Frame f1: ") + bad), 0);
    }
    // Why, in the words of the photo's kind.
    EXPECT_EQ(linesWith(QStringLiteral("Cannot decode photo: No image data — a_empty.jpg is left out")), 1);
    // A cut-short photo is served with what could be read, and said once.
    EXPECT_EQ(linesWith(QStringLiteral("f_cut.jpg is cut short")), 1);
    EXPECT_EQ(request(QStringLiteral("/api/status?frame_id=f1")).json()["image_count"], 3);

    // Replaced by a good photo, the noise comes back into the rotation.
    writeFile(folder + QStringLiteral("/b_noise.jpg"), jpegOf(Qt::yellow));
    bool back = false;
    for (int poll = 0; poll < 6 && !back; ++poll)
        back = pollAndFetch() == QStringLiteral("b_noise.jpg");
    EXPECT_TRUE(back);
    EXPECT_EQ(linesWith(QStringLiteral("b_noise.jpg changed, back in the rotation")), 1);
    EXPECT_EQ(linesWith(QStringLiteral("a_empty.jpg is left out")), 1) << "still out, not told again";
}

TEST_F(BadPhotosTest, AFolderOfBadFilesAnswersAtOnceThatThereIsNoPicture)
{
    QTemporaryDir dir;
    writeFile(dir.path() + QStringLiteral("/empty.jpg"), {});
    writeFile(dir.path() + QStringLiteral("/text.jpg"), QByteArray("not a photo at all"));
    startOver(dir.path());

    const ReceivedReply status = request(QStringLiteral("/api/status?frame_id=f1"));
    EXPECT_EQ(status.json()["image_count"], 0);
    EXPECT_FALSE(status.json()["has_update"].get<bool>());
    const ReceivedReply picture = request(QStringLiteral("/api/image?frame_id=f1"));
    EXPECT_EQ(picture.status, 404);
    EXPECT_EQ(picture.body, "No image available for frame f1");
    EXPECT_EQ(linesWith(QStringLiteral("First image ready")), 0);
    EXPECT_EQ(linesWith(QStringLiteral("No picture could be prepared for Frame f1")), 1);
    EXPECT_EQ(processed, 2) << "each bad file is tried once";
}

// Listed as photos, then replaced while frames poll by what a folder can also
// hold: a link to a device, a named pipe, a sparse file far above the size
// bound, and a picture whose header claims more pixels than are decoded with
// a large file behind it. Each is left out at once with one line; the frame
// keeps getting the photos that are photos.
TEST_F(BadPhotosTest, WhatIsNoPhotoFileIsLeftOutWithoutBeingRead)
{
    QTemporaryDir dir;
    const QString at = dir.path() + QLatin1Char('/');
    for (const char* name : {"a_zero.jpg", "b_pipe.jpg", "c_sparse.jpg", "d_bomb.png", "e_good.jpg"})
        writeFile(at + QLatin1String(name), jpegOf(Qt::green));
    startOver(dir.path());

    QFile::remove(at + QStringLiteral("a_zero.jpg"));
    ASSERT_TRUE(QFile::link(QStringLiteral("/dev/zero"), at + QStringLiteral("a_zero.jpg")));
    QFile::remove(at + QStringLiteral("b_pipe.jpg"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(at + QStringLiteral("b_pipe.jpg")).constData(), 0600), 0);
    {
        QFile sparse(at + QStringLiteral("c_sparse.jpg"));
        ASSERT_TRUE(sparse.open(QIODevice::ReadWrite));
        ASSERT_TRUE(sparse.resize(4LL << 30));
        QFile bomb(at + QStringLiteral("d_bomb.png"));
        ASSERT_TRUE(bomb.open(QIODevice::WriteOnly | QIODevice::Truncate));
        bomb.write(oversizedPng());
        ASSERT_TRUE(bomb.resize(300LL << 20));
    }

    for (int poll = 0; poll < 3; ++poll)
        EXPECT_EQ(pollAndFetch(), QStringLiteral("e_good.jpg"));
    const struct {
        const char* name;
        const char* why;
    } leftOut[] = {
        {"a_zero.jpg", "is a device, not a photo file"},
        {"b_pipe.jpg", "is a named pipe, not a photo file"},
        {"c_sparse.jpg", "more than the 512.0 MB a photo file may have"},
        {"d_bomb.png", "Image too large: 40000x40000"},
    };
    for (const auto& file : leftOut) {
        SCOPED_TRACE(file.name);
        EXPECT_EQ(linesWith(QLatin1String(file.name) + QStringLiteral(" is left out until it changes")), 1);
        EXPECT_EQ(linesWith(QLatin1String(file.why)), 1);
    }
}

} // namespace
} // namespace tavelo
