#include "gzip/MorvaineGzip.h"

#include "base/Error.h"

namespace kelvane {

namespace {

[[noreturn]] void FailDataError() {
    throw ContentError(QStringLiteral("Data error."));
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

// Reads the member's header into the fields of the same names and returns the length of the deflate data: all
// between the header and the last 8 bytes, of which less than one byte cannot be a member.
template <typename Fields>
qint64 ReadMemberHeader(QIODevice& source, MemberReader& reader, Fields& fields) {
    // Without a known end there is no way to find the trailer.
    if (source.isSequential()) FailDataError();

    // Stop at the first wrong identification byte, reading nothing after it.
    if (reader.Byte() != 0x1f) FailDataError();
    if (reader.Byte() != 0x8b) FailDataError();
    if (reader.Byte() != 0x08) FailDataError();

    // Bits 5 to 7 are reserved; a member that sets them is accepted all the same.
    const std::uint8_t flags = reader.Byte();
    fields.IsText = (flags & 0x01) != 0;
    fields.HasHeaderCrc = (flags & 0x02) != 0;
    fields.HasExtra = (flags & 0x04) != 0;
    fields.HasName = (flags & 0x08) != 0;
    fields.HasComment = (flags & 0x10) != 0;

    fields.ModificationTime = reader.Word32();
    fields.ExtraFlags = reader.Byte();
    fields.OperatingSystem = reader.Byte();
    if (fields.HasExtra) {
        fields.ExtraLength = reader.Word16();
        fields.Extra.resize(fields.ExtraLength);
        reader.Bytes(fields.Extra.data(), fields.ExtraLength);
    }
    if (fields.HasName) fields.FileName = reader.ZeroTerminatedText();
    if (fields.HasComment) fields.Comment = reader.ZeroTerminatedText();
    if (fields.HasHeaderCrc) fields.HeaderCrc = reader.Word16();

    const qint64 remaining = source.size() - source.pos();
    if (remaining < 9) FailDataError();
    return remaining - 8;
}

// The header fields alone, for a reader that streams the deflate data instead of copying it.
struct HeaderFields {
    bool IsText, HasHeaderCrc, HasExtra, HasName, HasComment;
    std::uint32_t ModificationTime;
    std::uint8_t ExtraFlags, OperatingSystem;
    std::uint16_t ExtraLength = 0;
    QByteArray Extra;
    QString FileName, Comment;
    std::uint16_t HeaderCrc = 0;
};

}  // namespace

GzipMemberLayout ReadGzipMemberLayout(QIODevice& source) {
    MemberReader reader(source);
    HeaderFields header;
    GzipMemberLayout layout;
    layout.deflateLength = ReadMemberHeader(source, reader, header);
    layout.deflateOffset = source.pos();
    if (!source.seek(layout.deflateOffset + layout.deflateLength)) FailDataError();
    layout.crc32 = reader.Word32();
    layout.inputSize = reader.Word32();
    if (!source.seek(layout.deflateOffset)) FailDataError();
    return layout;
}

TMorvaineGzipDecompressionAdapter::TMorvaineGzipDecompressionAdapter(QIODevice& Source) {
    MemberReader reader(Source);
    const qint64 deflateLength = ReadMemberHeader(Source, reader, *this);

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
