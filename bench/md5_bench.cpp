// MD5 throughput: our digest against OpenSSL's on the same bytes, once from memory and once from a mapped file.
#include "digest/md5.h"
#include "platform/FileMd5.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <QByteArray>
#include <QFile>
#include <QTemporaryDir>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>

namespace {

// 64 MiB, shared by all four benchmarks; both file benchmarks count kSize bytes per iteration
// because the file holds exactly Message()'s bytes.
constexpr qsizetype kSize = qsizetype{64} << 20;

const QByteArray& Message() {
    // Built once, on the first call, and then shared by every benchmark and by the file written in
    // MessageFile.
    static const QByteArray bytes = [] {
        QByteArray data(kSize, Qt::Uninitialized);
        // A fixed seed gives every run the same bytes, so both digests always hash identical
        // input.
        std::mt19937_64 random(1321);
        // 64 MiB is a multiple of 8, so these 8-byte words fill every byte of the uninitialized
        // array.
        for (qsizetype i = 0; i + 8 <= data.size(); i += 8) {
            const std::uint64_t word = random();
            std::memcpy(data.data() + i, &word, 8);
        }
        return data;
    }();
    return bytes;
}

// The same bytes as a file in a temporary directory; reading it once warms the page cache.
const QString& MessageFile() {
    // Static so the temporary directory, and the file in it, stay on disk until the program exits.
    static std::unique_ptr<QTemporaryDir> dir;
    static QString path;
    // An empty path means the file has not been written yet, so it is written only once.
    if (path.isEmpty()) {
        dir = std::make_unique<QTemporaryDir>();
        path = dir->filePath("message.bin");
        QFile file(path);
        // A short or failed write ends the program, so no benchmark runs against a partial file.
        if (!file.open(QIODevice::WriteOnly) || file.write(Message()) != Message().size()) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
            std::exit(1);
        }
        // Closing flushes Qt's buffer before FileMd5 opens the file by path.
        file.close();
        (void)kelvane::FileMd5(path);
    }
    return path;
}

void Md5OfBuffer(benchmark::State& state) {
    const QByteArray& message = Message();
    kelvane::TMd5Digest digest;
    for (auto _ : state) {
        // A fresh context each iteration makes every pass hash the whole message from the start.
        kelvane::TMd5Context context;
        kelvane::Md5Init(context);
        // The cast is sound only while kSize stays under 4 GiB; 64 MiB is 67,108,864.
        kelvane::Md5Update(context, message.constData(), static_cast<std::uint32_t>(message.size()));
        kelvane::Md5Final(context, digest);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(state.iterations() * message.size());
}

void OpenSslMd5OfBuffer(benchmark::State& state) {
    const QByteArray& message = Message();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    for (auto _ : state) {
        if (EVP_Digest(message.constData(), static_cast<std::size_t>(message.size()), digest, &length, EVP_md5(),
                       nullptr) != 1)
            state.SkipWithError("EVP_Digest failed");
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(state.iterations() * message.size());
}

void FileMd5OfFile(benchmark::State& state) {
    const QString& path = MessageFile();
    for (auto _ : state) {
        // It takes a path, so each iteration also pays for opening and reading the file.
        kelvane::TMd5Digest digest = kelvane::FileMd5(path);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(state.iterations() * kSize);
}

// The peer maps the file the plain way and hashes the whole view in one call.
void OpenSslMd5OfMappedFile(benchmark::State& state) {
    const QByteArray path = QFile::encodeName(MessageFile());
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    for (auto _ : state) {
        // Opening, stat and mapping happen inside the loop, so the peer pays the same per-call
        // costs as FileMd5OfFile.
        const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
        struct stat info {};
        ::fstat(fd, &info);
        const auto size = static_cast<std::size_t>(info.st_size);
        void* view = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
        if (view == MAP_FAILED || EVP_Digest(view, size, digest, &length, EVP_md5(), nullptr) != 1)
            state.SkipWithError("mapping or EVP_Digest failed");
        // Unmapped only when the mapping succeeded; the descriptor is closed either way.
        if (view != MAP_FAILED) ::munmap(view, size);
        ::close(fd);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(state.iterations() * kSize);
}

BENCHMARK(Md5OfBuffer)->Unit(benchmark::kMillisecond);
BENCHMARK(OpenSslMd5OfBuffer)->Unit(benchmark::kMillisecond);
BENCHMARK(FileMd5OfFile)->Unit(benchmark::kMillisecond);
BENCHMARK(OpenSslMd5OfMappedFile)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
