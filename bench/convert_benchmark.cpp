// The conversion's own cost, apart from starting a process and file I/O:
// one full-size image converted per iteration.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>

#include "image/convert.h"
#include "image/layout.h"

namespace {

void BM_ConvertFullSizeImage(benchmark::State& state) {
    image_buffer input = obtain_image_buffer();
    image_buffer output = obtain_image_buffer();
    std::memset(input.bytes.get(), 0x5A, IMAGE_CAPACITY);
    std::memset(input.bytes.get() + TRACK_TABLE_OFFSET, 0, HEADER_SIZE - TRACK_TABLE_OFFSET);
    input.bytes[MEDIA_TYPE_OFFSET] = INPUT_MEDIA_CODE;
    for (std::size_t c = 0; c < CYLINDER_COUNT; ++c) input.bytes[TRACK_TABLE_OFFSET + 4 * c + 1] = 0x10;
    input.length = IMAGE_CAPACITY;
    for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the library's loop idiom
        const conversion_result result = convert_track_table(input, output, false);
        benchmark::DoNotOptimize(result);
        benchmark::DoNotOptimize(output.bytes.get());
        if (result != conversion_result::converted) state.SkipWithError("the image did not convert");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(IMAGE_CAPACITY));
}
BENCHMARK(BM_ConvertFullSizeImage);

}  // namespace

BENCHMARK_MAIN();
