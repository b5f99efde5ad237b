#include "platform/HeldOutput.h"

#include <gtest/gtest.h>

#include <vector>

namespace kelvane {
namespace {

// Held output comes out exactly as appended, in order, whether it stayed in memory or went through the file,
// however the appends fall around the point where it moves.
TEST(HeldOutputTest, GivesBackExactlyWhatWasAppended) {
    const qsizetype mib = qsizetype{1} << 20;
    const std::vector<std::vector<qsizetype>> appendSizes = {
        {},
        {0},
        {17},
        {mib - 1, 1},
        {mib, 0, 3},
        {mib + 5},
        {300000, 300000, 300000, 300000, 300000, 300000, 300000, 300000},
        {3 * mib + 7, 1, mib - 1, 2},
    };
    for (const std::vector<qsizetype>& sizes : appendSizes) {
        HeldOutput held;
        QByteArray expected;
        char next = 'a';
        for (const qsizetype size : sizes) {
            QByteArray piece(size, Qt::Uninitialized);
            for (qsizetype i = 0; i < size; ++i) piece[i] = static_cast<char>('a' + (next + i * 7) % 26);
            next = static_cast<char>(next + 1);
            held.Text() += piece;
            held.Settle();
            expected += piece;
        }
        QByteArray written;
        int blocks = 0;
        held.WriteTo([&](const QByteArray& block) {
            written += block;
            ++blocks;
        });
        EXPECT_EQ(written.size(), expected.size());
        EXPECT_TRUE(written == expected) << "appends: " << sizes.size();
        EXPECT_GE(blocks, 1);
    }
}

}  // namespace
}  // namespace kelvane
