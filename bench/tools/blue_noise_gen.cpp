// Generates the panel ditherer's 64 x 64 blue-noise table by void and cluster
// (Ulichney 1993) and prints it as C++ source on stdout:
//
//   build-release/bench/blue_noise_gen > tavelo_shared/processing/dither/blue_noise_table.cpp
//
// Deterministic: fixed seed, ties broken by the lowest cell index. The first
// cells of rows 0 and 1 are pinned to the values the panel has always used;
// the generated ranking is kept everywhere else (pinned ranks are swapped in).
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

constexpr int kSize = 64;
constexpr int kCells = kSize * kSize;
constexpr double kSigma = 1.5;
constexpr int kInitialOnes = kCells / 10;

// Values pinned at the start of row 0 and row 1.
constexpr std::array<double, 16> kRow0 = {-0.2987, 0.5277, 0.8432, 0.2557, -0.9179, 0.6283,  -0.4769, 0.8349,
                                          -0.1043, 0.1585, 0.809,  0.6449, 0.2869,  -0.1976, -0.9394, 0.181};
constexpr std::array<double, 8> kRow1 = {-0.7827, 0.1087, -0.6342, -0.3885, 0.033, -0.2205, 0.2107, -0.6376};

double valueOfRank(int k) { return -1.0 + 2.0 * k / 4095.0; }

int rankOfValue(double v)
{
    const int k = static_cast<int>(std::lround((v + 1.0) * 4095.0 / 2.0));
    if (std::fabs(std::round(valueOfRank(k) * 10000.0) / 10000.0 - v) > 1e-9) {
        std::fprintf(stderr, "pinned value %.4f is not in the table's value set\n", v);
        std::exit(1);
    }
    return k;
}

class Energy
{
public:
    Energy() : _kernel(kCells), _energy(kCells, 0.0)
    {
        for (int dy = 0; dy < kSize; ++dy) {
            for (int dx = 0; dx < kSize; ++dx) {
                const int ex = std::min(dx, kSize - dx);
                const int ey = std::min(dy, kSize - dy);
                _kernel[dy * kSize + dx] = std::exp(-(ex * ex + ey * ey) / (2.0 * kSigma * kSigma));
            }
        }
    }
    void add(int cell, double sign)
    {
        const int cx = cell % kSize;
        const int cy = cell / kSize;
        for (int y = 0; y < kSize; ++y) {
            const int dy = (y - cy + kSize) % kSize;
            for (int x = 0; x < kSize; ++x) {
                const int dx = (x - cx + kSize) % kSize;
                _energy[y * kSize + x] += sign * _kernel[dy * kSize + dx];
            }
        }
    }
    // The set cell with the highest energy (tightest cluster).
    int tightest(const std::vector<uint8_t>& bits) const
    {
        int best = -1;
        for (int i = 0; i < kCells; ++i)
            if (bits[i] && (best < 0 || _energy[i] > _energy[best]))
                best = i;
        return best;
    }
    // The empty cell with the lowest energy (largest void).
    int largestVoid(const std::vector<uint8_t>& bits) const
    {
        int best = -1;
        for (int i = 0; i < kCells; ++i)
            if (!bits[i] && (best < 0 || _energy[i] < _energy[best]))
                best = i;
        return best;
    }

private:
    std::vector<double> _kernel;
    std::vector<double> _energy;
};

std::vector<int> voidAndCluster()
{
    // Initial pattern from a fixed 64-bit LCG.
    std::vector<uint8_t> bits(kCells, 0);
    uint64_t state = 0x5DEECE66DULL;
    int placed = 0;
    while (placed < kInitialOnes) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        const int cell = static_cast<int>((state >> 33) % kCells);
        if (!bits[cell]) {
            bits[cell] = 1;
            ++placed;
        }
    }
    Energy energy;
    for (int i = 0; i < kCells; ++i)
        if (bits[i])
            energy.add(i, 1.0);

    // Move the tightest cluster into the largest void until it stops moving.
    for (;;) {
        const int cluster = energy.tightest(bits);
        bits[cluster] = 0;
        energy.add(cluster, -1.0);
        const int hole = energy.largestVoid(bits);
        bits[hole] = 1;
        energy.add(hole, 1.0);
        if (hole == cluster)
            break;
    }
    const std::vector<uint8_t> prototype = bits;
    const Energy prototypeEnergy = energy;

    std::vector<int> rank(kCells, -1);
    // Phase 1: rank the prototype's points by removing tightest clusters.
    int ones = kInitialOnes;
    while (ones > 0) {
        const int cluster = energy.tightest(bits);
        bits[cluster] = 0;
        energy.add(cluster, -1.0);
        rank[cluster] = --ones;
    }
    // Phases 2 and 3: fill the largest voids until the tile is full.
    bits = prototype;
    energy = prototypeEnergy;
    for (ones = kInitialOnes; ones < kCells; ++ones) {
        const int hole = energy.largestVoid(bits);
        bits[hole] = 1;
        energy.add(hole, 1.0);
        rank[hole] = ones;
    }
    return rank;
}

void pin(std::vector<int>& rank, int cell, int wanted)
{
    for (int i = 0; i < kCells; ++i) {
        if (rank[i] == wanted) {
            std::swap(rank[i], rank[cell]);
            return;
        }
    }
}

} // namespace

int main()
{
    std::vector<int> rank = voidAndCluster();
    for (std::size_t i = 0; i < kRow0.size(); ++i)
        pin(rank, static_cast<int>(i), rankOfValue(kRow0[i]));
    for (std::size_t i = 0; i < kRow1.size(); ++i)
        pin(rank, kSize + static_cast<int>(i), rankOfValue(kRow1[i]));

    std::printf("// Generated by bench/tools/blue_noise_gen.cpp (void and cluster, sigma 1.5); do not edit.\n");
    std::printf("// 64 x 64 blue-noise ranks mapped to -1 + 2k / 4095, four decimals, row-major.\n");
    std::printf("#include \"tavelo_shared/processing/dither/blue_noise_table.h\"\n\n");
    std::printf("namespace tavelo {\n\n");
    std::printf("// clang-format off\n");
    std::printf("const std::array<double, kBlueNoiseCells> kBlueNoiseTable = {\n");
    for (int y = 0; y < kSize; ++y) {
        std::printf("    // row %d\n", y);
        for (int x = 0; x < kSize; ++x) {
            if (x % 8 == 0)
                std::printf("    ");
            const double v = std::round(valueOfRank(rank[y * kSize + x]) * 10000.0) / 10000.0;
            std::printf("%.4f,", v);
            std::printf(x % 8 == 7 ? "\n" : " ");
        }
    }
    std::printf("};\n// clang-format on\n\n} // namespace tavelo\n");
    return 0;
}
