// The dithering loop of jjn_ditherer.cpp. That file includes it three times,
// each time inside a namespace of its own: once as it stands (pairs of
// doubles, SSE2 on x86-64), with TAVELO_DITHER_WIDE 1 and AVX2 switched on
// once finishing four pixels below at a time, and with TAVELO_DITHER_WIDE 2
// and AVX-512 switched on once finishing eight at a time; picked at run time.
// Lane by lane all builds do the same operations in the same order (no fused
// multiply-add), so their indices are the same. Not a header of its own.

// Pixels of the row below finished together in the loop.
constexpr int kBlock = TAVELO_DITHER_WIDE == 2 ? 8 : (TAVELO_DITHER_WIDE ? 4 : 2);

// One pixel's value in both lanes (kN 1), or it and its right neighbour (kN 2).
template<int kN>
inline lanes::V loadPixels(const double* p)
{
    if constexpr (kN == 2)
        return lanes::load(p);
    else
        return lanes::loadOne(p);
}

// The weights of the tap (dx, dy) from `source` (and its right neighbour):
// (f * s) * errorDiffusion (kWeighted); in runs where every pixel spreads
// with Jarvis-Judice-Ninke at s 0 or 1 (no person plane, no ramp) the plain
// share, the same product at s 1 (the errors of s = 0 are stored as 0 and
// take +0 either way).
template<bool kWeighted, int kN>
inline lanes::V takeWeights(const Run& run, const ErrorRow& row, int dy, int dx, int source)
{
    using namespace lanes;
    if constexpr (!kWeighted) {
        return both(run.plainWeight[dy - 1][dx + 2]);
    } else {
        const V floyd = eq(loadPixels<kN>(row.floyd + source), k<1.0>());
        const V f = select(floyd, both(kFsBelow[dy - 1][dx + 2]), both(kJjnBelow[dy - 1][dx + 2]));
        return f * loadPixels<kN>(row.s + source) * both(run.errorDiffusion);
    }
}

// Adds the errors of one row above (dy rows up, scanned in direction kDir)
// to a pixel (or two), source by source in the order that row was scanned
// (dx = +2, +1, 0, -1, -2), so every clamp sees the sums a pixel-by-pixel
// spread would.
template<bool kWeighted, int kN, int kDir>
inline void takeErrors(const Run& run, const ErrorRow& row, int dy, int x, lanes::V& r, lanes::V& g, lanes::V& b)
{
    using namespace lanes;
    for (int dx = 2; dx >= -2; --dx) {
        const int source = x - dx * kDir;
        const V w = takeWeights<kWeighted, kN>(run, row, dy, dx, source);
        r = diffusionClamp(r + loadPixels<kN>(row.r + source) * w);
        g = diffusionClamp(g + loadPixels<kN>(row.g + source) * w);
        b = diffusionClamp(b + loadPixels<kN>(row.b + source) * w);
    }
}

