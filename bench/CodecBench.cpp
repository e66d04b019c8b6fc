/*
 * Times the reader codecs with Google Benchmark: the LEGIC CRC-16 over three frame lengths,
 * building a Varnex frame around two payload sizes, and preparing every block frame of a download.
 * Each benchmark builds its input once, outside the timed loop, from a counting byte pattern, so
 * only the codec call is measured.
 */
#include "readers/LegicFrame.h"
#include "readers/VarnexFrame.h"
#include "rkt/DownloadFrames.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <numeric>
#include <vector>

namespace {

std::vector<std::uint8_t> Bytes(std::size_t count) {
    std::vector<std::uint8_t> bytes(count);
    // The uint8_t counter wraps after 255, so a longer buffer repeats 0, 1, … 255, 0, 1, …
    std::iota(bytes.begin(), bytes.end(), std::uint8_t{0});
    return bytes;
}

// The longest LEGIC frame the station exchanges is a UID reply.
void LegicCrc16(benchmark::State &state) {
    const auto bytes = Bytes(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(legic::Crc16(bytes));
    // Reports throughput as bytes per second: iterations times the buffer length.
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(LegicCrc16)->Arg(9)->Arg(64)->Arg(254);

void VarnexBuildFrame(benchmark::State &state) {
    const auto data = Bytes(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(varnex::BuildFrame(data));
}
BENCHMARK(VarnexBuildFrame)->Arg(7)->Arg(260);

// A whole serial download's worth of block frames for the largest image.
void DownloadBlockFrames(benchmark::State &state) {
    const auto transfer = Bytes(download::kMaxTransferLength);
    download::BlockTable table{};
    // The block table is built once, so the loop times PrepareBlockFrame alone, once for each of
    // blockCount blocks per iteration.
    download::BuildBlockTable(transfer, table);
    for (auto _ : state) {
        for (std::uint16_t block = 0; block < table.blockCount; ++block) {
            download::PrepareBlockFrame(table, block);
            // Using the frame's data pointer keeps the compiler from discarding the preparation as
            // unused.
            benchmark::DoNotOptimize(table.blockFrame.data());
        }
    }
    state.SetBytesProcessed(state.iterations() * download::kMaxTransferLength);
}
BENCHMARK(DownloadBlockFrames);

} // namespace
