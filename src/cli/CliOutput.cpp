#include "CliOutput.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <QJsonDocument>
#include <algorithm>

#include "base/IntegerText.h"

namespace kelvane::cli {
namespace {

// C0 controls, DEL and C1 controls: a terminal acts on every one of them.
bool IsControl(char16_t c) {
    return c < 0x20 || (c >= 0x7f && c <= 0x9f);
}

// JSON's largest integer a reader keeps exactly.
constexpr qint64 kLargestExactInteger = qint64(1) << 53;

// Walks text and hands the sink runs of characters that stay as they are (sink.Keep) and, for every character
// that must become visible, its escape in ASCII (sink.Escape): one set of rules for the QString and the UTF-8 forms.
template <typename Sink>
void Escape(QStringView text, bool backslash, Sink& sink) {
    qsizetype run = 0;  // start of the characters not yet handed over
    const auto escape = [&](qsizetype at, const QString& escaped) {
        if (at > run) sink.Keep(text.sliced(run, at - run));
        sink.Escape(escaped);
        run = at + 1;
    };
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar character = text.at(i);
        const char16_t c = character.unicode();
        if (c >= 0x20 && c < 0x7f && c != u'\\') continue;  // the common case: printable ASCII
        const bool paired = character.isHighSurrogate()
                                ? i + 1 < text.size() && text.at(i + 1).isLowSurrogate()
                                : character.isLowSurrogate() && i > 0 && text.at(i - 1).isHighSurrogate();
        if (character.isSurrogate() && !paired)  // a byte of a file name that is not UTF-8 (FileSystem::DecodeName)
            escape(i, QStringLiteral("\\x%1").arg(static_cast<int>(c & 0xff), 2, 16, QLatin1Char('0')));
        else if (c == u'\\' && backslash)
            escape(i, QStringLiteral("\\\\"));
        else if (c == u'\t')
            escape(i, QStringLiteral("\\t"));
        else if (c == u'\n')
            escape(i, QStringLiteral("\\n"));
        else if (c == u'\r')
            escape(i, QStringLiteral("\\r"));
        else if (IsControl(c))
            escape(i, QStringLiteral("\\x%1").arg(static_cast<int>(c), 2, 16, QLatin1Char('0')));
        else if (c == u'\u2028' || c == u'\u2029')  // line and paragraph separator: line breaks to some readers
            escape(i, QStringLiteral("\\u%1").arg(static_cast<int>(c), 4, 16, QLatin1Char('0')));
    }
    if (run < text.size()) sink.Keep(text.sliced(run));
}

QString Escaped(const QString& text, bool backslash) {
    struct ToString {
        QString out;
        void Keep(QStringView run) { out += run; }
        void Escape(const QString& escaped) { out += escaped; }
    } sink;
    sink.out.reserve(text.size());
    Escape(text, backslash, sink);
    return sink.out;
}

}  // namespace

QString Printable(const QString& text) {
    return Escaped(text, true);
}

void AppendPrintable(QByteArray& out, QStringView text) {
    // The common field, printable ASCII without a backslash, is its own bytes: copied in one pass. Anything else
    // goes the general way from the first character that is not.
    const qsizetype start = out.size();
    out.resize(start + text.size());
    char* plain = out.data() + start;
    qsizetype simple = 0;
#if defined(__SSE2__)
    // Eight characters a step, narrowed to their bytes at once. The comparisons are signed: a unit of 0x8000 or
    // more counts as below 0x20.
    const __m128i lowest = _mm_set1_epi16(0x20);
    const __m128i highest = _mm_set1_epi16(0x7e);
    const __m128i backslash = _mm_set1_epi16(u'\\');
    for (; simple + 8 <= text.size(); simple += 8) {
        const __m128i units = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.utf16() + simple));
        const __m128i other =
            _mm_or_si128(_mm_or_si128(_mm_cmplt_epi16(units, lowest), _mm_cmpgt_epi16(units, highest)),
                         _mm_cmpeq_epi16(units, backslash));
        if (_mm_movemask_epi8(other) != 0) break;
        _mm_storel_epi64(reinterpret_cast<__m128i*>(plain + simple), _mm_packus_epi16(units, units));
    }
