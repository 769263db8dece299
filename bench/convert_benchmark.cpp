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

// The same length as a set of disks of equal size (the last takes what is
// left), each with its size field and the same table as above.
void BM_ConvertFullSizeSetOfDisks(benchmark::State& state) {
    const auto disks = static_cast<std::size_t>(state.range(0));
    image_buffer input = obtain_image_buffer();
    image_buffer output = obtain_image_buffer();
    std::memset(input.bytes.get(), 0x5A, IMAGE_CAPACITY);
    const std::size_t each = IMAGE_CAPACITY / disks;
    for (std::size_t d = 0; d < disks; ++d) {
        std::uint8_t* const disk = input.bytes.get() + d * each;
        const std::size_t length = d + 1 < disks ? each : IMAGE_CAPACITY - d * each;
        std::memset(disk + TRACK_TABLE_OFFSET, 0, HEADER_SIZE - TRACK_TABLE_OFFSET);
        disk[MEDIA_TYPE_OFFSET] = INPUT_MEDIA_CODE;
        for (std::size_t i = 0; i < 4; ++i) disk[DISK_SIZE_OFFSET + i] = static_cast<std::uint8_t>(length >> (8 * i));
        for (std::size_t c = 0; c < CYLINDER_COUNT && length > 0x1000; ++c) disk[TRACK_TABLE_OFFSET + 4 * c + 1] = 0x10;
    }
    input.length = IMAGE_CAPACITY;
    for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the library's loop idiom
        const conversion_result result = convert_track_table(input, output, false);
        benchmark::DoNotOptimize(result);
        benchmark::DoNotOptimize(output.bytes.get());
        if (result != conversion_result::converted) state.SkipWithError("the set did not convert");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(IMAGE_CAPACITY));
}
// Two disks, eight, and as many header-only disks as the capacity holds.
BENCHMARK(BM_ConvertFullSizeSetOfDisks)->Arg(2)->Arg(8)->Arg(IMAGE_CAPACITY / HEADER_SIZE);

}  // namespace

BENCHMARK_MAIN();
