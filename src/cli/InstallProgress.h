#pragma once

#include <QElapsedTimer>
#include <QString>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "core/install/ImageDownloads.h"

namespace kelvane::cli {

// What the install tells its user on standard error: on a terminal a caption and one line rewritten in place
// (files, bytes, rate, time left), anywhere else only the summary line at the end, so logs stay short.
class InstallProgress {
public:
    // How much it says: Quiet nothing at all (only errors reach the stream, from elsewhere), Verbose also one line
    // per installed file.
    enum class Verbosity { Quiet, Normal, Verbose };

    InstallProgress(std::FILE* stream, bool terminal, std::size_t files, std::int64_t totalBytes,
                    Verbosity verbosity = Verbosity::Normal);

    // On a terminal the caption: how many files and how much is to come.
    void Start();
    void Downloading(const DownloadStatus& status);
    // A line of its own, on a terminal and in a log alike: which file waits how long for which attempt, and why.
    void Retrying(const RetryNotice& retry, const QString& file);
    void Unpacking();
    // With --verbose a line for each installed file, in list order.
    void Installed(const QString& file);
    // Returns the seconds since Start. An install of no file says instead that all listed files already match.
    double Finished(std::int64_t bytesReceived, std::size_t listedFiles, std::int64_t bytesFromCache = 0);
    // The last line of another kind of run (fetch) in place of Finished's; returns the seconds since Start.
    double FinishedWith(const QString& summary);
    // Ends a line left open, so that the error message that follows starts on a line of its own.
    void Failed();

    // "Nichts zu tun: alle 1500 Dateien stimmen schon" for an install with no row checked of listed rows.
    static QString NothingToDo(std::size_t listed);

private:
    void Rewrite(const QString& line);
    void Put(const QString& text);
    void EndLine();  // ends a line left open

    std::FILE* stream_;
    bool terminal_;
    Verbosity verbosity_;
    std::size_t files_;
    std::int64_t totalBytes_;
    QElapsedTimer clock_;
    qsizetype lineLength_ = 0;  // of the line being rewritten; 0 when none is open
};

}  // namespace kelvane::cli
