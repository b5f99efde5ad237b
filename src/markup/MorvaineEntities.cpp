/*
 * Decodes numeric and named character references. DecodeEntities copies the text between "&"s
 * unchanged. A "&#" up to the next ";" goes through ParseIntegerText and CodePointToUTF16. Any
 * other "&" is looked up by FindEntity, which binary-searches EntityNames with at most 32
 * following characters, and AppendUnits unpacks the packed value it finds. A reference that does
 * not decode is kept as written.
 */
#include "markup/MorvaineEntities.h"

#include "base/IntegerText.h"

#include <algorithm>
#include <cstring>

namespace kelvane {

namespace {

// No name is longer than this, so this many characters after "&" decide every lookup.
constexpr qsizetype kWindowLength = 32;

// The second unit is appended only when bits 16-31 are nonzero, so a one-unit value gives one
// character.
void AppendUnits(QString& out, std::uint32_t value) {
    out.append(QChar(static_cast<char16_t>(value & 0xFFFFu)));
    if (value >> 16) out.append(QChar(static_cast<char16_t>(value >> 16)));
}

}  // namespace

QString CodePointToUTF16(std::uint32_t number) {
    if (number < 0x10000u) return QString(QChar(static_cast<char16_t>(number)));
    const std::uint32_t offset = number - 0x10000u;
    // For 0x1F600 the offset is 0xF600, giving 0xD83D and 0xDE00; the low unit may take number's
    // low 10 bits because subtracting 0x10000 leaves them unchanged.
    const char16_t units[2] = {static_cast<char16_t>(0xD800u | ((offset >> 10) & 0x3FFu)),
                               static_cast<char16_t>(0xDC00u | (number & 0x3FFu))};
    return QString(reinterpret_cast<const QChar*>(units), 2);
}

int FindEntity(QStringView window, std::vector<int>* probes) {
    int lo = 0;
    int hi = kEntityNameCount - 1;
    while (lo <= hi) {
        const int middle = (lo + hi) / 2;
        if (probes) probes->push_back(middle);
        const char* name = EntityNames[middle].Name;
        qsizetype k = 0;
        // k ends as the length of the common prefix of the probed name and the window.
        while (name[k] != '\0' && k < window.size() && static_cast<unsigned char>(name[k]) == window[k].unicode()) {
            ++k;
        }
        if (name[k] == '\0') return middle;  // the whole name starts the window
        // Names are ASCII; a window character outside ASCII compares by its UTF-16 code, so above every name byte.
        const bool nameIsGreater = k == window.size() || static_cast<unsigned char>(name[k]) > window[k].unicode();
        if (nameIsGreater) {
            hi = middle - 1;
        } else {
            lo = middle + 1;
        }
    }
    return -1;
}

QString DecodeEntities(QStringView value) {
    const qsizetype length = value.size();
    QString out;
    out.reserve(length);

    // The first ";" at or after semicolonFrom (-1: none); numeric references only ever look further on.
    qsizetype semicolonFrom = -1;
    qsizetype semicolon = -1;

    qsizetype p = 0;
    while (p < length) {
        const qsizetype ampersand = value.indexOf(u'&', p);
        if (ampersand < 0) {
            out.append(value.sliced(p));
            break;
        }
        out.append(value.sliced(p, ampersand - p));
        p = ampersand + 1;
        const QStringView window = value.sliced(p, std::min(kWindowLength, length - p));

        if (!window.isEmpty() && window[0] == u'#') {
            // Searches again only when p has passed the remembered ";". A remembered -1 holds for
            // every later p, and p only grows, so each stretch is searched once.
            if (semicolonFrom < 0 || p < semicolonFrom || (semicolon >= 0 && p > semicolon)) {
                semicolonFrom = p;
                semicolon = value.indexOf(u';', p);
            }
            if (semicolon < 0) {
                // Nothing closes this reference: keep "&#" and read what follows as ordinary text.
                out.append(u"&#");
                // Steps past "#" only, so the next round copies the rest as ordinary text.
                p += 1;
                continue;
            }
            // The text between "#" and ";"; for "&#65;" this is "65".
            const QStringView number = value.sliced(p + 1, semicolon - p - 1);
            if (const auto code = ParseIntegerText(number)) {
                out.append(CodePointToUTF16(static_cast<std::uint32_t>(*code)));
            } else {
                // An unparsed number is written back in full, ";" included, and p still moves past
                // it.
                out.append(u"&#");
                out.append(number);
                out.append(u';');
            }
            p = semicolon + 1;
            continue;
        }

        const int index = FindEntity(window);
        if (index < 0) {
            // p stays just after the "&", so the next round copies the following characters as
            // text.
            out.append(u'&');
            continue;
        }
        const TEntityName& entity = EntityNames[index];
        const auto nameLength = static_cast<qsizetype>(std::strlen(entity.Name));
        AppendUnits(out, entity.Value);
        p += nameLength;
        // A name matched without its own ";" also consumes a ";" that follows it inside the
        // window.
        if (entity.Name[nameLength - 1] != ';' && nameLength < window.size() && window[nameLength] == u';') ++p;
    }
    return out;
}

}  // namespace kelvane
