/*
 * Reports an install's progress on one stream. On a terminal it shows a caption, then one line
 * that Downloading and Unpacking redraw in place with a carriage return. Retries and, with
 * Verbose, written files break in as lines of their own, and those also reach non-terminal streams
 * along with the final summary. lineLength_ records whether a redrawn line is open, so EndLine can
 * close it before a line of its own. Put drops all output when Quiet and flushes after every
 * write. The clock starts in the constructor and restarts in Start, and both finishing calls read
 * it.
 */
#include "InstallProgress.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "CliOutput.h"
#include "base/ProgressText.h"
#include "base/SizeText.h"

namespace kelvane::cli {
namespace {

// Rounds to one decimal place with a comma as separator, so 3.46 seconds becomes "3,5".
QString Decimal(double value) {
    return QString::number(value, 'f', 1).replace(u'.', u',');
}

}  // namespace

InstallProgress::InstallProgress(std::FILE* stream, bool terminal, std::size_t files, std::int64_t totalBytes,
                                 Verbosity verbosity)
    : stream_(stream), terminal_(terminal), verbosity_(verbosity), files_(files), totalBytes_(totalBytes) {
    clock_.start();
}

// Picks one of three wordings: none listed, exactly one listed, or the count of many.
QString InstallProgress::NothingToDo(std::size_t listed) {
    if (listed == 0) return QStringLiteral("Nichts zu tun: die Liste nennt keine Datei");
    if (listed == 1) return QStringLiteral("Nichts zu tun: die eine Datei stimmt schon");
    return QStringLiteral("Nichts zu tun: alle %1 Dateien stimmen schon").arg(listed);
}

void InstallProgress::Start() {
    clock_.restart();
    // With no files to fetch there is no caption.
    if (terminal_ && files_ > 0)
        Put(QStringLiteral("Herunterladen von %1 mit %2\n")
                .arg(FilesText(static_cast<std::int64_t>(files_)), SizeText(totalBytes_)));
}

void InstallProgress::Downloading(const DownloadStatus& status) {
    if (!terminal_) return;
    // Elapsed time is turned from nanoseconds into seconds, so 2500000000 ns gives 2.5.
    Rewrite(ProgressLine(static_cast<std::int64_t>(status.filesDone), static_cast<std::int64_t>(files_),
                         status.bytesReceived, totalBytes_, static_cast<double>(clock_.nsecsElapsed()) / 1e9));
}

void InstallProgress::Retrying(const RetryNotice& retry, const QString& file) {
    // Rounding up means only a zero delay reads as immediate; 200 ms becomes one second.
    const auto seconds = std::chrono::ceil<std::chrono::seconds>(retry.delay).count();
    const QString when = seconds == 0   ? QStringLiteral("sofort")
                         : seconds == 1 ? QStringLiteral("in 1 Sekunde")
                                        : QStringLiteral("in %1 Sekunden").arg(seconds);
    const QString line = QStringLiteral("Neuer Versuch %1 von %2 für \u201e%3\u201c %4: %5")
                             .arg(retry.attempt)
                             .arg(retry.attempts)
                             .arg(Printable(file), when, PrintableMessage(retry.reason));
    // The running line is ended first and drawn again below on the next update.
    EndLine();
    // Retrying does not check terminal_, so logs get this line too.
    Put(line + u'\n');
}

void InstallProgress::Unpacking() {
    if (terminal_)
        Rewrite(QStringLiteral("%1 entpacken und schreiben \u2026").arg(FilesText(static_cast<std::int64_t>(files_))));
}

void InstallProgress::Installed(const QString& file) {
    if (verbosity_ != Verbosity::Verbose) return;
    EndLine();
    Put(QStringLiteral("Geschrieben: %1\n").arg(Printable(file)));
}

double InstallProgress::Finished(std::int64_t bytesReceived, std::size_t listedFiles, std::int64_t bytesFromCache) {
    const double seconds = static_cast<double>(clock_.nsecsElapsed()) / 1e9;
    // What came from the image cache was not downloaded: it is told apart and does not count for the rate.
    const std::int64_t downloaded = bytesReceived - bytesFromCache;
    // A zero elapsed time gives a rate of 0 instead of a division by zero.
    const double rate = seconds > 0 ? static_cast<double>(downloaded) / seconds : 0;
    const QString loaded = bytesFromCache > 0 ? QStringLiteral("%1 aus dem Abbild-Cache, %2 geladen")
                                                    .arg(MebibytesText(bytesFromCache), MebibytesText(downloaded))
                                              : QStringLiteral("%1 geladen").arg(MebibytesText(downloaded));
    const QString summary = files_ > 0 ? QStringLiteral("%1 installiert: %2 in %3 s (%4)")
                                             .arg(FilesText(static_cast<std::int64_t>(files_)))
                                             .arg(loaded, Decimal(seconds), RateText(rate))
                                       : NothingToDo(listedFiles);
    // On a terminal the summary overwrites the progress line and blanks its leftover characters.
    if (terminal_)
        Rewrite(summary);
    else
        Put(summary);
    Put(QStringLiteral("\n"));
    // The newline just written closed the line, so nothing is open any more.
    lineLength_ = 0;
    return seconds;
}

double InstallProgress::FinishedWith(const QString& summary) {
    if (terminal_)
        Rewrite(summary);
    else
        Put(summary);
    Put(QStringLiteral("\n"));
    lineLength_ = 0;
    return static_cast<double>(clock_.nsecsElapsed()) / 1e9;
}

void InstallProgress::Failed() {
    EndLine();
}

void InstallProgress::EndLine() {
    // Only writes a newline when a line is open, so repeated calls add no blank lines.
    if (lineLength_ > 0) Put(QStringLiteral("\n"));
    lineLength_ = 0;
}

void InstallProgress::Put(const QString& text) {
    // Quiet silences everything here, including retries and the summary.
    if (verbosity_ == Verbosity::Quiet) return;
    const QByteArray bytes = text.toUtf8();
    std::fwrite(bytes.constData(), 1, static_cast<std::size_t>(bytes.size()), stream_);
    // Flushing right away makes a line that is being redrawn appear without its newline.
    std::fflush(stream_);
}

void InstallProgress::Rewrite(const QString& line) {
    // Blanks over whatever the longer line before left standing.
    const qsizetype padding = std::max<qsizetype>(0, lineLength_ - line.size());
    Put(u'\r' + line + QString(padding, u' '));
    lineLength_ = line.size();
}

}  // namespace kelvane::cli
