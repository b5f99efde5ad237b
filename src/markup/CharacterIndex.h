#pragma once

#include <QStringView>

#include <cstdint>
#include <vector>

namespace kelvane {

// Where the characters that end names and values stand in a text, so that "the next one at or after k" is
// answered in constant time from anywhere: the scans of different tags start over at earlier places, and
// searching the text afresh each time made hostile markup quadratic. Per 64 characters it keeps one bit mask
// for each tracked character and, for each, the first block at or after this one that holds it (about one
// byte per character in all). Positions count from 1; 0 means none, as in the reader.
class TCharacterIndex {
public:
    enum TKind { kGreater, kSpace, kEquals, kDoubleQuote, kApostrophe, kSlash, kKindCount };

    explicit TCharacterIndex(QStringView text);

    // The first position at or after from that holds the character, 0 when there is none.
    qsizetype Next(TKind kind, qsizetype from) const;

private:
    qsizetype blocks_ = 0;
    std::vector<std::uint64_t> masks_;     // block * kKindCount + kind
    std::vector<std::uint32_t> nextBlock_;  // the same places, one block more: the first block holding kind
};

}  // namespace kelvane
