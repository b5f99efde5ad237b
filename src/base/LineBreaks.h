#pragma once

#include <QByteArrayView>
#include <QStringView>
#include <algorithm>
#include <cstring>
#include <type_traits>

namespace kelvane {

// Finds the line breaks (CR or LF) of a text of bytes or of UTF-16 units from left to right. Each kind of break is
// searched for again only once the search has passed it, so a whole text costs one pass whatever its lines end in
// (CR LF, LF, CR alone), and the searches are the library's vectorised ones.
template <typename View>
class LineBreakFinder {
public:
    explicit LineBreakFinder(View text) : text_(text) {}

    // The position of the first CR or LF at or after from, or the text's size when there is none.
    qsizetype Next(qsizetype from) {
        if (nextCr_ < from) nextCr_ = Find('\r', from);
        if (nextLf_ < from) nextLf_ = Find('\n', from);
        return std::min(nextCr_, nextLf_);
    }

private:
    qsizetype Find(char c, qsizetype from) const {
        qsizetype at = -1;
        if constexpr (std::is_same_v<View, QByteArrayView>) {
            const void* found = std::memchr(text_.data() + from, c, static_cast<std::size_t>(text_.size() - from));
            if (found) at = static_cast<const char*>(found) - text_.data();
        } else {
            at = text_.indexOf(QLatin1Char(c), from);
        }
        return at < 0 ? text_.size() : at;
    }

    View text_;
    qsizetype nextCr_ = -1;
    qsizetype nextLf_ = -1;
};

}  // namespace kelvane
