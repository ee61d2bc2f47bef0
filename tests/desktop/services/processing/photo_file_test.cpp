// Reading photo files from a watched folder, where anything can lie under a
// photo's name: only regular files within the size bound are read, a header
// that claims too many pixels is refused before the rest of the file, and the
// memory a decode will hold is known from the headers before it starts.
#include "tavelo_desktop/services/processing/eink_app_processor.h"
#include "tavelo_desktop/services/processing/photo_file.h"
#include "tavelo_desktop/services/processing/photo_intake.h"
#include "tavelo_shared/util/preferences.h"

#include "tests/support/oriented_photos.h"
#include "tests/support/photo_fixtures.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QtEndian>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace tavelo {
namespace {

constexpr qint64 kMb = 1024 * 1024;

void writeFile(const QString& path, const QByteArray& bytes, qint64 apparentSize = -1)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
    if (apparentSize > bytes.size())
        ASSERT_TRUE(file.resize(apparentSize)); // sparse: no disk behind it
}

// The start of a PNG whose header claims width x height pixels: the header
// chunk and the first bytes of its picture data.
QByteArray pngHeader(quint32 width, quint32 height)
{
    const auto be32 = [](quint32 v) {
        QByteArray out(4, '\0');
        qToBigEndian(v, out.data());
        return out;
    };
    const auto chunk = [&](const QByteArray& type, const QByteArray& data) {
        const QByteArray body = type + data;
        quint32 crc = 0xFFFFFFFFu;
        for (const char c : body) {
            crc ^= static_cast<quint8>(c);
            for (int k = 0; k < 8; ++k)
                crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
        }
        return be32(data.size()) + body + be32(~crc);
    };
    return QByteArray("\x89PNG\r\n\x1a\n", 8)
           + chunk("IHDR", be32(width) + be32(height) + QByteArray("\x08\x02\x00\x00\x00", 5))
           + chunk("IDAT", QByteArray(64, '\0'));
}

