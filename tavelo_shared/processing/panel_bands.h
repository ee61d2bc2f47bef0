#pragma once
// The panel run's stages cut into row bands on the process's pool. Per-pixel
// stages work on their own rows of the planes in place; neighbourhood filters
// get a copy of their rows with a halo of neighbour rows and hand back their
// own rows into fresh planes, so no band reads rows another band has already
// changed. The planes equal the serial stage's byte for byte. With one worker
// every stage runs whole on the calling thread. Make one per run, on the
// thread that runs it.

#include "tavelo_shared/processing/filters/surface_smoothing.h"
#include "tavelo_shared/processing/image/eink_image.h"
#include "tavelo_shared/processing/image/eink_palette.h"

#include <functional>
#include <vector>

namespace tavelo {

class ProcessingPool;

class PanelBands
{
public:
    // 0 workers: the pool's capacity.
    explicit PanelBands(int workers, ProcessingPool& pool, InkCalibration calibration = currentInkCalibration());

    int workers() const { return _workers; }

    // Bands of `height` rows, each at least minRows (1 when the picture is too low for two).
    int bandCount(int height, int minRows) const;

    // job(first, end) over row bands of [0, height); jobs touch their own rows only.
    void rows(int height, int minRows, const std::function<void(int first, int end)>& job) const;

    // A filter that works in place on planes, reads up to `halo` rows beyond
    // the rows it changes and leaves its outer `halo` rows as they are, run
    // on each band's rows with their halo. `masks` (null when absent, else
    // width * height bytes) are cut to the same rows.
    using PlaneFilter = std::function<void(RgbPlanes& slice, const std::vector<const Bytes*>& masks)>;
    void filter(RgbPlanes& planes, int halo, int minRows, const PlaneFilter& filter,
                const std::vector<const Bytes*>& masks = {}) const;

    // Surface smoothing with its parts on helpers held for it.
    void surfaceSmooth(RgbPlanes& planes, const Bytes* hairPlane, const Bytes* skinPlane) const;

    // job(0) .. job(count - 1) on the pool, the run's inks pinned in each.
    void run(int count, const std::function<void(int)>& job) const;

private:
    int _workers;
    ProcessingPool& _pool;
    InkCalibration _calibration;
    // Buffers the filters reuse from stage to stage of the run.
    mutable RgbPlanes _spare;
    mutable std::vector<RgbPlanes> _slices;
};

} // namespace tavelo
