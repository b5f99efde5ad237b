/*
 * Renders a base path's root directory index as an HTML page in the style of a web server's
 * automatic index. The mirror gets an HTML table encoded as UTF-8; the update host gets a
 * preformatted block encoded as ISO-8859-1. Both forms share Head, whose title comes from the base
 * path. Both escape names and descriptions, show times as UTC minutes and show sizes in a short
 * form right-justified to four characters.
 */
#include "DemoListing.h"

#include <QDateTime>
#include <QTimeZone>

namespace kelvane::demo {
namespace {

QString Escaped(const QString& text) {
    return text.toHtmlEscaped();
}

QString TimeText(std::int64_t seconds) {
    return QDateTime::fromSecsSinceEpoch(seconds, QTimeZone::utc()).toString(QStringLiteral("yyyy-MM-dd HH:mm"));
}

// Negative sizes show "-" and sizes below 1024 show as plain bytes. Below 1 MiB the size rounds up
// to whole K, so 1025 gives (1025+1023)/1024 = 2, shown as "2K". Above that it shows one decimal
// of M, so 1572864 gives "1.5M".
QString SizeText(std::int64_t size) {
    if (size < 0) return QStringLiteral("-");
    if (size < 1024) return QString::number(size);
    if (size < 1024 * 1024) return QString::number((size + 1023) / 1024) + QLatin1Char('K');
    return QString::number(static_cast<double>(size) / (1024.0 * 1024.0), 'f', 1) + QLatin1Char('M');
}

QString Title(DemoBase base) {
    QString path = DemoBasePath(base);
    path.chop(1);  // the index names the directory without its trailing slash
    return QStringLiteral("Index of ") + path;
}

QString Head(DemoBase base) {
    const QString title = Escaped(Title(base));
    return QStringLiteral("<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 3.2 Final//EN\">\n<html>\n <head>\n  <title>") +
           title + QStringLiteral("</title>\n </head>\n <body>\n<h1>") + title + QStringLiteral("</h1>\n");
}

// A trailing slash alone decides between the folder and text icons.
const char* Icon(const DemoListingEntry& entry) {
    return entry.name.endsWith(QLatin1Char('/')) ? "<img src=\"/icons/folder.gif\" alt=\"[DIR]\">"
                                                 : "<img src=\"/icons/text.gif\" alt=\"[TXT]\">";
}

// A fixed header row and a parent-directory row come first, then one row per entry in the given
// order. An empty description becomes &nbsp; so its cell still renders.
QString TableListing(DemoBase base, const QList<DemoListingEntry>& entries) {
    QString html = Head(base);
    html += QStringLiteral(
        "  <table>\n"
        "   <tr><th valign=\"top\"><img src=\"/icons/blank.gif\" alt=\"[ICO]\"></th>"
        "<th><a href=\"?C=N;O=D\">Name</a></th><th><a href=\"?C=M;O=A\">Last modified</a></th>"
        "<th><a href=\"?C=S;O=A\">Size</a></th><th><a href=\"?C=D;O=A\">Description</a></th></tr>\n"
        "   <tr><th colspan=\"5\"><hr></th></tr>\n"
        "<tr><td valign=\"top\"><img src=\"/icons/back.gif\" alt=\"[PARENTDIR]\"></td>"
        "<td><a href=\"../\">Parent Directory</a></td><td>&nbsp;</td><td align=\"right\">  - </td>"
        "<td>&nbsp;</td></tr>\n");
    for (const auto& entry : entries) {
        const QString name = Escaped(entry.name);
        const QString description = entry.description.isEmpty() ? QStringLiteral("&nbsp;") : Escaped(entry.description);
        html += QStringLiteral("<tr><td valign=\"top\">") + QLatin1String(Icon(entry)) +
                QStringLiteral("</td><td><a href=\"") + name + QStringLiteral("\">") + name +
                QStringLiteral("</a></td><td align=\"right\">") + TimeText(entry.time) +
                QStringLiteral("  </td><td align=\"right\">") + SizeText(entry.size).rightJustified(4) +
                QStringLiteral(" </td><td>") + description + QStringLiteral("</td></tr>\n");
    }
    html += QStringLiteral(
        "   <tr><th colspan=\"5\"><hr></th></tr>\n"
        "</table>\n"
        "<address>Demo-Server auf 127.0.0.1</address>\n"
        "</body></html>\n");
    return html;
}

// Columns are aligned with spaces. The padding counts the unescaped name, because an entity such
// as &amp; shows as one character. A name of 24 or more characters still gets one space, so
// "1000/" gets 19 spaces.
QString PreListing(DemoBase base, const QList<DemoListingEntry>& entries) {
    constexpr int kNameWidth = 24;
    QString html = Head(base);
    html += QStringLiteral(
        "<pre><img src=\"/icons/blank.gif\" alt=\"Icon \"> <a href=\"?C=N;O=D\">Name</a>                    "
        "<a href=\"?C=M;O=A\">Last modified</a>      <a href=\"?C=S;O=A\">Size</a>  "
        "<a href=\"?C=D;O=A\">Description</a><hr>"
        "<img src=\"/icons/back.gif\" alt=\"[PARENTDIR]\"> <a href=\"../\">Parent Directory</a>"
        "                             -   \n");
    for (const auto& entry : entries) {
        const QString name = Escaped(entry.name);
        html += QLatin1String(Icon(entry)) + QStringLiteral(" <a href=\"") + name + QStringLiteral("\">") + name +
                QStringLiteral("</a>") +
                QString(std::max<qsizetype>(1, kNameWidth - entry.name.size()), QLatin1Char(' ')) +
                TimeText(entry.time) + QStringLiteral("  ") + SizeText(entry.size).rightJustified(4) +
                QStringLiteral("  ") + Escaped(entry.description) + QLatin1Char('\n');
    }
    html += QStringLiteral("<hr></pre>\n</body></html>\n");
    return html;
}

}  // namespace

QByteArray MakeDemoListing(DemoBase base, const QList<DemoListingEntry>& entries) {
    // In the Latin-1 form, characters outside ISO-8859-1 cannot keep their value, so update-host
    // descriptions should stay within that range.
    if (base == DemoBase::Mirror) return TableListing(base, entries).toUtf8();
    return PreListing(base, entries).toLatin1();
}

}  // namespace kelvane::demo
