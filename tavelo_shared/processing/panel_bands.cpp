/*
 * Cuts a stage's picture into horizontal bands and runs them on the pool, bandCount deciding how
 * many. rows hands out row ranges to work on in place, while filter gives each band a private copy
 * of its rows plus halo and gathers the results in a spare set of planes that is swapped in at the
 * end. Both go through run, which pins the calibration around each job; surfaceSmooth instead
 * lends held helpers to a routine that divides its own work. The spare planes and slices are
 * shared by successive filter calls, so one object must not run two filters at the same time.
 */
#include "tavelo_shared/processing/panel_bands.h"

#include "tavelo_shared/processing/processing_pool.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace tavelo {

namespace {

Bytes rowsOf(const Bytes& plane, std::size_t width, int first, int end)
{
    return Bytes(plane.begin() + static_cast<std::ptrdiff_t>(first * width),
                 plane.begin() + static_cast<std::ptrdiff_t>(end * width));
}

} // namespace

// Any count of zero or below takes the pool's capacity. The pool is held by reference and must
// outlive this object.
PanelBands::PanelBands(int workers, ProcessingPool& pool, InkCalibration calibration)
    : _workers(workers > 0 ? workers : pool.capacity()), _pool(pool), _calibration(std::move(calibration))
{
}

int PanelBands::bandCount(int height, int minRows) const
{
    minRows = std::max(1, minRows);
    // 100 rows with minRows 30 and 8 workers give min(8, 3) = 3 bands of 33, 33 and 34 rows.
    if (_workers <= 1 || height < 2 * minRows)
        return 1;
    return std::max(1, std::min(_workers, height / minRows));
}

void PanelBands::run(int count, const std::function<void(int)>& job) const
{
    _pool.forEach(count, _workers, [&](int i) {
        // The pin is made inside the job, so it is set on the thread that executes the job and
        // ends with it.
        const PinnedInkCalibration pin(_calibration);
        job(i);
    });
}

void PanelBands::rows(int height, int minRows, const std::function<void(int, int)>& job) const
{
    const int count = bandCount(height, minRows);
    if (count <= 1) {
        job(0, height);
        return;
    }
    run(count, [&](int i) {
        // The product of height and index is taken in 64 bits so it cannot overflow. A band's end
        // uses the same formula as the next band's start, so the bands leave no gap and never
        // overlap.
        const long long h = height;
        job(static_cast<int>(h * i / count), static_cast<int>(h * (i + 1) / count));
    });
}

void PanelBands::filter(RgbPlanes& planes, int halo, int minRows, const PlaneFilter& filter,
                        const std::vector<const Bytes*>& masks) const
{
    const int width = planes.width;
    const int height = planes.height;
    // With at least 2 * halo + 1 rows per band, a halo reaches only into the adjacent band. For
    // halo 2 and two bands over 12 rows, the bands own rows 0-5 and 6-11 and their slices hold
    // rows 0-7 and 4-11.
    const int count = bandCount(height, std::max(minRows, 2 * halo + 1));
    if (count <= 1) {
        filter(planes, masks);
        return;
    }
    const std::size_t w = static_cast<std::size_t>(width);
    const std::size_t pixels = w * static_cast<std::size_t>(height);
    // Checked before a band starts, because the copies below index planes and masks by width and
    // height alone.
    requirePlaneSize(std::min({planes.r.size(), planes.g.size(), planes.b.size()}), pixels, "band planes");
    for (const Bytes* mask : masks) {
        if (mask)
            requirePlaneSize(mask->size(), pixels, "band mask");
    }

    // The planes of the stage before take this stage's rows, and each band
    // reuses its slice of the stage before: a run allocates them once.
    RgbPlanes& out = _spare;
    out.width = width;
    out.height = height;
    out.r.resize(pixels);
    out.g.resize(pixels);
    out.b.resize(pixels);
    // The list only grows; a run with fewer bands leaves the later slices unused but allocated.
    if (_slices.size() < static_cast<std::size_t>(count))
        _slices.resize(static_cast<std::size_t>(count));
    run(count, [&](int i) {
        const long long h = height;
        const int first = static_cast<int>(h * i / count);
        const int end = static_cast<int>(h * (i + 1) / count);
        // The halo stops at the picture's edge, so there the filter meets the same border as in a
        // whole-picture run.
        const int sliceFirst = std::max(0, first - halo);
        const int sliceEnd = std::min(height, end + halo);
        RgbPlanes& slice = _slices[static_cast<std::size_t>(i)];
        slice.width = width;
        slice.height = sliceEnd - sliceFirst;
        const auto from = static_cast<std::ptrdiff_t>(static_cast<std::size_t>(sliceFirst) * w);
        const auto to = static_cast<std::ptrdiff_t>(static_cast<std::size_t>(sliceEnd) * w);
        slice.r.assign(planes.r.begin() + from, planes.r.begin() + to);
        slice.g.assign(planes.g.begin() + from, planes.g.begin() + to);
        slice.b.assign(planes.b.begin() + from, planes.b.begin() + to);
        std::vector<Bytes> cut;
        // sliceMasks keeps pointers into cut, so cut must not reallocate while it fills. Absent
        // masks stay null at their own position.
        cut.reserve(masks.size());
        std::vector<const Bytes*> sliceMasks;
        for (const Bytes* mask : masks) {
            if (mask)
                cut.push_back(rowsOf(*mask, w, sliceFirst, sliceEnd));
            sliceMasks.push_back(mask ? &cut.back() : nullptr);
        }
        filter(slice, sliceMasks);
        // Skips the upper halo: in the example above the second band starts at row 6 and its slice
        // at row 4, so its own rows begin two rows in.
        const std::size_t own = static_cast<std::size_t>(first - sliceFirst) * w;
        const std::size_t length = static_cast<std::size_t>(end - first) * w;
        const std::size_t at = static_cast<std::size_t>(first) * w;
        std::memcpy(out.r.data() + at, slice.r.data() + own, length);
        std::memcpy(out.g.data() + at, slice.g.data() + own, length);
        std::memcpy(out.b.data() + at, slice.b.data() + own, length);
    });
    // Swapped only after the bands are done, since they read their halos from the unchanged
    // planes. The old planes become the buffer for the next filter.
    std::swap(planes, out);
}

void PanelBands::surfaceSmooth(RgbPlanes& planes, const Bytes* hairPlane, const Bytes* skinPlane) const
{
    if (_workers <= 1) {
        surfaceSmoothArrays(planes.r, planes.g, planes.b, planes.width, planes.height, hairPlane, skinPlane);
        return;
    }
    // Its parts wait for each other: only helpers free now take part.
    ProcessingPool::Gang gang(_pool, _workers);
    const SmoothingThreads lend = [&](int parts, const std::function<void(int)>& part) {
        gang.run(parts, [&](int i) {
            const PinnedInkCalibration pin(_calibration);
            part(i);
        });
    };
    // The gang's own size is passed, not the worker count, as fewer helpers may have been free.
    surfaceSmoothArrays(planes.r, planes.g, planes.b, planes.width, planes.height, hairPlane, skinPlane, gang.size(),
                        &lend);
}

} // namespace tavelo
