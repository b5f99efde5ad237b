#include "gzip/MorvaineGzip.h"

#include "base/Error.h"

namespace kelvane {

namespace {

[[noreturn]] void FailDataError() {
    throw Error(QStringLiteral("Data error."));
}

// Reads the source forward; a source that cannot deliver what is asked is no complete member.
class MemberReader {
public:
    explicit MemberReader(QIODevice& source) : source_(source) {}

    std::uint8_t Byte() {
        char byte;
        if (!source_.getChar(&byte)) FailDataError();
        return static_cast<std::uint8_t>(byte);
    }

    std::uint16_t Word16() {
        const std::uint16_t low = Byte();
        return static_cast<std::uint16_t>(low | (Byte() << 8));
    }

    std::uint32_t Word32() {
        std::uint32_t value = 0;
        for (int shift = 0; shift < 32; shift += 8) value |= std::uint32_t{Byte()} << shift;
        return value;
    }

    void Bytes(char* target, qint64 count) {
        while (count > 0) {
            const qint64 got = source_.read(target, count);
            if (got <= 0) FailDataError();
            target += got;
            count -= got;
        }
    }

    // A zero-terminated field; each byte is one Latin-1 character.
    QString ZeroTerminatedText() {
        QByteArray bytes;
        for (std::uint8_t byte = Byte(); byte != 0; byte = Byte()) bytes.append(static_cast<char>(byte));
        return QString::fromLatin1(bytes);
    }

private:
    QIODevice& source_;
};

}  // namespace

TMorvaineGzipDecompressionAdapter::TMorvaineGzipDecompressionAdapter(QIODevice& Source) {
    // Without a known end there is no way to find the trailer.
    if (Source.isSequential()) FailDataError();
    MemberReader reader(Source);

    // Stop at the first wrong identification byte, reading nothing after it.
    if (reader.Byte() != 0x1f) FailDataError();
    if (reader.Byte() != 0x8b) FailDataError();
    if (reader.Byte() != 0x08) FailDataError();

    // Bits 5 to 7 are reserved; a member that sets them is accepted all the same.
    const std::uint8_t flags = reader.Byte();
    IsText = (flags & 0x01) != 0;
    HasHeaderCrc = (flags & 0x02) != 0;
    HasExtra = (flags & 0x04) != 0;
    HasName = (flags & 0x08) != 0;
    HasComment = (flags & 0x10) != 0;

    ModificationTime = reader.Word32();
    ExtraFlags = reader.Byte();
    OperatingSystem = reader.Byte();
    if (HasExtra) {
        ExtraLength = reader.Word16();
        Extra.resize(ExtraLength);
        reader.Bytes(Extra.data(), ExtraLength);
    }
    if (HasName) FileName = reader.ZeroTerminatedText();
    if (HasComment) Comment = reader.ZeroTerminatedText();
    if (HasHeaderCrc) HeaderCrc = reader.Word16();

    // Everything between the header and the last 8 bytes is taken as deflate data; less than one byte of it
    // cannot be a member.
    const qint64 remaining = Source.size() - Source.pos();
    if (remaining < 9) FailDataError();
    const qint64 deflateLength = remaining - 8;

    QByteArray& stream = Stream.buffer();
    stream.resize(deflateLength + 2);
    stream[0] = static_cast<char>(0x78);
    stream[1] = static_cast<char>(0x9c);
    reader.Bytes(stream.data() + 2, deflateLength);
    Stream.open(QIODevice::ReadOnly);

    Crc32 = reader.Word32();
    InputSize = reader.Word32();
}

}  // namespace kelvane
