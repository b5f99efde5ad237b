#pragma once

#include <QString>

#include <exception>
#include <string>

namespace kelvane {

// What a failure is about, where the thrower knows it for certain; kelvane-cli's exit status tells it to scripts
// (a source that failed may pass later, a full disk will not).
enum class ErrorCause {
    Unknown,     // not classified: a refusal of the command line or the settings, or anything else
    Source,      // the update source: the network, an HTTP status, a listing or a manifest
    LocalFiles,  // the local file system: space, permissions, a failed write
    Content,     // an image that does not unpack or does not match its manifest row
};

// The one failure type of the system: it carries the message the user sees.
class Error : public std::exception {
public:
    explicit Error(QString message, ErrorCause cause = ErrorCause::Unknown)
        : message_(std::move(message)), utf8_(message_.toStdString()), cause_(cause) {}

    const QString& message() const noexcept { return message_; }
    const char* what() const noexcept override { return utf8_.c_str(); }
    ErrorCause cause() const noexcept { return cause_; }

private:
    QString message_;
    std::string utf8_;
    ErrorCause cause_;
};

// Failures whose cause the thrower knows for certain.
inline Error SourceError(QString message) {
    return Error(std::move(message), ErrorCause::Source);
}
inline Error LocalFilesError(QString message) {
    return Error(std::move(message), ErrorCause::LocalFiles);
}
inline Error ContentError(QString message) {
    return Error(std::move(message), ErrorCause::Content);
}

}  // namespace kelvane
