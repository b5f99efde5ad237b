#pragma once

// Printers for Qt's text types, found by argument-dependent lookup. Every test file sees them: the test support
// library hands this header to each one (see tests/CMakeLists.txt), so gtest prints these types alike everywhere.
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

// QByteArray as its size and its first 80 bytes, everything outside printable ASCII as \xNN.
inline void PrintTo(const QByteArray& bytes, std::ostream* out) {
    *out << bytes.size() << " bytes \"";
    for (const char c : bytes.left(80)) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte < 0x7F && byte != '\\') {
            *out << c;
        } else {
            *out << "\\x" << std::hex << std::uppercase << std::setw(2) << std::setfill('0')
                 << static_cast<unsigned>(byte) << std::dec << std::nouppercase << std::setfill(' ');
        }
    }
    *out << (bytes.size() > 80 ? "...\"" : "\"");
}
