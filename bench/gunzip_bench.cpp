// Unpacking one update image: our adapter, inflate step and trailer check against zlib's own gzip reading of the
// same in-memory member. Both write into memory sized from the member's ISIZE; throughput counts inflated bytes.
#include "gzip/Inflate.h"

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <QByteArray>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace {

// Each image keeps its raw content, used for the size check and the throughput count, and its gzip
// member, which is the input both readers unpack.
struct Image {
    std::string name;
    QByteArray content;
    QByteArray member;
};

// Words and markup, as in text resources and scripts: compresses to roughly a quarter.
QByteArray TextLike(qsizetype length, std::uint32_t seed) {
    // There are 21 words, matching the `% 21` below; reordering them changes which words are
    // common.
    static const char* const kWords[] = {"Datei",  "Version", "update", "client", "<item", "name=\"", "\"/>",
                                         "value",  "\n",      "  ",     "für",    "und",   "0x1f8b",  "path",
                                         "config", "=",       "true",   "false",  "{",     "}",       "return"};
    std::mt19937 random(seed);
    // With p = 0.18 the first word is drawn 18 % of the time and later ones ever less often; draws
    // past 20 wrap round through `% 21`.
    std::geometric_distribution<int> pick(0.18);
    std::uniform_int_distribution<int> digit(0, 9);
    QByteArray bytes;
    // The last pass may overshoot `length` by one word, a digit and a space before `truncate` cuts
    // it back, so 32 spare bytes avoid a reallocation.
    bytes.reserve(length + 32);
    while (bytes.size() < length) {
        bytes.append(kWords[pick(random) % 21]);
        // About one word in ten is followed by a digit, since `digit == 0` has a chance of 1 in
        // 10.
        if (digit(random) == 0) bytes.append(static_cast<char>('0' + digit(random)));
        bytes.append(' ');
    }
    bytes.truncate(length);
    return bytes;
}

// Machine code and tables: short repeats in noise, compresses to about two thirds or worse.
QByteArray BinaryLike(qsizetype length, std::uint32_t seed) {
    std::mt19937 random(seed);
    QByteArray bytes;
    // One pass appends at most 63 bytes past `length` (a repeat of up to 63), and `truncate` drops
    // them.
    bytes.reserve(length + 300);
    while (bytes.size() < length) {
        const auto kind = random() % 4;
        // The guard keeps `from` at 1 or above. The copy may run past the bytes that existed when
        // it began, because each append grows the array first, so an overlapping copy repeats
        // itself as LZ77 matches do.
        if (kind == 0 && bytes.size() > 4096) {  // a repeat of something seen shortly before
            const qsizetype from = bytes.size() - 1 - static_cast<qsizetype>(random() % 4096);
            const qsizetype count = 4 + static_cast<qsizetype>(random() % 60);
            for (qsizetype i = 0; i < count; ++i) bytes.append(bytes.at(from + i));
        } else if (kind == 1) {  // small integers
            // Values 0 to 7 only, as in small integer fields.
            for (int i = 0; i < 16; ++i) bytes.append(static_cast<char>(random() % 8));
        } else {  // noise
            for (int i = 0; i < 24; ++i) bytes.append(static_cast<char>(random() & 0xff));
        }
    }
    bytes.truncate(length);
    return bytes;
}

QByteArray GzipMember(const QByteArray& content) {
    z_stream stream{};
    // Level 6 with `16 + MAX_WBITS` makes zlib write a gzip header and trailer, not a zlib
    // wrapper.
    if (deflateInit2(&stream, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) std::abort();
    // The buffer is sized from `deflateBound` so that one `Z_FINISH` call can finish the whole
    // member; any other outcome aborts.
    QByteArray output(static_cast<qsizetype>(deflateBound(&stream, static_cast<uLong>(content.size()))) + 64,
                      Qt::Uninitialized);
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(content.constData()));
    stream.avail_in = static_cast<uInt>(content.size());
    stream.next_out = reinterpret_cast<Bytef*>(output.data());
    stream.avail_out = static_cast<uInt>(output.size());
    if (deflate(&stream, Z_FINISH) != Z_STREAM_END) std::abort();
    output.resize(static_cast<qsizetype>(stream.total_out));
    deflateEnd(&stream);
    return output;
}

const std::vector<Image>& Corpus() {
    // Built once, on the first call from either benchmark. Indices 0, 1 and 2 are text, binary and
    // mixed, which `DenseRange(0, 2)` walks.
    static const std::vector<Image> images = [] {
        std::vector<Image> list;
        const auto add = [&list](std::string name, QByteArray content) {
            QByteArray member = GzipMember(content);
            list.push_back({std::move(name), std::move(content), std::move(member)});
        };
        add("text 24 MiB", TextLike(24 << 20, 1));
        add("binary 16 MiB", BinaryLike(16 << 20, 2));
        add("mixed 4 MiB", TextLike(2 << 20, 3) + BinaryLike(2 << 20, 4));
        for (const Image& image : list)
            std::fprintf(stderr, "%-14s %9lld bytes, member %9lld bytes (%.1f %%)\n", image.name.c_str(),
                         static_cast<long long>(image.content.size()), static_cast<long long>(image.member.size()),
                         100.0 * static_cast<double>(image.member.size()) / static_cast<double>(image.content.size()));
        return list;
    }();
    return images;
}

void Ours(benchmark::State& state) {
    const Image& image = Corpus()[static_cast<std::size_t>(state.range(0))];
    for (auto _ : state) {
        // Only the length is checked against the original, not the bytes.
        QByteArray content = kelvane::UnpackGzipImage(image.member);
        if (content.size() != image.content.size()) state.SkipWithError("wrong size");
        benchmark::DoNotOptimize(content.constData());
    }
    state.SetLabel(image.name);
    state.SetBytesProcessed(state.iterations() * image.content.size());
}

// zlib reading the gzip member itself: header, deflate data and trailer with its CRC-32 check.
void ZlibGzip(benchmark::State& state) {
    const Image& image = Corpus()[static_cast<std::size_t>(state.range(0))];
    // ISIZE, the gzip trailer's last four bytes, holds the inflated size modulo 2^32 in
    // little-endian order. For the text image it reads 25,165,824, which is exact because every
    // image here is under 4 GiB.
    const auto* tail = reinterpret_cast<const std::uint8_t*>(image.member.constData() + image.member.size() - 4);
    const auto inputSize = static_cast<qsizetype>(std::uint32_t{tail[0]} | std::uint32_t{tail[1]} << 8 |
                                                  std::uint32_t{tail[2]} << 16 | std::uint32_t{tail[3]} << 24);
    for (auto _ : state) {
        QByteArray content(inputSize, Qt::Uninitialized);
        z_stream stream{};
        if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) std::abort();
        stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(image.member.constData()));
        stream.avail_in = static_cast<uInt>(image.member.size());
        stream.next_out = reinterpret_cast<Bytef*>(content.data());
        stream.avail_out = static_cast<uInt>(content.size());
        // The output is sized exactly, so one call reaches the end. `Z_STREAM_END` means zlib also
        // checked the trailer's CRC-32 and length.
        const int result = inflate(&stream, Z_NO_FLUSH);
        inflateEnd(&stream);
        if (result != Z_STREAM_END) state.SkipWithError("zlib did not reach the end of the member");
        benchmark::DoNotOptimize(content.constData());
    }
    state.SetLabel(image.name);
    state.SetBytesProcessed(state.iterations() * image.content.size());
}

// Both benchmarks take the same three image indices and report in milliseconds, with throughput
// counted in inflated bytes.
BENCHMARK(Ours)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(ZlibGzip)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