// Pixel x of row y (and x + 1 with kN 2) before its turn: the pre-pass
// (jitter, then the skin rose and, for previews, linear light), then the
// errors of rows y - 2 and y - 1. kDir is the scan direction of row y - 1
// (row y - 2 was scanned the other way).
template<bool kWeighted, int kN, int kDir>
inline void finishPixels(Run& run, int y, int x)
{
    using namespace lanes;
    const JitterTables& jitter = *run.jitter;
    const std::size_t pos = static_cast<std::size_t>(y) * run.width + x;
    const std::size_t next = kN == 2 ? pos + 1 : pos;
    V r, g, b;
    if (run.prePassR) {
        r = loadPixels<kN>(run.prePassR + pos);
        g = loadPixels<kN>(run.prePassG + pos);
        b = loadPixels<kN>(run.prePassB + pos);
    } else {
        const uint32_t c0 = ditherHash(x, y);
        const uint32_t c1 = kN == 2 ? ditherHash(x + 1, y) : c0;
        // 3 * (field / divisor - 1), as the jitter tables hold it; the two
        // large tables are reached at random (cache misses), so their fields
        // are divided here instead.
        const V redField = two((c0 >> 8) & 0xFFFFu, (c1 >> 8) & 0xFFFFu);
        const V greenField = two((c0 >> 16) & 0x7FFFu, (c1 >> 16) & 0x7FFFu);
        r = clamp255(two(run.r[pos], run.r[next]) + k<kJitter>() * (redField / k<32767.5>() - k<1.0>()));
        g = clamp255(two(run.g[pos], run.g[next]) + k<kJitter>() * (greenField / k<16383.5>() - k<1.0>()));
        b = clamp255(two(run.b[pos], run.b[next])
                     + two(jitter.blue[(c0 ^ (c0 >> 10)) & 0x3FFu], jitter.blue[(c1 ^ (c1 >> 10)) & 0x3FFu]));
        if (run.skinRoseOn || run.linearLightExponent) {
            double r0 = low(r), g0 = low(g), b0 = low(b), r1 = high(r), g1 = high(g), b1 = high(b);
            tintPixel(run, pos, r0, g0, b0);
            if constexpr (kN == 2)
                tintPixel(run, next, r1, g1, b1);
            r = two(r0, r1);
            g = two(g0, g1);
            b = two(b0, b1);
        }
    }
    if (y >= 2)
        takeErrors<kWeighted, kN, -kDir>(run, run.errorRows[y & 1], 2, x, r, g, b);
    if (y >= 1)
        takeErrors<kWeighted, kN, kDir>(run, run.errorRows[(y + 1) & 1], 1, x, r, g, b);
    const ColourRow& out = run.colourRows[y & 1];
    if constexpr (kN == 2) {
        store(out.r + x, r);
        store(out.g + x, g);
        store(out.b + x, b);
    } else {
        out.r[x] = low(r);
        out.g[x] = low(g);
        out.b[x] = low(b);
    }
}

#if TAVELO_DITHER_WIDE
// finishPixels for four neighbours at once in 256-bit registers, with the
// operand order of the pair code (which decides ties and zeros the same way).
struct Quad {
    __m256d v;
};
inline Quad quadClamp255(Quad x)
{
    return {_mm256_min_pd(_mm256_set1_pd(255.0), _mm256_max_pd(_mm256_setzero_pd(), x.v))};
}
inline Quad quadDiffusionClamp(Quad a)
{
    return {_mm256_min_pd(_mm256_max_pd(a.v, _mm256_setzero_pd()), _mm256_set1_pd(255.0))};
}
inline Quad quadBytes(const uint8_t* p)
{
    int32_t four;
    std::memcpy(&four, p, sizeof four);
    return {_mm256_cvtepi32_pd(_mm_cvtepu8_epi32(_mm_cvtsi32_si128(four)))};
}

// 3 * (field / divisor - 1) of four hash fields, as the jitter tables hold it.
inline __m256d quadJitter(__m128i field, double divisor)
{
    const __m256d q = _mm256_div_pd(_mm256_cvtepi32_pd(field), _mm256_set1_pd(divisor));
    return _mm256_mul_pd(_mm256_set1_pd(kJitter), _mm256_sub_pd(q, _mm256_set1_pd(1.0)));
}

template<bool kWeighted, int kDir>
inline void takeErrorsQuad(const Run& run, const ErrorRow& row, int dy, int x, Quad& r, Quad& g, Quad& b)
{
    for (int dx = 2; dx >= -2; --dx) {
        const int source = x - dx * kDir;
        __m256d w;
        if constexpr (!kWeighted) {
            w = _mm256_set1_pd(run.plainWeight[dy - 1][dx + 2]);
        } else {
            const __m256d floyd = _mm256_cmp_pd(_mm256_loadu_pd(row.floyd + source), _mm256_set1_pd(1.0), _CMP_EQ_OQ);
            const __m256d f = _mm256_blendv_pd(_mm256_set1_pd(kJjnBelow[dy - 1][dx + 2]),
                                               _mm256_set1_pd(kFsBelow[dy - 1][dx + 2]), floyd);
            w = _mm256_mul_pd(_mm256_mul_pd(f, _mm256_loadu_pd(row.s + source)), _mm256_set1_pd(run.errorDiffusion));
        }
        r = quadDiffusionClamp({_mm256_add_pd(r.v, _mm256_mul_pd(_mm256_loadu_pd(row.r + source), w))});
        g = quadDiffusionClamp({_mm256_add_pd(g.v, _mm256_mul_pd(_mm256_loadu_pd(row.g + source), w))});
        b = quadDiffusionClamp({_mm256_add_pd(b.v, _mm256_mul_pd(_mm256_loadu_pd(row.b + source), w))});
    }
}

