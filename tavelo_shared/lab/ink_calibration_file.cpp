/*
 * Reads the measured ink colours from JSON and passes them to the image processor. applyFromDisk
 * awaits load, which finds the file and gives its text to decode. A missing file or an unexpected
 * outer shape ends as an empty optional and leaves the inks alone, while an unreadable file or a
 * malformed row throws through all three.
 */
#include "tavelo_shared/lab/ink_calibration_file.h"

#include "tavelo_shared/lab/photo_lab_folder.h"
#include "tavelo_shared/processing/image/eink_palette.h"
#include "tavelo_shared/util/json.h"

#include <QFile>

#include <algorithm>
#include <climits>
#include <cmath>
#include <stdexcept>

namespace tavelo {
namespace {

constexpr int kInkRows = 6;

// Rounds half away from zero; values beyond an int are pinned to its range
// (the processor clamps to 0..255 anyway).
int roundedChannel(const Json& value)
{
    if (!value.is_number())
        throw std::runtime_error("inks.json: a channel is not a number");
    const double v = value.get<double>();
    if (std::isnan(v))
        throw std::runtime_error("inks.json: a channel is not a number");
    // The clamp comes before the cast because converting a double outside int's range is
    // undefined. Infinities are pinned as well, and -2.5 becomes -3.
    return static_cast<int>(std::clamp(std::round(v), double(INT_MIN), double(INT_MAX)));
}

} // namespace

InkCalibrationFile::InkCalibrationFile(QString labFolder) : _labFolder(std::move(labFolder)) {}

InkCalibrationFile::InkCalibrationFile() : InkCalibrationFile(defaultPhotoLabFolder()) {}

QString InkCalibrationFile::file() const
{
    return _labFolder.isEmpty() ? QString() : _labFolder + QStringLiteral("/inks.json");
}

std::optional<MeasuredInkRows> InkCalibrationFile::decode(const QString& text)
{
    const Json root = parseJsonOrThrow(text.toStdString());
    if (!root.is_object())
        return std::nullopt;
    const auto inks = root.find("inks");
    if (inks == root.end() || !inks->is_array())
        return std::nullopt;
    MeasuredInkRows rows;
    for (const Json& row : *inks) {
        if (!row.is_array())
            throw std::runtime_error("inks.json: a row is not a list");
        std::vector<int>& channels = rows.emplace_back();
        for (const Json& value : row)
            channels.push_back(roundedChannel(value));
    }
    // Counted only after all rows are decoded, so a malformed row throws even when the number of
    // rows is wrong too.
    if (rows.size() != kInkRows)
        return std::nullopt;
    return rows;
}

QCoro::Task<std::optional<MeasuredInkRows>> InkCalibrationFile::load() const
{
    const QString path = file();
    // An absent file is a normal state and gives none; one that exists but can't be opened throws
    // below.
    if (path.isEmpty() || !QFile::exists(path))
        co_return std::nullopt;
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        throw std::runtime_error(("inks.json could not be read: " + f.errorString()).toStdString());
    co_return decode(QString::fromUtf8(f.readAll()));
}

QCoro::Task<bool> InkCalibrationFile::applyFromDisk() const
{
    const auto rows = co_await load();
    if (!rows)
        co_return false;
    setMeasuredInks(*rows);
    co_return true;
}

} // namespace tavelo
