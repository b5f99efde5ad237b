/*
 * Records, for UTF-16 or byte text, where six ASCII characters stand, and answers Next and Before
 * from that record alone, never from the text. Build fills masks_ and the running counts in
 * before_ from front to back, then fills nextBlock_ from back to front. Each array has one extra
 * row after the last block: zero masks, the final counts, and blocks_ in nextBlock_ meaning
 * "none". Lookups can therefore step one block past the end without a bounds check.
 */
#include "markup/CharacterIndex.h"

#include <algorithm>
#include <array>
#include <bit>
#include <type_traits>

namespace kelvane {

namespace {

// One uint64 mask bit per text unit, so unit index i lies in block i / 64 at bit i % 64.
constexpr int kBlockBits = 64;

// The kind of every ASCII character; the untracked ones, and everything above ASCII, fall into one extra slot
// that is never read, so the loop below needs no branch per character.
constexpr std::array<std::uint8_t, 128> KindTable() {
    std::array<std::uint8_t, 128> table{};
    table.fill(TCharacterIndex::kKindCount);
    // Each tracked character is ASCII, so it indexes the table directly and gets its kind number.
    for (int kind = 0; kind < TCharacterIndex::kKindCount; ++kind) table[TCharacterIndex::kCharacters[kind]] = kind;
    return table;
}

}  // namespace

TCharacterIndex::TCharacterIndex(QStringView text) {
    Build(QStringView(text));
}

TCharacterIndex::TCharacterIndex(QByteArrayView text) {
    Build(text);
}

template <typename View>
void TCharacterIndex::Build(View text) {
    // Rounds up, so 130 units make 3 blocks and empty text makes 0 blocks, leaving only the extra
    // row.
    blocks_ = (text.size() + kBlockBits - 1) / kBlockBits;
    masks_.assign(static_cast<std::size_t>(blocks_ + 1) * kKindCount, 0);
    nextBlock_.assign(static_cast<std::size_t>(blocks_ + 1) * kKindCount, 0);
    before_.assign(static_cast<std::size_t>(blocks_ + 1) * kCountedKinds, 0);
    static constexpr auto kKinds = KindTable();
    // Bytes of 0x80 and above are no ASCII character in any encoding the reader walks.
    using UnitType = std::conditional_t<std::is_same_v<View, QStringView>, char16_t, unsigned char>;
    const UnitType* const units = reinterpret_cast<const UnitType*>(text.data());
    for (qsizetype block = 0; block < blocks_; ++block) {
        std::uint64_t found[kKindCount + 1] = {};
        const qsizetype begin = block * kBlockBits;
        const qsizetype count = std::min<qsizetype>(kBlockBits, text.size() - begin);
        for (qsizetype bit = 0; bit < count; ++bit) {
            const UnitType unit = units[begin + bit];
            // Units of 128 and above skip the table and go straight to the unread extra slot.
            found[unit < 128 ? kKinds[unit] : std::uint8_t{kKindCount}] |= std::uint64_t{1} << bit;
        }
        for (int kind = 0; kind < kKindCount; ++kind) masks_[block * kKindCount + kind] = found[kind];
        for (const TKind kind : {kSpace, kEquals}) {
            const std::size_t at = block * kCountedKinds + Counted(kind);
            // The count for the following block is this block's count plus its own hits; 3 spaces
            // in block 0 make the block 1 entry 3.
            before_[at + kCountedKinds] = before_[at] + std::popcount(found[kind]);
        }
    }
    // The extra row answers "no later block" with blocks_, which Next treats as not found.
    for (int kind = 0; kind < kKindCount; ++kind) nextBlock_[blocks_ * kKindCount + kind] = blocks_;
    // Runs backwards so that each block can copy the answer of the block after it when its own
    // mask is empty.
    for (qsizetype block = blocks_ - 1; block >= 0; --block) {
        for (int kind = 0; kind < kKindCount; ++kind) {
            const std::size_t at = block * kKindCount + kind;
            nextBlock_[at] = masks_[at] != 0 ? block : nextBlock_[at + kKindCount];
        }
    }
}

qsizetype TCharacterIndex::Next(TKind kind, qsizetype from) const {
    if (from < 1) return 0;
    const qsizetype index = from - 1;
    qsizetype block = index / kBlockBits;
    if (block >= blocks_) return 0;
    // Clears the bits below the start unit; on "a=b", Next(kEquals, 1) keeps bit 1, and
    // countr_zero gives 1, so it returns 2.
    std::uint64_t mask = masks_[block * kKindCount + kind] & (~std::uint64_t{0} << (index % kBlockBits));
    if (mask == 0) {
        // The following block's entry is the first block at or after it holding the kind; from the
        // last block this reads the extra row and yields 0.
        block = nextBlock_[(block + 1) * kKindCount + kind];
        if (block >= blocks_) return 0;
        mask = masks_[block * kKindCount + kind];
    }
    return block * kBlockBits + std::countr_zero(mask) + 1;
}

qsizetype TCharacterIndex::Before(TKind kind, qsizetype position) const {
    const qsizetype index = position - 1;
    const qsizetype block = index / kBlockBits;
    // Bits of the block strictly before the position; position 70 gives index 69 in block 1 and
    // keeps bits 0-4, that is positions 65-69.
    const std::uint64_t lower = (std::uint64_t{1} << (index % kBlockBits)) - 1;
    return before_[block * kCountedKinds + Counted(kind)] + std::popcount(masks_[block * kKindCount + kind] & lower);
}

}  // namespace kelvane