// Four pixels after their pre-pass: the errors of rows y - 2 and y - 1.
template<bool kWeighted, int kDir>
inline void finishQuadErrors(Run& run, int y, int x, Quad r, Quad g, Quad b)
{
    if (y >= 2)
        takeErrorsQuad<kWeighted, -kDir>(run, run.errorRows[y & 1], 2, x, r, g, b);
    if (y >= 1)
        takeErrorsQuad<kWeighted, kDir>(run, run.errorRows[(y + 1) & 1], 1, x, r, g, b);
    const ColourRow& out = run.colourRows[y & 1];
    _mm256_storeu_pd(out.r + x, r.v);
    _mm256_storeu_pd(out.g + x, g.v);
    _mm256_storeu_pd(out.b + x, b.v);
}

template<bool kWeighted, int kDir>
inline void finishQuad(Run& run, int y, int x)
{
    const std::size_t pos = static_cast<std::size_t>(y) * run.width + x;
    if (run.prePassR) {
        Quad r{_mm256_loadu_pd(run.prePassR + pos)}, g{_mm256_loadu_pd(run.prePassG + pos)},
            b{_mm256_loadu_pd(run.prePassB + pos)};
        finishQuadErrors<kWeighted, kDir>(run, y, x, r, g, b);
        return;
    }
    // The four hashes: one step along the row adds the x factor (mod 2^32).
    const __m128i hash = _mm_and_si128(
        _mm_add_epi32(
            _mm_set1_epi32(static_cast<int>(static_cast<uint32_t>(y) * kHashY + static_cast<uint32_t>(x) * kHashX)),
            _mm_setr_epi32(0, static_cast<int>(kHashX), static_cast<int>(2 * kHashX), static_cast<int>(3 * kHashX))),
        _mm_set1_epi32(0x7FFFFFFF));
    // The two large jitter tables are reached at random (cache misses), so
    // their fields are divided here instead; the small blue one is read.
    const __m256d jr = quadJitter(_mm_and_si128(_mm_srli_epi32(hash, 8), _mm_set1_epi32(0xFFFF)), 32767.5);
    const __m256d jg = quadJitter(_mm_and_si128(_mm_srli_epi32(hash, 16), _mm_set1_epi32(0x7FFF)), 16383.5);
    alignas(32) uint32_t blueField[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(blueField),
                    _mm_and_si128(_mm_xor_si128(hash, _mm_srli_epi32(hash, 10)), _mm_set1_epi32(0x3FF)));
    const std::vector<double>& blue = run.jitter->blue;
    const __m256d jb = _mm256_setr_pd(blue[blueField[0]], blue[blueField[1]], blue[blueField[2]], blue[blueField[3]]);
    Quad r = quadClamp255({_mm256_add_pd(quadBytes(run.r + pos).v, jr)});
    Quad g = quadClamp255({_mm256_add_pd(quadBytes(run.g + pos).v, jg)});
    Quad b = quadClamp255({_mm256_add_pd(quadBytes(run.b + pos).v, jb)});
    if (run.skinRoseOn || run.linearLightExponent) {
        alignas(32) double tr[4], tg[4], tb[4];
        _mm256_store_pd(tr, r.v);
        _mm256_store_pd(tg, g.v);
        _mm256_store_pd(tb, b.v);
        for (int i = 0; i < 4; ++i)
            tintPixel(run, pos + i, tr[i], tg[i], tb[i]);
        r = {_mm256_load_pd(tr)};
        g = {_mm256_load_pd(tg)};
        b = {_mm256_load_pd(tb)};
    }
    finishQuadErrors<kWeighted, kDir>(run, y, x, r, g, b);
}
#endif

#if TAVELO_DITHER_WIDE == 2
// finishQuad for eight neighbours at once in 512-bit registers: the same
// operations on each lane with the same operand order (max, min and the
// blend pick alike on ties, zeros and NaN), so the same bits.
inline __m512d octClamp255(__m512d x)
{
    return _mm512_min_pd(_mm512_set1_pd(255.0), _mm512_max_pd(_mm512_setzero_pd(), x));
}
inline __m512d octDiffusionClamp(__m512d a)
{
    return _mm512_min_pd(_mm512_max_pd(a, _mm512_setzero_pd()), _mm512_set1_pd(255.0));
}
inline __m512d octBytes(const uint8_t* p)
{
    return _mm512_cvtepi32_pd(_mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))));
}

