// Reading and building an object keyed by photo, as the smart import cache
// and the enhancement store hold one, at library sizes: parseJson and
// jsonAppendNewMember beside the library's own parse and keyed insert, which
// search the keys one by one for every member.
#include "tavelo_shared/util/json.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

using namespace tavelo;

std::string photoKey(int i)
{
    return "/home/user/Pictures/" + std::to_string(2000 + i % 25) + "/album " + std::to_string(i % 200) + "/IMG_"
           + std::to_string(i) + ".jpg";
}

Json record(int i)
{
    Json r = Json::object();
    r["filePath"] = photoKey(i);
    r["fileHash"] = std::string(64, 'a');
    r["lastModified"] = 1700000000000LL + i;
    r["blurScore"] = 412.5;
    return r;
}

std::string cacheText(int members)
{
    Json photos = Json::object();
    for (int i = 0; i < members; ++i)
        jsonAppendNewMember(photos, photoKey(i), record(i));
    return dumpJson(photos);
}

void BM_ParseReference(benchmark::State& state)
{
    const std::string text = cacheText(static_cast<int>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(Json::parse(text));
}

void BM_ParseJson(benchmark::State& state)
{
    const std::string text = cacheText(static_cast<int>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(parseJson(std::string_view(text)));
}

void BM_BuildReference(benchmark::State& state)
{
    const int members = static_cast<int>(state.range(0));
    for (auto _ : state) {
        Json photos = Json::object();
        for (int i = 0; i < members; ++i)
            photos[photoKey(i)] = record(i);
        benchmark::DoNotOptimize(photos);
    }
}

void BM_BuildAppend(benchmark::State& state)
{
    const int members = static_cast<int>(state.range(0));
    for (auto _ : state) {
        Json photos = Json::object();
        for (int i = 0; i < members; ++i)
            jsonAppendNewMember(photos, photoKey(i), record(i));
        benchmark::DoNotOptimize(photos);
    }
}

} // namespace

BENCHMARK(BM_ParseReference)->Arg(2000)->Arg(20000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseJson)->Arg(2000)->Arg(20000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BuildReference)->Arg(2000)->Arg(20000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BuildAppend)->Arg(2000)->Arg(20000)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