// A listening local socket at `path`, closed with the fixture.
struct BoundSocket {
    int fd = -1;
    explicit BoundSocket(const QString& path)
    {
        fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const QByteArray native = QFile::encodeName(path);
        std::memcpy(address.sun_path, native.constData(), std::min<size_t>(native.size(), sizeof address.sun_path - 1));
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    ~BoundSocket()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

TEST(PhotoFile, OnlyRegularFilesWithinTheBoundAreRead)
{
    QTemporaryDir dir;
    const QString at = dir.path() + QLatin1Char('/');
    const QByteArray photo = test::encode(test::makeImage(64, 48, [](int, int) { return Qt::red; }), "jpeg", 90);
    writeFile(at + QStringLiteral("photo.jpg"), photo);
    ASSERT_TRUE(QFile::link(at + QStringLiteral("photo.jpg"), at + QStringLiteral("link.jpg")));
    ASSERT_TRUE(QFile::link(QStringLiteral("/dev/zero"), at + QStringLiteral("zero.jpg")));
    ASSERT_TRUE(QFile::link(at + QStringLiteral("gone.jpg"), at + QStringLiteral("dangling.jpg")));
    ASSERT_EQ(::mkfifo(QFile::encodeName(at + QStringLiteral("pipe.jpg")).constData(), 0600), 0);
    const BoundSocket socket(at + QStringLiteral("socket.jpg"));
    ASSERT_GE(socket.fd, 0);
    ASSERT_TRUE(QDir(dir.path()).mkdir(QStringLiteral("folder.jpg")));
    writeFile(at + QStringLiteral("sparse.jpg"), photo, 4LL * 1024 * kMb);
    // Far below the bound, but the header claims 40,000 x 40,000 pixels.
    writeFile(at + QStringLiteral("bomb.png"), pngHeader(40000, 40000), 300 * kMb);

    struct Case {
        const char* name;
        const char* refusal; // none: read
    };
    const Case cases[] = {
        {"photo.jpg", nullptr},
        {"link.jpg", nullptr},
        {"zero.jpg", "is a device, not a photo file"},
        {"pipe.jpg", "is a named pipe, not a photo file"},
        {"socket.jpg", "is a socket, not a photo file"},
        {"folder.jpg", "is a folder, not a photo file"},
        {"dangling.jpg", "Cannot open file"},
        {"sparse.jpg", "is 4.0 GB, more than the 512.0 MB a photo file may have"},
        {"bomb.png", "Image too large: 40000x40000"},
    };
    QElapsedTimer took;
    took.start();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const PhotoFileRead read = readPhotoFile(at + QLatin1String(c.name));
        if (!c.refusal) {
            EXPECT_FALSE(read.error) << read.error->toStdString();
            EXPECT_EQ(read.bytes, photo);
            continue;
        }
        ASSERT_TRUE(read.error);
        EXPECT_TRUE(read.error->contains(QLatin1String(c.refusal))) << read.error->toStdString();
        EXPECT_TRUE(read.bytes.isEmpty());
        // The same without reading, for a converter that opens the file itself.
        if (std::string_view(c.name) != "bomb.png")
            EXPECT_EQ(photoFileRefusal(at + QLatin1String(c.name)), read.error);
    }
    // Nothing waited for a writer on the pipe or read the 300 MB behind the header.
    EXPECT_LT(took.elapsed(), 5000);
}

TEST(PhotoFile, TheBoundIsASetting)
{
    QTemporaryDir dir;
    const QString path = dir.path() + QStringLiteral("/large.jpg");
    const QByteArray photo = test::encode(test::makeImage(64, 48, [](int, int) { return Qt::blue; }), "jpeg", 90);
    writeFile(path, photo, 3 * kMb);
    ScopedMemoryPreferences prefs;
    EXPECT_FALSE(readPhotoFile(path).error);

    Preferences::instance().setValue(QLatin1String(kPhotoFileLimitKey), 2);
    applyPhotoFileLimitPreference();
    EXPECT_EQ(photoFileLimit(), 2 * kMb);
    ASSERT_TRUE(readPhotoFile(path).error);
    EXPECT_TRUE(readPhotoFile(path).error->contains(QStringLiteral("more than the 2.0 MB")));

    // Nonsense in the preference keeps what was set.
    Preferences::instance().setValue(QLatin1String(kPhotoFileLimitKey), QStringLiteral("lots"));
    applyPhotoFileLimitPreference();
    EXPECT_EQ(photoFileLimit(), 2 * kMb);
    setPhotoFileLimit(0);
    EXPECT_EQ(photoFileLimit(), kDefaultPhotoFileLimitBytes);
}

// The estimate a preparation reserves must cover what decoding holds.
TEST(PhotoFile, MemoryNeededCoversWhatTheDecodeHolds)
{
    const QImage picture = test::makeImage(2400, 1800, [](int x, int y) { return QColor(x % 256, y % 256, 90); });
    struct Case {
        const char* name;
        QByteArray bytes;
        IntakeRequest request;
    };
    const auto middle = [](QSize upright) {
        return QRectF(upright.width() / 4.0, 0, upright.width() / 2.0, upright.height());
    };
    const Case cases[] = {
        {"jpeg whole", test::encode(picture, "jpeg", 90), {}},
        {"jpeg reduced", test::encode(picture, "jpeg", 90), {.region = {}, .drawnSize = QSize(600, 450)}},
        {"jpeg part", test::encode(picture, "jpeg", 90), {.region = middle, .drawnSize = QSize(600, 900)}},
        {"jpeg turned", test::jpegWithOrientation(picture, 6), {.region = middle, .drawnSize = QSize(450, 600)}},
        {"png", test::encode(picture, "png"), {}},
        {"png turned", test::pngOrWebpWithOrientation(picture, 8, "png"), {}},
        {"heic", test::heicOf(picture.copy(0, 0, 640, 480)), {}},
        {"dng", test::tinyDng(), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const qint64 needed = PhotoIntake::memoryNeeded(c.bytes, c.request);
        const IntakePicture decoded = PhotoIntake::read(c.bytes, c.request);
        EXPECT_GE(needed, decoded.image.sizeInBytes());
        EXPECT_LE(needed, 8 * decoded.image.sizeInBytes() + 4 * kMb) << "not wildly above it either";
    }
    // Bytes that are no picture, or one that is refused, hold nothing.
    EXPECT_EQ(PhotoIntake::memoryNeeded(QByteArray("not a photo")), 0);
    EXPECT_EQ(PhotoIntake::memoryNeeded(pngHeader(40000, 40000)), 0);

    // A panel run holds the photo's bytes throughout, and the larger of its
    // decode beside the canvas and the canvas beside the processor's planes.
    const QByteArray small = test::encode(picture, "jpeg", 90);
    const QByteArray large =
        test::encode(test::makeImage(4000, 3000, [](int x, int) { return QColor(x % 256, 0, 0); }), "png");
    const qint64 canvas = 4 * 1200 * 1600;
    for (const QByteArray& photo : {small, large}) {
        const auto fit = [](QSize upright) {
            return EinkAppProcessor::sourceRectFor(upright.width(), upright.height(), std::nullopt, 1200, 1600);
        };
        const qint64 decode = PhotoIntake::memoryNeeded(photo, {.region = fit, .drawnSize = QSize(1200, 1600)});
        EXPECT_EQ(EinkAppProcessor::memoryNeeded(photo, 1200, 1600, std::nullopt),
                  photo.size() + std::max(decode + 2 * canvas, canvas + EinkAppProcessor::kProcessorWorkingBytes));
    }
}

} // namespace
} // namespace tavelo