// 3 * (field / divisor - 1) of eight hash fields, as the jitter tables hold it.
inline __m512d octJitter(__m256i field, double divisor)
{
    const __m512d q = _mm512_div_pd(_mm512_cvtepi32_pd(field), _mm512_set1_pd(divisor));
    return _mm512_mul_pd(_mm512_set1_pd(kJitter), _mm512_sub_pd(q, _mm512_set1_pd(1.0)));
}

template<bool kWeighted, int kDir>
inline void takeErrorsOct(const Run& run, const ErrorRow& row, int dy, int x, __m512d& r, __m512d& g, __m512d& b)
{
    for (int dx = 2; dx >= -2; --dx) {
        const int source = x - dx * kDir;
        __m512d w;
        if constexpr (!kWeighted) {
            w = _mm512_set1_pd(run.plainWeight[dy - 1][dx + 2]);
        } else {
            const __mmask8 floyd =
                _mm512_cmp_pd_mask(_mm512_loadu_pd(row.floyd + source), _mm512_set1_pd(1.0), _CMP_EQ_OQ);
            const __m512d f = _mm512_mask_blend_pd(floyd, _mm512_set1_pd(kJjnBelow[dy - 1][dx + 2]),
                                                   _mm512_set1_pd(kFsBelow[dy - 1][dx + 2]));
            w = _mm512_mul_pd(_mm512_mul_pd(f, _mm512_loadu_pd(row.s + source)), _mm512_set1_pd(run.errorDiffusion));
        }
        r = octDiffusionClamp(_mm512_add_pd(r, _mm512_mul_pd(_mm512_loadu_pd(row.r + source), w)));
        g = octDiffusionClamp(_mm512_add_pd(g, _mm512_mul_pd(_mm512_loadu_pd(row.g + source), w)));
        b = octDiffusionClamp(_mm512_add_pd(b, _mm512_mul_pd(_mm512_loadu_pd(row.b + source), w)));
    }
}

template<bool kWeighted, int kDir>
inline void finishOct(Run& run, int y, int x)
{
    const std::size_t pos = static_cast<std::size_t>(y) * run.width + x;
    __m512d r, g, b;
    if (run.prePassR) {
        r = _mm512_loadu_pd(run.prePassR + pos);
        g = _mm512_loadu_pd(run.prePassG + pos);
        b = _mm512_loadu_pd(run.prePassB + pos);
    } else {
        // The eight hashes: one step along the row adds the x factor (mod 2^32).
        const __m256i steps =
            _mm256_setr_epi32(0, static_cast<int>(kHashX), static_cast<int>(2 * kHashX), static_cast<int>(3 * kHashX),
                              static_cast<int>(4 * kHashX), static_cast<int>(5 * kHashX), static_cast<int>(6 * kHashX),
                              static_cast<int>(7 * kHashX));
        const __m256i hash =
            _mm256_and_si256(_mm256_add_epi32(_mm256_set1_epi32(static_cast<int>(static_cast<uint32_t>(y) * kHashY
                                                                                 + static_cast<uint32_t>(x) * kHashX)),
                                              steps),
                             _mm256_set1_epi32(0x7FFFFFFF));
        const __m512d jr = octJitter(_mm256_and_si256(_mm256_srli_epi32(hash, 8), _mm256_set1_epi32(0xFFFF)), 32767.5);
        const __m512d jg = octJitter(_mm256_and_si256(_mm256_srli_epi32(hash, 16), _mm256_set1_epi32(0x7FFF)), 16383.5);
        const __m256i blueField =
            _mm256_and_si256(_mm256_xor_si256(hash, _mm256_srli_epi32(hash, 10)), _mm256_set1_epi32(0x3FF));
        const __m512d jb = _mm512_i32gather_pd(blueField, run.jitter->blue.data(), 8);
        r = octClamp255(_mm512_add_pd(octBytes(run.r + pos), jr));
        g = octClamp255(_mm512_add_pd(octBytes(run.g + pos), jg));
        b = octClamp255(_mm512_add_pd(octBytes(run.b + pos), jb));
        if (run.skinRoseOn || run.linearLightExponent) {
            alignas(64) double tr[8], tg[8], tb[8];
            _mm512_store_pd(tr, r);
            _mm512_store_pd(tg, g);
            _mm512_store_pd(tb, b);
            for (int i = 0; i < 8; ++i)
                tintPixel(run, pos + i, tr[i], tg[i], tb[i]);
            r = _mm512_load_pd(tr);
            g = _mm512_load_pd(tg);
            b = _mm512_load_pd(tb);
        }
    }
    if (y >= 2)
        takeErrorsOct<kWeighted, -kDir>(run, run.errorRows[y & 1], 2, x, r, g, b);
    if (y >= 1)
        takeErrorsOct<kWeighted, kDir>(run, run.errorRows[(y + 1) & 1], 1, x, r, g, b);
    const ColourRow& out = run.colourRows[y & 1];
    _mm512_storeu_pd(out.r + x, r);
    _mm512_storeu_pd(out.g + x, g);
    _mm512_storeu_pd(out.b + x, b);
}
#endif