#endif
    for (; simple < text.size(); ++simple) {
        const char16_t c = text[simple].unicode();
        if (c < 0x20 || c >= 0x7f || c == u'\\') break;
        plain[simple] = static_cast<char>(c);
    }
    out.truncate(start + simple);
    if (simple == text.size()) return;
    text = text.sliced(simple);
    // What is kept holds surrogates only in pairs (a half alone is escaped), so each character encodes by itself.
    struct ToUtf8 {
        QByteArray& out;
        void Keep(QStringView run) {
            const qsizetype at = out.size();
            out.resize(at + 3 * run.size());  // a pair is two units for four bytes, anything else three at most
            char* end = out.data() + at;
            for (qsizetype i = 0; i < run.size(); ++i) {
                char32_t c = run[i].unicode();
                if (c < 0x80) {
                    *end++ = static_cast<char>(c);
                    continue;
                }
                if (QChar::isHighSurrogate(c)) {
                    c = QChar::surrogateToUcs4(run[i].unicode(), run[i + 1].unicode());
                    ++i;
                }
                static constexpr unsigned char kLead[] = {0, 0xc0, 0xe0, 0xf0};  // by the bytes that follow
                const int continuation = c < 0x800 ? 1 : c < 0x10000 ? 2 : 3;
                *end++ = static_cast<char>(kLead[continuation] | (c >> (6 * continuation)));
                for (int shift = 6 * (continuation - 1); shift >= 0; shift -= 6)
                    *end++ = static_cast<char>(0x80 | ((c >> shift) & 0x3f));
            }
            out.truncate(end - out.constData());
        }
        void Escape(const QString& escaped) { out += escaped.toLatin1(); }
    } sink{out};
    Escape(text, true, sink);
}

QString PrintableMessage(const QString& text) {
    return Escaped(text, false);
}

QJsonValue NumberOf(const QString& text) {
    if (const auto value = ParseIntegerText(text)) return static_cast<qint64>(*value);
    const bool digits = !text.isEmpty() && text.size() <= 16 &&
                        std::all_of(text.begin(), text.end(), [](QChar c) { return c >= u'0' && c <= u'9'; });
    if (!digits) return QJsonValue::Null;
    const qint64 value = text.toLongLong();
    return value <= kLargestExactInteger ? QJsonValue(value) : QJsonValue::Null;
}

QByteArray JsonText(const QJsonObject& object, bool indented) {
    QByteArray json = QJsonDocument(object).toJson(indented ? QJsonDocument::Indented : QJsonDocument::Compact);
    // The common case, UTF-8 without a control but its line breaks (C1 controls U+0080..U+009F are C2 80..C2 9F),
    // is already the text.
    const auto holdsControl = [&json] {
        for (qsizetype i = 0; i < json.size(); ++i) {
            const auto c = static_cast<unsigned char>(json[i]);
            if ((c < 0x20 && c != '\n') || c == 0x7f ||
                (c == 0xc2 && i + 1 < json.size() && static_cast<unsigned char>(json[i + 1]) <= 0x9f))
                return true;
        }
        return false;
    };
    if (json.isValidUtf8() && !holdsControl()) {
        if (!json.endsWith('\n')) json += '\n';
        return json;
    }
    // Outside strings JSON holds no such character, so each one found is inside a string and may be escaped.
    const QString text = QString::fromUtf8(json);
    QString safe;
    safe.reserve(text.size());
    for (const QChar character : text) {
        if (IsControl(character.unicode()) && character != u'\n')
            safe += QStringLiteral("\\u%1").arg(static_cast<int>(character.unicode()), 4, 16, QLatin1Char('0'));
        else
            safe += character;
    }
    if (!safe.endsWith(u'\n')) safe += u'\n';
    return safe.toUtf8();
}

QString AlignedTable(const std::vector<QStringList>& lines) {
    std::vector<qsizetype> widths;
    for (const QStringList& fields : lines) {
        if (widths.size() < static_cast<std::size_t>(fields.size())) widths.resize(fields.size(), 0);
        for (qsizetype i = 0; i < fields.size(); ++i) widths[i] = std::max(widths[i], fields[i].size());
    }
    QString text;
    for (const QStringList& fields : lines) {
        QString line;
        for (qsizetype i = 0; i < fields.size(); ++i)
            line += i + 1 < fields.size() ? fields[i].leftJustified(widths[i] + 2) : fields[i];
        text += line + u'\n';
    }
    return text;
}

}  // namespace kelvane::cli
