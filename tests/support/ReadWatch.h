#pragma once

#include <QString>

namespace kelvane::test {

// Counts the reads (not the opens) of files directly inside one directory, whoever makes them: a file the digest
// cache knows is opened but not read.
class ReadWatch {
public:
    explicit ReadWatch(const QString& dir);
    ~ReadWatch();
    ReadWatch(const ReadWatch&) = delete;
    ReadWatch& operator=(const ReadWatch&) = delete;

    bool IsValid() const { return fd_ >= 0; }
    // The reads since the last call.
    int Drain();

private:
    int fd_;
};

// Sleeps into the next second of the wall clock. A file changed in the second the comparison looks at it is not
// recorded in the digest cache, so a test that wants it recorded waits this long after writing it.
void WaitForNextSecond();

}  // namespace kelvane::test