// Finishes the pixels of row y at scan places [from, to) of row y - 1,
// scanned in direction kDir from `first`: blocks of neighbours, then pairs,
// then one.
template<bool kWeighted, int kDir>
inline void finishScanPlaces(Run& run, int y, int first, int from, int to)
{
    // The leftmost pixel of the places [place, place + count).
    auto left = [first](int place, int count) { return kDir > 0 ? first + place : first - place - count + 1; };
#if TAVELO_DITHER_WIDE == 2
    for (; from + 8 <= to; from += 8)
        finishOct<kWeighted, kDir>(run, y, left(from, 8));
#endif
#if TAVELO_DITHER_WIDE
    for (; from + 4 <= to; from += 4)
        finishQuad<kWeighted, kDir>(run, y, left(from, 4));
#endif
    for (; from + 2 <= to; from += 2)
        finishPixels<kWeighted, 2, kDir>(run, y, left(from, 2));
    if (from < to)
        finishPixels<kWeighted, 1, kDir>(run, y, left(from, 1));
}

// One block of kBlock neighbours of row y, leftmost at x.
template<bool kWeighted, int kDir>
inline void finishBlock(Run& run, int y, int x)
{
#if TAVELO_DITHER_WIDE == 2
    finishOct<kWeighted, kDir>(run, y, x);
#elif TAVELO_DITHER_WIDE
    finishQuad<kWeighted, kDir>(run, y, x);
#else
    finishPixels<kWeighted, 2, kDir>(run, y, x);
#endif
}

// The row below a row scanned in direction dir: one block, leftmost at x,
// and the places [from, to).
template<bool kWeighted>
inline void finishBlockBelow(Run& run, int y, int dir, int x)
{
    if (dir > 0)
        finishBlock<kWeighted, 1>(run, y, x);
    else
        finishBlock<kWeighted, -1>(run, y, x);
}
template<bool kWeighted>
inline void finishPlacesBelow(Run& run, int y, int first, int dir, int from, int to)
{
    if (dir > 0)
        finishScanPlaces<kWeighted, 1>(run, y, first, from, to);
    else
        finishScanPlaces<kWeighted, -1>(run, y, first, from, to);
}

