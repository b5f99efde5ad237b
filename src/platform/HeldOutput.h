#pragma once

#include <QByteArray>

#include <cstdint>
#include <functional>

namespace kelvane {

// Output that is printed only once it is whole (a walk that fails prints nothing but its message), without holding
// all of it in memory: past a few MiB the text so far moves into an unnamed file of the temporary directory, which
// no other process sees and which goes with the process. Where no such file can be made, or writing it fails, the
// text stays in memory as before.
class HeldOutput {
public:
    HeldOutput() = default;
    HeldOutput(const HeldOutput&) = delete;
    HeldOutput& operator=(const HeldOutput&) = delete;
    ~HeldOutput();

    // The text not yet moved; append to it, then call Settle.
    QByteArray& Text() { return text_; }
    void Settle();
    // Hands everything held, in order, to write, a block at a time.
    void WriteTo(const std::function<void(const QByteArray&)>& write);

private:
    QByteArray text_;
    int fd_ = -1;
    bool memoryOnly_ = false;
    std::int64_t held_ = 0;  // bytes in the file
};

}  // namespace kelvane
