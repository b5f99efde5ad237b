#pragma once

#include <QByteArrayView>
#include <QStringView>

#include <cstdint>
#include <vector>

namespace kelvane {

// Where the characters that end names and values stand in a text, so that "the next one at or after k" is
// answered in constant time from anywhere: the scans of different tags start over at earlier places, and
// searching the text afresh each time made hostile markup quadratic. It also numbers the spaces and the "=",
// so that what is remembered per space or per "=" fits in a plain array. Per 64 characters it keeps one bit mask
// for each tracked character, the first block at or after this one that holds it, and how many spaces and "="
// came before the block (about 1.4 bytes per character in all). Positions count from 1; 0 means none.
class TCharacterIndex {
public:
    enum TKind { kGreater, kSpace, kEquals, kDoubleQuote, kApostrophe, kSlash, kKindCount };
    static constexpr char16_t kCharacters[kKindCount] = {u'>', u' ', u'=', u'"', u'\'', u'/'};

    // Over UTF-16 text or over the bytes of a document (see TMarkupText).
    explicit TCharacterIndex(QStringView text);
    explicit TCharacterIndex(QByteArrayView text);

    // The first position at or after from that holds the character, 0 when there is none.
    qsizetype Next(TKind kind, qsizetype from) const;
    // How many spaces or "=" (the characters things are remembered for) stand before position, so the one at
    // position is number Before(...) from 0.
    qsizetype Before(TKind kind, qsizetype position) const;
    qsizetype Count(TKind kind) const { return before_[blocks_ * kCountedKinds + Counted(kind)]; }

private:
    template <typename View>
    void Build(View text);

    static constexpr int kCountedKinds = 2;
    static int Counted(TKind kind) { return kind == kSpace ? 0 : 1; }

    qsizetype blocks_ = 0;
    // Per block and kind (block * kKindCount + kind), with one block more at the end.
    std::vector<std::uint64_t> masks_;
    std::vector<std::uint32_t> nextBlock_;  // the first block at or after this one holding kind
    // Per block, for spaces and "=" only (block * kCountedKinds + Counted(kind)), with one block more at the end:
    // how many stand in the blocks before this one.
    std::vector<qsizetype> before_;
};

}  // namespace kelvane