// One row's choice and in-row diffusion, in scan order. Writes the indices and
// each pixel's final error and diffusion strength for the rows below.
//   kWarm: warm-tone hue rules. kBlackWhite: two inks only.
//   kFull: person plane, regions, bias maps, golden hair, dark field or ramp present.
//   kBeside: another thread finishes the rows below (finishBeside); the scan
//   only tells it how far it has come.
template<bool kWarm, bool kBlackWhite, bool kFull, bool kBeside>
inline void ditherRow(Run& run, int y, uint8_t* indices)
{
    using namespace lanes;
    const int width = run.width;
    const int dir = (y & 1) ? -1 : 1;
    const int first = dir > 0 ? 0 : width - 1;
    const std::size_t base = static_cast<std::size_t>(y) * width;
    const ColourRow row = run.colourRows[y & 1];
    ErrorRow& out = run.errorRows[y & 1];
    const bool finishNext = y + 1 < run.height;
    // The step after which the next block of the row below has all its
    // errors from this row: its last place is kFinishLag places back.
    constexpr int kFirstFinish = kFinishLag + kBlock - 1;
    int finishAt = finishNext && !kBeside ? kFirstFinish : width;
    const bool weighted = kFull && run.weightedFinish;
    const double* noise = kBlueNoiseTable.data() + (y & (kBlueNoiseSize - 1)) * kBlueNoiseSize;
    // The row's noise times each amplitude (the same products), so a pixel
    // loads its noise ready.
    double noiseOut[kBlueNoiseSize], noisePerson[kFull ? kBlueNoiseSize : 1];
    for (int i = 0; i < kBlueNoiseSize; ++i) {
        noiseOut[i] = noise[i] * kBlueNoise;
        if constexpr (kFull)
            noisePerson[i] = noise[i] * kBlueNoisePerson;
    }
    const double snapSquared = run.nearInkSnap * run.nearInkSnap;
    const double errorDiffusion = run.errorDiffusion;
    const V zero = k<0.0>(), one = k<1.0>(), full = k<255.0>(), three = k<3.0>();
    const V weightRG = k<2.0, 4.0>();

    // Carried colour of this pixel as (R, G) and (B, B), and the next pixel's
    // colour so far (the (2, 0) tap of the pixel before).
    V crg = two(row.r[first], row.g[first]), cb = both(row.b[first]);
    V nrg = two(row.r[first + dir], row.g[first + dir]), nb = both(row.b[first + dir]);

    for (int step = 0, x = first; step < width; ++step, x += dir) {
        const std::size_t pos = base + x;
        const bool inPerson = kFull && run.person && run.person[pos];
        const int cls = kFull && run.regions ? run.regions[pos] : 0;

        // Noise on the choice colour only.
        const V t = loadOne((inPerson ? noisePerson : noiseOut) + (x & (kBlueNoiseSize - 1)));
        const V qrg = clamp255(crg + t), qb = clamp255(cb + t);

        // Ink costs, weighted squared distances to the pure inks, in pairs
        // (black, white), (yellow, red), (blue, green).
        const V toBlack = qrg * qrg * weightRG;
        const V toWhiteRG = qrg - full;
        const V toWhite = toWhiteRG * toWhiteRG * weightRG;
        const V blue = pack(qb, qb - full);
        const V blueCost = blue * blue * three;
        V cost01 = pack(toBlack, toWhite) + packHigh(toBlack, toWhite) + blueCost;
        V cost23 = lowBoth(toWhite) + packHigh(toWhite, toBlack) + lowBoth(blueCost);
        V cost45 = lowBoth(toBlack) + packHigh(toBlack, toWhite) + swapped(blueCost);

        double best;
        int ink;
        if constexpr (kBlackWhite) {
            const V lowest = stdMin(cost01, swapped(cost01));
            best = lanes::low(lowest);
            ink = std::countr_zero(static_cast<unsigned>(bits(eq(cost01, lowest))));
        } else {
            ink = cheapestInk(cost01, cost23, cost45, best);
        }

        const double carriedR = lanes::low(crg);
        const ColourFacts facts = factsOf(carriedR, lanes::high(crg), lanes::low(cb));
        V darkField = zero;
        if constexpr (kFull) {
            if (run.darkFieldMute > 0.0 && !inPerson) {
                const V steps = smoothstep(two(150.0 - facts.y, 32.0 - facts.spread) / k<70.0, 17.0>());
                darkField = lowBoth(steps) * highBoth(steps);
            }
        }

        if constexpr (!kBlackWhite) {
            // Every other term only adds to a colour ink's cost (the gold bonus
            // aside), so they matter only when a colour ink is already cheapest;
            // without warm tone or planes blue and green take none.
            const double gold = kFull && run.hair && run.hair[pos] ? run.goldWeight : 0.0;
            const bool colourPick = kWarm || kFull ? ink >= kInkYellow : (ink == kInkYellow || ink == kInkRed);
            if (kWarm || kFull ? colourPick || gold != 0.0 : colourPick && plainBiasCanMove(ink, facts)) {
                const HueBiases hue = hueBiases(kWarm, carriedR, facts);
                const Biases biases = {both(hue.yellow), both(hue.red), both(hue.blue), both(hue.chromaPenalty)};
                if constexpr (kFull) {
                    V yellow = run.yellowMap ? both(run.yellowMap[pos]) : biases.yellow;
                    V red = biases.red;
                    if (cls == 1 || cls == 3)
                        yellow = yellow + k<kRegionYellowCost>();
                    if (cls == 1)
                        red = red + k<kSkinRegionRedCost>();
                    else if (cls == 3)
                        red = red + k<kRedRegionRedCost>();
                    V cp = biases.chromaPenalty;
                    if (run.gate && run.gate[pos] == 2)
                        cp = zero;
                    else if (run.chromaMap)
                        cp = stdMax(both(run.chromaMap[pos]), cp);
                    const V mute = darkField * both(run.darkFieldMute) * k<kDarkFieldCost>();
                    cost23 = cost23 + pack(yellow, red) + two(-(kGoldYellowBonus * gold), kGoldRedPenalty * gold) + cp
                             + mute;
                    cost45 = cost45 + pack(biases.blue, cp) + pack(cp, mute);
                    // A cost that is not a number never wins.
                    const V inf = both(std::numeric_limits<double>::infinity());
                    cost23 = select(eq(cost23, cost23), cost23, inf);
                    cost45 = select(eq(cost45, cost45), cost45, inf);
                } else if constexpr (kWarm) {
                    cost23 = cost23 + pack(biases.yellow, biases.red) + biases.chromaPenalty;
                    cost45 = cost45 + pack(biases.blue, biases.chromaPenalty) + pack(biases.chromaPenalty, zero);
                } else {
                    cost23 = cost23 + pack(biases.yellow, biases.red);
                }
                ink = cheapestInk(cost01, cost23, cost45, best);
            }
        }
        indices[pos] = static_cast<uint8_t>(ink);

        // Error against the ink's error colour (noise excluded), turned partly
        // grey on warm hues and dark fields.
        V d = zero;
        if (cls == 0) {
            const V warm = both(warmDampen(facts));
            d = kFull && !inPerson ? stdMax(warm, darkField * both(run.darkFieldMute)) : warm;
        }
        V erg = crg - run.errorRG[ink];
        V eb = cb - run.errorB[ink];
        // Undamped (d = 0) the error stays as it is: E * 1 + mean * 0 is E
        // (never -0 here), and the scan does not wait on the mean's division.
        if (lanes::low(d) != 0.0) {
            const V meanD = (erg + swapped(erg) + eb) / three * d;
            const V keep = one - d;
            erg = erg * keep + meanD;
            eb = eb * keep + meanD;
        }
        if (!kBlackWhite && ink == kInkRed) {
            // Pink damping of a red pick: green and blue follow red.
            const V pink = both(pinkDampen(kWarm, carriedR, facts));
            const V er = lowBoth(erg);
            const V pinkG = pack(zero, pink);
            erg = erg * (one - pinkG) + pinkG * er;
            eb = eb * (one - pink) + pink * er;
        }

        // Diffusion strength: snap near-ink pixels, ramp black and white; a
        // white pick whose choice colour is far from grey always spreads.
        double s = 1.0;
        const bool rampable = kFull && ink <= kInkWhite && run.nearInkRamp > 0.0;
        if (cls == 0 && (best < snapSquared || rampable)) {
            const V spread =
                stdMax(lowBoth(qrg), stdMax(highBoth(qrg), qb)) - stdMin(lowBoth(qrg), stdMin(highBoth(qrg), qb));
            if (!(ink == kInkWhite && lanes::low(spread) > kWhiteChromaSpread)) {
                if (best < snapSquared) {
                    s = 0.0;
                } else {
                    const double q = std::sqrt(best);
                    s = q >= run.nearInkSnap + run.nearInkRamp ? 1.0 : (q - run.nearInkSnap) / run.nearInkRamp;
                }
            }
        }

        // The (1, 0) tap gives the next pixel its colour; the (2, 0) tap
        // (Jarvis-Judice-Ninke only) goes to the pixel after it.
        const V ahead = both((inPerson ? kFsAhead : kJjnAhead) * s * errorDiffusion);
        crg = diffusionClamp(nrg + erg * ahead);
        cb = diffusionClamp(nb + eb * ahead);
        const int after = x + 2 * dir;
        nrg = two(row.r[after], row.g[after]);
        nb = both(row.b[after]);
        if (!inPerson) {
            const V ahead2 = both(kJjnAhead2 * s * errorDiffusion);
            nrg = diffusionClamp(nrg + erg * ahead2);
            nb = diffusionClamp(nb + eb * ahead2);
        }

        // The error for the rows below; nothing spreads at s = 0.
        if (s == 0.0)
            erg = eb = zero;
        out.r[x] = lanes::low(erg);
        out.g[x] = lanes::high(erg);
        out.b[x] = lanes::low(eb);
        out.s[x] = s;
        if constexpr (kFull)
            out.floyd[x] = inPerson ? 1.0 : 0.0;

        // A block of pixels of the row below, kFinishLag places back and
        // more, now has all its errors from this row; finishing it here keeps
        // the work beside the chain above.
        if constexpr (kBeside) {
            if ((step & (kScanReport - 1)) == kScanReport - 1)
                run.beside->scanned.store(base + step + 1, std::memory_order_release);
        }
        if (step == finishAt) {
            const int place = step - kFirstFinish;
            const int left = dir > 0 ? first + place : first - place - kBlock + 1;
            if (weighted)
                finishBlockBelow<true>(run, y + 1, dir, left);
            else
                finishBlockBelow<false>(run, y + 1, dir, left);
            finishAt += kBlock;
        }
    }
    if constexpr (kBeside) {
        run.beside->scanned.store(base + width, std::memory_order_release);
    } else if (finishNext) {
        const int done = finishAt - kFirstFinish;
        if (weighted)
            finishPlacesBelow<true>(run, y + 1, first, dir, done, width);
        else
            finishPlacesBelow<false>(run, y + 1, first, dir, done, width);
    }
}

