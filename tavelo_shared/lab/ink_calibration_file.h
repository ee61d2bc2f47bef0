#pragma once
// Measured ink colours for the processor, read from "inks.json" in the photo
// lab folder ({"inks": [[R, G, B] × 6]} in the order black, white, yellow,
// red, blue, green). The lab page applies it each time it opens; nothing in
// the application writes the file. Build one on the lab folder (tests pass
// their own); copy freely.
//
// (The processor's own `InkCalibration` is the pair of tables it paints
// with; this is the file that fills them.)

#include <QCoroTask>
#include <QString>

#include <optional>
#include <vector>

namespace tavelo {

using MeasuredInkRows = std::vector<std::vector<int>>;

class InkCalibrationFile
{
public:
    explicit InkCalibrationFile(QString labFolder);
    // On the application's photo lab folder.
    InkCalibrationFile();

    // "<lab folder>/inks.json"; empty when there is no lab folder.
    QString file() const;

    // Six rows of numbers rounded to integers; none for another count, a value
    // that is not an object or an "inks" that is not a list. Text that is not
    // JSON, or a row that is not a list of numbers, raises std::runtime_error.
    // Row lengths are left to setMeasuredInks.
    static std::optional<MeasuredInkRows> decode(const QString& text);

    // The decoded rows; none when the file does not exist. Errors of decode
    // and of reading pass on.
    QCoro::Task<std::optional<MeasuredInkRows>> load() const;

    // Hands the rows to the processor's setMeasuredInks: true when they were
    // set, false when there was no usable file (the inks stay as they are).
    // The processor's refusal of a row that is not three wide
    // (std::invalid_argument) passes on.
    QCoro::Task<bool> applyFromDisk() const;

private:
    QString _labFolder;
};

} // namespace tavelo
