// tavelo-panel PHOTO OUT.bin [--preview OUT.png] [--landscape] [--times] [--workers N]
//
// Turns a photo file into a panel image as the application does for a photo
// with default settings: the app's intake decodes and fits it, then the
// processor runs. --preview writes a PNG of the panel image painted with the
// preview inks (a landscape picture turned upright); --times prints the
// decode and fit (and each alone), each stage's milliseconds and the total (decoding and
// fitting not included); --workers sets the processor's worker count (1:
// serial; default: every core).
#include "photo_fit.h"

#include "tavelo_desktop/services/processing/eink_app_processor.h"

#include "tavelo_shared/processing/eink_processor_core.h"
#include "tavelo_shared/processing/image/eink_palette.h"
#include "tavelo_shared/processing/image/panel_image.h"
#include "tavelo_shared/processing/processing_allocator.h"

#include <QFile>
#include <QImage>
#include <QString>
#include <QTransform>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <string>

namespace {

using namespace tavelo;

int usage()
{
    std::fprintf(stderr,
                 "usage: tavelo-panel PHOTO OUT.bin [--preview OUT.png] [--landscape] [--times] [--workers N]\n");
    return 2;
}

// Panel codes back to ink indices (code 4 and 7..15 are never written).
int inkOfCode(int code) { return code == 5 ? 4 : code == 6 ? 5 : code; }

QImage paintPanel(const Bytes& panel, bool landscape)
{
    QImage image(kPanelWidth, kPanelHeight, QImage::Format_RGB888);
    for (int y = 0; y < kPanelHeight; ++y) {
        uchar* row = image.scanLine(y);
        for (int x = 0; x < kPanelWidth; ++x) {
            const uint8_t byte = panel[(static_cast<std::size_t>(y) * kPanelWidth + x) / 2];
            const int code = (x % 2 == 0) ? byte >> 4 : byte & 0x0F;
            const InkRow& ink = kLumConservePalette[inkOfCode(code) % kInkCount];
            row[3 * x] = static_cast<uchar>(ink[0]);
            row[3 * x + 1] = static_cast<uchar>(ink[1]);
            row[3 * x + 2] = static_cast<uchar>(ink[2]);
        }
    }
    // A stored landscape picture lies turned anticlockwise; show it upright.
    return landscape ? image.transformed(QTransform().rotate(90)) : image;
}

} // namespace

int main(int argc, char** argv)
{
    tavelo::processingAllocatorTuning();
    std::string photoPath, outPath, previewPath;
    bool landscape = false, times = false;
    int workers = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--landscape")
            landscape = true;
        else if (arg == "--times")
            times = true;
        else if (arg == "--preview" && i + 1 < argc)
            previewPath = argv[++i];
        else if (arg == "--workers" && i + 1 < argc)
            workers = std::atoi(argv[++i]);
        else if (!arg.empty() && arg[0] == '-')
            return usage();
        else if (photoPath.empty())
            photoPath = arg;
        else if (outPath.empty())
            outPath = arg;
        else
            return usage();
    }
    if (photoPath.empty() || outPath.empty())
        return usage();

    try {
        EinkProcessorCore::setLogSink(nullptr);
        const auto decodeStart = std::chrono::steady_clock::now();
        QFile file(QString::fromStdString(photoPath));
        if (!file.open(QIODevice::ReadOnly)) {
            std::fprintf(stderr, "cannot read %s\n", photoPath.c_str());
            return 1;
        }
        const int width = landscape ? kPanelHeight : kPanelWidth;
        const int height = landscape ? kPanelWidth : kPanelHeight;
        DecodedCanvas canvas = EinkAppProcessor::decodeAndFit(file.readAll(), width, height, std::nullopt);
        file.close();
        const double decodeOnlyMs = canvas.decodeMs;
        const double fitOnlyMs = canvas.fitMs;
        bench::FittedPhoto fitted{std::move(canvas.rgba), canvas.width, canvas.height};
        const EinkProcessParams params(bench::defaultPhotoFields(std::move(fitted), landscape));
        const double decodeMs =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - decodeStart).count();
        StageTimes stageTimes;
        const auto start = std::chrono::steady_clock::now();
        const Bytes panel = EinkProcessorCore::processSync(params, &stageTimes, workers);
        const double total =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();

        std::ofstream out(outPath, std::ios::binary);
        out.write(reinterpret_cast<const char*>(panel.data()), static_cast<std::streamsize>(panel.size()));
        if (!out) {
            std::fprintf(stderr, "cannot write %s\n", outPath.c_str());
            return 1;
        }
        if (!previewPath.empty() && !paintPanel(panel, landscape).save(QString::fromStdString(previewPath), "PNG")) {
            std::fprintf(stderr, "cannot write %s\n", previewPath.c_str());
            return 1;
        }
        if (times) {
            std::printf("decode + fit %.1f ms (decode %.1f, fit %.1f)\n", decodeMs, decodeOnlyMs, fitOnlyMs);
            for (const auto& [stage, ms] : stageTimes)
                std::printf("%s %.1f ms\n", stage.c_str(), ms);
            std::printf("total %.1f ms\n", total);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tavelo-panel: %s\n", e.what());
        return 1;
    }
    return 0;
}