// The thread finishing the rows below beside the scan: row y + 1 as far as
// the scan of row y allows (a pixel below takes errors from two places
// ahead), a block or more at a time, row after row.
template<bool kFull>
void finishBeside(Run& run)
{
    FinishBeside& beside = *run.beside;
    const bool weighted = kFull && run.weightedFinish;
    const std::size_t width = static_cast<std::size_t>(run.width);
    for (int y = 0; y + 1 < run.height; ++y) {
        const int dir = (y & 1) ? -1 : 1;
        const int first = dir > 0 ? 0 : run.width - 1;
        const std::size_t rowStart = static_cast<std::size_t>(y) * width;
        int done = 0;
        while (done < run.width) {
            const std::size_t want = std::min(static_cast<std::size_t>(done) + kBlock + 2, width);
            const std::size_t inRow = std::min(beside.waitPast(rowStart + want) - rowStart, width);
            const int ready = inRow >= width ? run.width : static_cast<int>(inRow) - 2;
            if (weighted)
                finishPlacesBelow<true>(run, y + 1, first, dir, done, ready);
            else
                finishPlacesBelow<false>(run, y + 1, first, dir, done, ready);
            done = ready;
        }
        beside.finished.store(y + 2, std::memory_order_release);
    }
}

template<bool kWarm, bool kBlackWhite, bool kFull>
void ditherAll(Run& run, uint8_t* indices)
{
    // The first row takes no errors, so the plain finishing serves.
    finishScanPlaces<false, 1>(run, 0, 0, 0, run.width);
    if (run.beside && run.height > 1) {
        std::thread finisher;
        try {
            finisher = std::thread(finishBeside<kFull>, std::ref(run));
        } catch (const std::system_error&) {
            run.beside = nullptr; // no thread to spare: finish here
        }
        if (run.beside) {
            for (int y = 0; y < run.height; ++y) {
                // Row y must be whole before its scan reads it.
                if (y > 0)
                    run.beside->waitFinished(y + 1);
                ditherRow<kWarm, kBlackWhite, kFull, true>(run, y, indices);
            }
            finisher.join();
            return;
        }
    }
    for (int y = 0; y < run.height; ++y)
        ditherRow<kWarm, kBlackWhite, kFull, false>(run, y, indices);
}
