#include "InstallProgress.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "CliOutput.h"
#include "base/SizeText.h"

namespace kelvane::cli {
namespace {

QString Decimal(double value) {
    return QString::number(value, 'f', 1).replace(u'.', u',');
}

void Put(std::FILE* stream, const QString& text) {
    const QByteArray bytes = text.toUtf8();
    std::fwrite(bytes.constData(), 1, static_cast<std::size_t>(bytes.size()), stream);
    std::fflush(stream);
}

}  // namespace

InstallProgress::InstallProgress(std::FILE* stream, bool terminal, std::size_t files, std::int64_t totalBytes)
    : stream_(stream), terminal_(terminal), files_(files), totalBytes_(totalBytes) {
    clock_.start();
}

QString InstallProgress::Mebibytes(std::int64_t bytes) {
    return Decimal(static_cast<double>(bytes) / (1024.0 * 1024.0)) + QStringLiteral(" MiB");
}

QString InstallProgress::Files(std::int64_t count) {
    return count == 1 ? QStringLiteral("1 Datei") : QStringLiteral("%1 Dateien").arg(count);
}

QString InstallProgress::Amount(std::int64_t bytes) {
    return SizeText(bytes);
}

QString InstallProgress::Duration(double seconds) {
    const auto total = static_cast<std::int64_t>(std::ceil(std::max(0.0, seconds)));
    const std::int64_t hours = total / 3600;
    const QString minutesAndSeconds = QStringLiteral("%1:%2")
                                          .arg((total / 60) % 60, hours > 0 ? 2 : 1, 10, QLatin1Char('0'))
                                          .arg(total % 60, 2, 10, QLatin1Char('0'));
    return hours > 0 ? QStringLiteral("%1:%2").arg(hours).arg(minutesAndSeconds) : minutesAndSeconds;
}

void InstallProgress::Start() {
    clock_.restart();
    if (terminal_)
        Put(stream_, QStringLiteral("Herunterladen von %1 mit %2\n")
                         .arg(Files(static_cast<std::int64_t>(files_)), Amount(totalBytes_)));
}

void InstallProgress::Downloading(const DownloadStatus& status) {
    if (!terminal_) return;
    const double seconds = static_cast<double>(clock_.nsecsElapsed()) / 1e9;
    const double rate = seconds > 0 ? static_cast<double>(status.bytesReceived) / seconds : 0;
    const std::int64_t left = std::max<std::int64_t>(0, totalBytes_ - status.bytesReceived);
    const QString remaining =
        rate > 0 && status.bytesReceived > 0 ? Duration(static_cast<double>(left) / rate) : QStringLiteral("-:--");
    Rewrite(QStringLiteral("%1/%2  %3 von %4  %5/s  noch %6")
                .arg(status.filesDone)
                .arg(Files(static_cast<std::int64_t>(files_)))
                .arg(Mebibytes(status.bytesReceived), Mebibytes(totalBytes_),
                     Mebibytes(static_cast<std::int64_t>(rate)), remaining));
}

void InstallProgress::Retrying(const RetryNotice& retry, const QString& file) {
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
    Put(stream_, line + u'\n');
}

void InstallProgress::Unpacking() {
    if (terminal_)
        Rewrite(QStringLiteral("%1 entpacken und schreiben \u2026").arg(Files(static_cast<std::int64_t>(files_))));
}

double InstallProgress::Finished(std::int64_t bytesReceived) {
    const double seconds = static_cast<double>(clock_.nsecsElapsed()) / 1e9;
    const double rate = seconds > 0 ? static_cast<double>(bytesReceived) / seconds : 0;
    const QString summary =
        QStringLiteral("%1 installiert: %2 geladen in %3 s (%4/s)")
            .arg(Files(static_cast<std::int64_t>(files_)))
            .arg(Mebibytes(bytesReceived), Decimal(seconds), Mebibytes(static_cast<std::int64_t>(rate)));
    if (terminal_)
        Rewrite(summary);
    else
        Put(stream_, summary);
    Put(stream_, QStringLiteral("\n"));
    lineLength_ = 0;
    return seconds;
}

void InstallProgress::Failed() {
    EndLine();
}

void InstallProgress::EndLine() {
    if (lineLength_ > 0) Put(stream_, QStringLiteral("\n"));
    lineLength_ = 0;
}

void InstallProgress::Rewrite(const QString& line) {
    // Blanks over whatever the longer line before left standing.
    const qsizetype padding = std::max<qsizetype>(0, lineLength_ - line.size());
    Put(stream_, u'\r' + line + QString(padding, u' '));
    lineLength_ = line.size();
}

}  // namespace kelvane::cli
