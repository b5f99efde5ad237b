#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <iomanip>
#include <ostream>

// Failed expectations show QString as text, with everything outside printable ASCII as \uXXXX units.
inline void PrintTo(const QString& text, std::ostream* out) {
    *out << '"';
    for (const QChar c : text) {
        if (c.unicode() >= 0x20 && c.unicode() < 0x7F) {
            *out << static_cast<char>(c.unicode());
        } else {
            *out << "\\u" << std::hex << std::uppercase << std::setw(4) << std::setfill('0')
                 << static_cast<unsigned>(c.unicode()) << std::dec << std::nouppercase << std::setfill(' ');
        }
    }
    *out << '"';
}

inline void PrintTo(const QStringList& list, std::ostream* out) {
    *out << '[';
    for (qsizetype i = 0; i < list.size(); ++i) {
        if (i > 0) *out << ", ";
        PrintTo(list[i], out);
    }
    *out << ']';
}

inline void PrintTo(const QByteArray& bytes, std::ostream* out) {
    *out << bytes.size() << " bytes \"" << bytes.left(80).toStdString() << (bytes.size() > 80 ? "...\"" : "\"");
}
