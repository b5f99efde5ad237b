#pragma once

#include <QString>

#include <cstddef>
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

// A failure that belongs to one row of a plan (an image of an install, a step of a journal): the same message,
// and which row it was, so that a caller that shows no list can say which row failed.
class RowFailure : public Error {
public:
    RowFailure(const Error& error, std::size_t index) : Error(error.message(), error.cause()), index_(index) {}
    std::size_t Index() const { return index_; }

private:
    std::size_t index_;
};

// Runs one row's step; its failure becomes that row's.
template <typename Step>
auto OfRow(std::size_t index, Step&& step) -> decltype(step()) {
    try {
        return step();
    } catch (const RowFailure&) {
        throw;
    } catch (const Error& error) {
        throw RowFailure(error, index);
    }
}

}  // namespace kelvane
