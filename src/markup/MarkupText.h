#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QChar>
#include <QString>
#include <QStringView>

#include "base/EncodedText.h"

namespace kelvane {

// The texts the markup reader walks: UTF-16 text, or the bytes of a document as they arrived (UTF-8 or
// ISO 8859-1, see EncodedText), decoded only where a name or value is handed out. Everything the walk looks for
// is ASCII, and a byte of 0x80 or above never stands for an ASCII character in either encoding, so a walk over
// the bytes finds exactly the tags, names and values that a walk over the decoded text finds; only the positions
// count bytes instead of UTF-16 units.
template <typename Text>
struct TMarkupText;

template <>
struct TMarkupText<QString> {
    using View = QStringView;
    static char16_t Unit(QChar c) { return c.unicode(); }
    static QString ToString(View text, TextEncoding) { return text.toString(); }
};

template <>
struct TMarkupText<QByteArray> {
    using View = QByteArrayView;
    static char16_t Unit(char c) { return static_cast<unsigned char>(c); }
    static QString ToString(View text, TextEncoding encoding) { return DecodeText(text, encoding); }
};

}  // namespace kelvane
