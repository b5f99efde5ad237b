#include "CliOutput.h"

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

QString Escaped(const QString& text, bool backslash) {
    QString printable;
    printable.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar character = text.at(i);
        const char16_t c = character.unicode();
        const bool paired = character.isHighSurrogate()
                                ? i + 1 < text.size() && text.at(i + 1).isLowSurrogate()
                                : character.isLowSurrogate() && i > 0 && text.at(i - 1).isHighSurrogate();
        if (character.isSurrogate() && !paired)  // a byte of a file name that is not UTF-8 (FileSystem::DecodeName)
            printable += QStringLiteral("\\x%1").arg(static_cast<int>(c & 0xff), 2, 16, QLatin1Char('0'));
        else if (c == u'\\' && backslash)
            printable += QStringLiteral("\\\\");
        else if (c == u'\t')
            printable += QStringLiteral("\\t");
        else if (c == u'\n')
            printable += QStringLiteral("\\n");
        else if (c == u'\r')
            printable += QStringLiteral("\\r");
        else if (IsControl(c))
            printable += QStringLiteral("\\x%1").arg(static_cast<int>(c), 2, 16, QLatin1Char('0'));
        else if (c == u'\u2028' || c == u'\u2029')  // line and paragraph separator: line breaks to some readers
            printable += QStringLiteral("\\u%1").arg(static_cast<int>(c), 4, 16, QLatin1Char('0'));
        else
            printable += character;
    }
    return printable;
}

}  // namespace

QString Printable(const QString& text) {
    return Escaped(text, true);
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
    const QByteArray json = QJsonDocument(object).toJson(indented ? QJsonDocument::Indented : QJsonDocument::Compact);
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

}  // namespace kelvane::cli
