// libFuzzer target for the markup reader and the character reference decoder. The bytes become text either one
// character per byte (markup mutates well that way) or two bytes per UTF-16 unit (lone surrogates and every
// other unit). Each input must walk to its end with every call returning, keep the reader's invariants, and,
// while short enough for the slow literal form of the rules, give exactly what that form gives. Every input,
// however long, is also walked the way the version catalogue walks a listing, asking each tag its name,
// whether it closes itself and two attributes: with libFuzzer's per-input time limit that makes a walk that is
// not linear in the text a finding (scripts/fuzz-markup runs inputs up to 64 KiB).
#include "base/EncodedText.h"
#include "markup/MorvaineEntities.h"
#include "markup/MorvaineXML.h"
#include "markup/ReferenceMarkup.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringView>

#include <algorithm>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

namespace {

constexpr qsizetype kReferenceLimit = 600;
constexpr qsizetype kThoroughLimit = 4096;

[[noreturn]] void Fail(const char* what, const QString& text) {
    std::fprintf(stderr, "markup_fuzz: %s\ninput (%lld units): %s\n", what, static_cast<long long>(text.size()),
                 qPrintable(text));
    std::abort();
}

void Check(bool condition, const char* what, const QString& text) {
    if (!condition) Fail(what, text);
}

bool HasUpperAscii(QStringView text) {
    for (const QChar c : text) {
        if (c >= u'A' && c <= u'Z') return true;
    }
    return false;
}

QString TextFrom(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return {};
    const bool wide = data[0] & 1;
    ++data;
    --size;
    if (!wide) return QString::fromLatin1(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    QString text(static_cast<qsizetype>(size / 2), Qt::Uninitialized);
    std::memcpy(text.data(), data, (size / 2) * 2);
    return text;
}

void WalkTags(const QString& text) {
    kelvane::TMorvaineXML reader(text);
    const bool compare = text.size() <= kReferenceLimit;
    const bool thorough = text.size() <= kThoroughLimit;
    kelvane::reference::Reader expected(compare ? text : QString());
    if (compare) Check(reader.Text() == expected.Text, "normalised text differs", text);
    Check(reader.Text().endsWith(u' ') && reader.TextLength() == reader.Text().size(), "text without its space", text);

    // Each true call stands on a later "<", so the walk ends after as many calls as there are "<" plus
    // comments that never close; a few calls beyond the end must keep returning false.
    const qsizetype limit = reader.Text().count(u'<') * 2 + 4;
    int falsesInARow = 0;
    for (qsizetype call = 0; call < limit && falsesInARow < 3; ++call) {
        const bool got = reader.NextTag();
        falsesInARow = got ? 0 : falsesInARow + 1;
        const qsizetype position = reader.Position();
        Check(position >= 0 && position <= reader.TextLength(), "position outside the text", text);
        Check(position == 0 || reader.Text()[position - 1] == u'<', "position not on a \"<\"", text);
        Check(!got || !reader.Finished(), "a tag after the end", text);

        // What a caller asks of every tag must cost constant time per tag, however long the names are and
        // however the scans of the tags overlap; so only the start of a name is checked here.
        const QStringView name = reader.TagName();
        Check(!HasUpperAscii(name.first(std::min<qsizetype>(name.size(), 64))), "tag name not lowercased", text);
        const QString href = reader.GetAttribute(QStringLiteral("href"));
        QString title;
        const bool hasTitle = reader.TryGetAttribute(QStringLiteral("TITLE"), title);
        const bool selfClosing = reader.SelfClosing();

        // A whole attribute map follows the tag's whole scan, and tags can share long scans, so the maps are
        // only taken apart for inputs of a few KiB.
        if (thorough) {
            for (const auto& [key, value] : reader.Attributes()) {
                Check(!HasUpperAscii(key), "attribute name not lowercased", text);
                Check(reader.GetAttribute(key) == value, "lookup differs from the stored value", text);
            }
            const auto& attributes = reader.Attributes();
            const auto stored = [&](const char* key) {
                const auto found = attributes.find(QString::fromLatin1(key));
                return found == attributes.end() ? std::optional<QString>() : found->second;
            };
            Check(stored("href").value_or(QString()) == href, "href differs from the stored value", text);
            Check((hasTitle ? std::optional<QString>(title) : std::nullopt) == stored("title"),
                  "title differs from the stored value", text);
            Check(selfClosing == reader.SelfClosing(), "self-closing changed when asked again", text);
        }
        if (compare) {
            Check(got == expected.NextTag(), "NextTag result differs from the rules", text);
            Check(position == expected.Position && reader.Finished() == expected.Finished, "walk state differs", text);
            Check(reader.TagName() == expected.TagName, "tag name differs from the rules", text);
            Check(reader.SelfClosing() == expected.SelfClosing, "self-closing differs from the rules", text);
            Check(reader.Attributes() == expected.Attributes, "attributes differ from the rules", text);
        }
    }
    Check(falsesInARow == 3, "the walk did not end", text);
}

// The same bytes as a document that arrived (UTF-8, or Latin-1 when the first byte is odd), walked by the reader of
// bytes beside the reader of their decoded text: every tag must have the same name, href, title and self-closing,
// and for a few KiB the same whole attribute map.
void WalkBytes(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return;
    const auto encoding = data[0] & 1 ? kelvane::TextEncoding::Latin1 : kelvane::TextEncoding::Utf8;
    const QByteArray bytes(reinterpret_cast<const char*>(data + 1), static_cast<qsizetype>(size - 1));
    const QString text = kelvane::DecodeText(bytes, encoding);
    kelvane::TMorvaineXML expected(text);
    kelvane::TMorvaineBytesXML reader(bytes, encoding);
    const bool thorough = bytes.size() <= kThoroughLimit;
    // Each call that does not end the walk stands on a later "<".
    const qsizetype limit = bytes.count('<') + 2;
    for (qsizetype call = 0; !reader.Finished(); ++call) {
        Check(call < limit, "the walk of bytes did not end", text);
        const bool got = reader.NextTag();
        Check(got == expected.NextTag(), "the reader of bytes finds other tags", text);
        Check(reader.Finished() == expected.Finished(), "the reader of bytes ends elsewhere", text);
        if (!got) continue;  // the end, or an unclosed comment: the walk goes on inside it
        // Names can run over the whole text from every "<", so only their starts are compared, up to a byte that is
        // ASCII (where a piece reads alone as it reads within the whole).
        const QByteArrayView name = reader.TagName();
        qsizetype start = std::min<qsizetype>(name.size(), 64);
        while (start < name.size() && start > 0 && static_cast<unsigned char>(name[start]) >= 0x80) --start;
        const QString decoded = kelvane::DecodeText(name.first(start), encoding);
        Check(expected.TagName().startsWith(decoded) &&
                  (start < name.size()) == (decoded.size() < expected.TagName().size()),
              "tag name differs in bytes", text);
        Check(reader.GetAttribute(QStringLiteral("href")) == expected.GetAttribute(QStringLiteral("href")),
              "href differs in bytes", text);
        QString title;
        QString expectedTitle;
        Check(reader.TryGetAttribute(QStringLiteral("TITLE"), title) ==
                      expected.TryGetAttribute(QStringLiteral("TITLE"), expectedTitle) &&
                  title == expectedTitle,
              "title differs in bytes", text);
        Check(reader.SelfClosing() == expected.SelfClosing(), "self-closing differs in bytes", text);
        if (thorough) Check(reader.Attributes() == expected.Attributes(), "attributes differ in bytes", text);
    }
}

void Decode(const QString& text) {
    const QString decoded = kelvane::DecodeEntities(text);
    // Every reference is longer than the at most two units it stands for.
    Check(decoded.size() <= text.size(), "decoding made the value longer", text);
    if (!text.contains(u'&')) Check(decoded == text, "text without \"&\" changed", text);
    if (text.size() <= kReferenceLimit) Check(decoded == kelvane::reference::Decode(text), "decoding differs", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QString text = TextFrom(data, size);
    WalkTags(text);
    WalkBytes(data, size);
    Decode(text);
    return 0;
}
