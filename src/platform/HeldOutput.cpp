/*
 * Holds output until it is whole. Settle moves text_ into an unnamed temporary file once it
 * reaches 1 MiB, appending at offset held_. WriteTo hands back the file's bytes first and then
 * whatever is still in text_. After the file fails to open or a write fails, memoryOnly_ keeps all
 * later text in memory.
 */
#include "platform/HeldOutput.h"

#include "base/Error.h"
#include "platform/FileSystem.h"

#include <QDir>
#include <QFile>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace kelvane {

namespace {

constexpr qsizetype kHeldInMemory = qsizetype{1} << 20;

}  // namespace

HeldOutput::~HeldOutput() {
    if (fd_ >= 0) ::close(fd_);
}

void HeldOutput::Settle() {
    if (text_.size() < kHeldInMemory || memoryOnly_) return;
    if (fd_ < 0) {
#ifdef O_TMPFILE
        fd_ = ::open(QFile::encodeName(QDir::tempPath()).constData(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
#endif
        if (fd_ < 0) {
            memoryOnly_ = true;
            return;
        }
    }
    // Only a block written whole counts; after a failure the file keeps what it holds and the rest stays here.
    for (qsizetype done = 0; done < text_.size();) {
        // pwrite at held_ + done places each block right after what earlier Settle calls stored,
        // without relying on the descriptor's offset.
        const ssize_t wrote = ::pwrite(fd_, text_.constData() + done, static_cast<std::size_t>(text_.size() - done),
                                       held_ + done);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) {
            memoryOnly_ = true;
            return;
        }
        done += wrote;
    }
    held_ += text_.size();
    text_.resize(0);
}

void HeldOutput::WriteTo(const std::function<void(const QByteArray&)>& write) {
    if (held_ > 0) {
        // The block is at most 1 MiB: with held_ at 3.5 MiB, the loop reads 1, 1, 1 and 0.5 MiB.
        QByteArray block(static_cast<qsizetype>(std::min<std::int64_t>(held_, kHeldInMemory)), Qt::Uninitialized);
        for (std::int64_t at = 0; at < held_;) {
            const auto want = static_cast<std::size_t>(std::min<std::int64_t>(held_ - at, block.size()));
            const ssize_t got = ::pread(fd_, block.data(), want, at);
            if (got < 0 && errno == EINTR) continue;
            // A read of 0 before held_ bytes have come back carries no errno, so it is reported as
            // EIO.
            if (got <= 0)
                throw Error(QStringLiteral("Die Ausgabe ließ sich nicht zwischenspeichern. %1")
                                .arg(FileSystem::ErrorText(got < 0 ? errno : EIO)));
            write(got == block.size() ? block : block.first(got));
            at += got;
        }
    }
    write(text_);
}

}  // namespace kelvane
