#pragma once

#include <QString>

namespace kelvane::test {

// A TCP port of 127.0.0.1 that refuses every connection: bound, never listening, for as long as this object lives.
class RefusingPort {
public:
    RefusingPort();  // throws std::runtime_error when no socket can be bound
    ~RefusingPort();
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;

    int Port() const { return port_; }
    QString HostAndPort() const;  // "127.0.0.1:<port>"
    QString Url() const;          // "http://127.0.0.1:<port>"

private:
    int fd_;
    int port_ = 0;
};

}  // namespace kelvane::test
