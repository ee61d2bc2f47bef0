#pragma once
// The photo lab's "measured" variant: statistics of a photo sampled on a
// coarse grid (PhotoMeasurement), and the tune derived from them and the
// cloud analysis' classification (MeasuredTune). Pure functions; the lab
// calls them, usually inside a background worker.

#include <QByteArray>
#include <QImage>
#include <QString>
#include <QStringList>

#include <optional>

namespace tavelo {

// Statistics of one photo; "share" fields are fractions of all samples
// (skyShare of the top-third samples). Means over an empty set are 0.
struct PhotoMeasurement {
    double lumaP1 = 0, lumaP5 = 0, lumaP50 = 0, lumaP95 = 0;
    double blackClipShare = 0; // luma <= 5
    double whiteClipShare = 0; // luma >= 250
    double meanR = 0, meanG = 0, meanB = 0;
    double meanSaturation = 0;
    int sampleCount = 0;
    double skyShare = 0;
    double foliageShare = 0;
    double colorfulShare = 1.0; // 1.0 only in the empty measurement
    double midR = 0, midG = 0, midB = 0, midShare = 0;
    double greyR = 0, greyG = 0, greyB = 0, greyShare = 0;
    double maskSkinR = 0, maskSkinG = 0, maskSkinB = 0, maskSkinShare = 0;

    // The colour cast white balance works from: positive warm, negative blue.
    double castForWhiteBalance() const;
};

// What the cloud analysis says about a photo; every field may be absent.
struct PhotoClass {
    std::optional<QString> lightingIssue; // "underexposed", "overexposed", "backlit", "harsh_shadows"
    std::optional<QString> sceneType;     // "portrait", "group", "landscape", … ("sunset" etc. is golden hour)
    bool hasFaces = false;
    std::optional<QString> colorCast; // "blue", "yellow"
};

// Slider percents in the editor's units, white-balance gains and the reasons.
struct MeasuredTune {
    int brightnessPercent = 0;
    int contrastPercent = 0;
    int saturationPercent = 0;
    int clarityPercent = 0;
    int sharpnessPercent = 0;
    int highlightsPercent = 0;
    int shadowsPercent = 0;
    int denoisePercent = 0;
    double whiteBalanceR = 1.0;
    double whiteBalanceB = 1.0;
    double faceWhiteBalanceR = 1.0;
    double faceWhiteBalanceB = 1.0;
    QString summary = QStringLiteral("Balanced"); // "Dark", "Bright", "Flat", "Punchy" joined with ", "
    QStringList notes;                            // one per decision, in the order they were made
};

// Samples every step-th pixel of every step-th row, step round(sqrt(w·h / 12000))
// and at least 1. The skin plane (one byte per plane pixel, 1 = skin) is used
// only when its length is planeWidth × planeHeight, both at least 1.
PhotoMeasurement measurePhoto(const QImage& image, const QByteArray& skinPlane = {}, int planeWidth = 0,
                              int planeHeight = 0);

// Decodes the bytes (orientation applied) and measures; none when they do not decode.
std::optional<PhotoMeasurement> measurePhotoBytes(const QByteArray& bytes, const QByteArray& skinPlane = {},
                                                  int planeWidth = 0, int planeHeight = 0);

MeasuredTune tuneForPhoto(const PhotoMeasurement& measurement, const PhotoClass& photoClass);

} // namespace tavelo
