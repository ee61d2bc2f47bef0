// The ink chart panel image and the measured-ink file that fills the
// processor's inks.

#include "tavelo_shared/lab/ink_calibration_file.h"
#include "tavelo_shared/lab/ink_chart.h"
#include "tavelo_shared/processing/image/eink_palette.h"

#include "tests/support/run_task.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace tavelo;

namespace {

// Two pixels share a byte, so a row of 1200 takes 600 bytes and an even x and the x after it read
// the same one. (400, 1599) is byte (1,918,800 + 400) / 2 = 959,600.
uint8_t byteAt(const QByteArray& panel, int x, int y) { return static_cast<uint8_t>(panel[(1200 * y + x) / 2]); }

// Only the first row can be replaced, which lets a test spoil one ink while the file still has six
// rows. The fractions 25.4 and 195.5 check rounding both ways.
QString sixRows(const QString& first = QStringLiteral("[25.4, 30, 33]"))
{
    return QStringLiteral(
               R"({"inks": [%1, [180, 190, 195.5], [200, 190, 30], [100, 30, 30], [30, 60, 140], [50, 90, 60]]})")
        .arg(first);
}

// Puts the default inks back whatever a test did.
struct RestoreInks {
    // The inks are shared by the whole process. A destructor also runs when an ASSERT leaves the
    // test early, so later tests still start from the defaults.
    ~RestoreInks()
    {
        std::vector<std::vector<int>> rows;
        for (const auto& row : kDefaultMeasuredInks)
            rows.push_back({row[0], row[1], row[2]});
        setMeasuredInks(rows);
    }
};

void writeInks(const QString& lab, const QString& text)
{
    // The tests name a folder inside a temporary directory without creating it, so it is made
    // here.
    QDir().mkpath(lab);
    QFile f(lab + QStringLiteral("/inks.json"));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    // The file is flushed and closed when f goes out of scope, so the text is on disk once this
    // returns.
    f.write(text.toUtf8());
}

} // namespace

TEST(InkChart, SixPatchesInPanelLayout)
{
    const QByteArray chart = inkChartBinary();
    // 1200 x 1600 pixels at two per byte. The patches form three columns of 400 and two rows of
    // 800.
    ASSERT_EQ(chart.size(), 960000);
    // Both halves of a byte hold the same code inside a patch. The codes run 0, 1, 2 along the top
    // and 3, 5, 6 along the bottom, skipping 4.
    EXPECT_EQ(byteAt(chart, 0, 0), 0x00);
    EXPECT_EQ(byteAt(chart, 400, 0), 0x11);
    EXPECT_EQ(byteAt(chart, 798, 0), 0x11);
    EXPECT_EQ(byteAt(chart, 800, 0), 0x22);
    EXPECT_EQ(byteAt(chart, 0, 799), 0x00);
    EXPECT_EQ(byteAt(chart, 0, 800), 0x33);
    EXPECT_EQ(byteAt(chart, 400, 1599), 0x55);
    EXPECT_EQ(static_cast<uint8_t>(chart.back()), 0x66);
}

TEST(InkCalibrationFile, DecodeRoundsAndCountsRows)
{
    const auto rows = InkCalibrationFile::decode(sixRows());
    ASSERT_TRUE(rows);
    EXPECT_EQ((*rows)[0], std::vector<int>({25, 30, 33}));
    EXPECT_EQ((*rows)[1][2], 196); // 195.5 rounds up

    const QString five = QStringLiteral(R"({"inks": [[1,2,3],[1,2,3],[1,2,3],[1,2,3],[1,2,3]]})");
    const QString seven = QStringLiteral(R"({"inks": [[1,2,3],[1,2,3],[1,2,3],[1,2,3],[1,2,3],[1,2,3],[1,2,3]]})");
    // Valid JSON without exactly six rows gives no value, while unreadable JSON or a channel that
    // is not a number throws.
    for (const QString& text :
         {five, seven, QStringLiteral("[]"), QStringLiteral(R"({"inks": {}})"), QStringLiteral("{}")})
        EXPECT_FALSE(InkCalibrationFile::decode(text)) << text.toStdString();

    EXPECT_THROW(InkCalibrationFile::decode(QStringLiteral("not json")), std::exception);
    EXPECT_THROW(InkCalibrationFile::decode(sixRows(QStringLiteral("\"red\""))), std::exception);
    EXPECT_THROW(InkCalibrationFile::decode(sixRows(QStringLiteral("[1, \"2\", 3]"))), std::exception);
}

TEST(InkCalibrationFile, ReadsFromTheLabFolder)
{
    QTemporaryDir support;
    const QString lab = support.filePath(QStringLiteral("photo_lab"));
    const InkCalibrationFile file(lab);
    EXPECT_EQ(file.file(), lab + QStringLiteral("/inks.json"));
    // The folder was never created: a missing file means no value, not an exception.
    EXPECT_FALSE(runTask(file.load()));
    EXPECT_TRUE(InkCalibrationFile().file().endsWith(QStringLiteral("/photo_lab/inks.json")));
}

TEST(InkCalibrationFile, ApplyFromDiskSetsTheProcessorsInks)
{
    RestoreInks restore;
    QTemporaryDir support;
    const QString lab = support.filePath(QStringLiteral("photo_lab"));
    const InkCalibrationFile file(lab);
    // A copy, so it keeps the old values to compare with after each refused file.
    const InkTable before = measuredInks();

    EXPECT_FALSE(runTask(file.applyFromDisk())); // no file

    writeInks(lab, QStringLiteral(R"({"inks": [[1,2,3],[1,2,3],[1,2,3],[1,2,3],[1,2,3]]})"));
    EXPECT_FALSE(runTask(file.applyFromDisk()));
    EXPECT_EQ(measuredInks(), before);

    // Two channels pass decode; the processor refuses them with its own text.
    writeInks(lab, sixRows(QStringLiteral("[25, 30]")));
    // decode counts rows but not channels, so this file gets as far as setting the inks and is
    // refused there.
    ASSERT_TRUE(InkCalibrationFile::decode(sixRows(QStringLiteral("[25, 30]"))));
    try {
        runTask(file.applyFromDisk());
        ADD_FAILURE() << "a two-channel row was accepted";
    } catch (const std::invalid_argument& e) {
        EXPECT_TRUE(std::string(e.what()).starts_with("six inks of three channels, got ")) << e.what();
    }
    // The refused table must leave the inks in use untouched, with no row partly applied.
    EXPECT_EQ(measuredInks(), before);

    writeInks(lab, sixRows());
    EXPECT_TRUE(runTask(file.applyFromDisk()));
    EXPECT_EQ(measuredInks()[0], (InkRow{25, 30, 33}));
    EXPECT_EQ(measuredInks()[1], (InkRow{180, 190, 196}));
}
