#include "base/EncodedText.h"

#include <QStringDecoder>

namespace kelvane {

QString DecodeText(QByteArrayView bytes, TextEncoding encoding) {
    if (encoding == TextEncoding::Latin1) return QString::fromLatin1(bytes);
    // Stateless: a sequence cut off at the end becomes replacement characters at once, as at the end of the whole.
    QStringDecoder decoder(QStringDecoder::Utf8,
                           QStringConverter::Flag::Stateless | QStringConverter::Flag::ConvertInitialBom);
    return decoder.decode(bytes);
}

}  // namespace kelvane
