#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QStringList>
#include <vector>

namespace kelvane::cli {

// Texts from a server, a manifest or a file name reach the terminal only through here: every control character
// becomes visible ("\t", "\n", "\r", "\x1b" and the like, the Unicode line and paragraph separators "\u2028" and
// "\u2029", a backslash "\\"), so a field can neither steer the terminal nor break a tab-separated line.
QString Printable(const QString& text);

// Printable(text) as UTF-8, appended to out: for output built row by row without a string per field.
void AppendPrintable(QByteArray& out, QStringView text);

// The same for a message, where a backslash needs no escape because nothing splits the text at it.
QString PrintableMessage(const QString& text);

// A text field's number for JSON: the value when the text is integer text (the rule every integer setting and
// "LZMA-Größe" are read by), or plain decimal digits beyond 32 bits as a file size may be; otherwise null.
QJsonValue NumberOf(const QString& text);

// One JSON document as UTF-8, ended by a line break; indented for the one document a command prints, compact for
// one line per event. Besides what JSON itself escapes, DEL and the C1 controls are written as \u escapes too.
QByteArray JsonText(const QJsonObject& object, bool indented);

// Lines of fields as a person reads them on a terminal: each column as wide as its widest field, two blanks
// between columns, the last column as it stands.
QString AlignedTable(const std::vector<QStringList>& lines);

}  // namespace kelvane::cli
