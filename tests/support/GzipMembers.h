#pragma once

#include <QByteArray>
#include <QIODevice>

#include <cstdint>

namespace kelvane::test {

// Raw deflate data (no zlib or gzip framing), as zlib writes it at the given level.
QByteArray RawDeflate(const QByteArray& content, int level = 6);

// A whole gzip member as zlib's own gzip writer makes it.
QByteArray ZlibGzipMember(const QByteArray& content, int level = 6);

// A gzip member (zlib's) of size zero bytes, built without ever holding them: a decompression bomb, a small
// fraction of its content.
QByteArray GzipMemberOfZeros(std::int64_t size);

// The parts of a gzip member, assembled byte by byte so that each field can be set or broken on purpose.
struct MemberParts {
    std::uint8_t flags = 0;
    std::uint32_t modificationTime = 0;
    std::uint8_t extraFlags = 0;
    std::uint8_t operatingSystem = 3;
    QByteArray extra;    // written with its length when FEXTRA is set
    QByteArray name;     // written with a terminating zero when FNAME is set
    QByteArray comment;  // written with a terminating zero when FCOMMENT is set
    std::uint16_t headerCrc = 0;
    QByteArray deflate;
    std::uint32_t crc32 = 0;
    std::uint32_t inputSize = 0;

    QByteArray Header() const;
    QByteArray Bytes() const;
};

// FLG 0, the given content deflated, a correct trailer.
MemberParts PlainMember(const QByteArray& content);

// Deterministic test content: text-like (compresses well) or noise (hardly at all).
QByteArray TextLikeContent(qsizetype length, std::uint32_t seed = 1);
QByteArray NoiseContent(qsizetype length, std::uint32_t seed = 1);

// A seekable read-only device over bytes that remembers how far it was read. It is opened unbuffered, so
// every byte a reader asks for passes readData and nothing is read ahead.
class CountingDevice : public QIODevice {
public:
    explicit CountingDevice(QByteArray bytes);

    qint64 Delivered() const { return delivered_; }
    qint64 size() const override { return bytes_.size(); }
    bool isSequential() const override { return false; }

protected:
    qint64 readData(char* data, qint64 maxSize) override;
    qint64 writeData(const char*, qint64) override { return -1; }

private:
    QByteArray bytes_;
    qint64 delivered_ = 0;
};

}  // namespace kelvane::test

#include "support/QtPrinting.h"

