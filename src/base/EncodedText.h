#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

namespace kelvane {

enum class TextEncoding { Latin1, Utf8 };

// Characters from bytes, one piece at a time: a UTF-8 piece cut at ASCII bytes reads alone exactly as it reads
// within the whole (every malformed sequence becomes the same replacement characters either way, and a byte order
// mark inside the text stays a character), so a reader may walk the bytes and decode only what it hands out.
QString DecodeText(QByteArrayView bytes, TextEncoding encoding);

// A text document as it arrived, not yet decoded: the bytes hold no byte order mark in front, so decoding them
// whole or piece by piece gives the document's text.
struct EncodedText {
    QByteArray bytes;
    TextEncoding encoding = TextEncoding::Latin1;

    QString ToString() const { return DecodeText(bytes, encoding); }
};

}  // namespace kelvane
