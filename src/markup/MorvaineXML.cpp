#include "markup/MorvaineXML.h"

#include "markup/MorvaineEntities.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <type_traits>

namespace kelvane {

namespace {

// How far the walk of a document's bytes moves on before it hands the pages behind it back.
constexpr qsizetype kReleaseStep = qsizetype{256} << 10;

bool IsWhitespace(char16_t c) {
    return c == u'\t' || c == u'\n' || c == u'\r' || c == u' ';
}

// Position of the first needle starting at or after from; 0 when there is none or from is below 1 or past
// the last place where the needle could start.
template <typename View>
qsizetype Search(View text, View needle, qsizetype from) {
    if (from < 1 || from > text.size() - needle.size() + 1) return 0;
    const qsizetype found = text.indexOf(needle, from - 1);
    return found < 0 ? 0 : found + 1;
}

// The count characters from position from: a from below 1 counts as 1, and none past the end.
template <typename View>
View Chars(View text, qsizetype from, qsizetype count) {
    from = std::max<qsizetype>(from, 1);
    if (count <= 0 || from > text.size()) return {};
    return text.sliced(from - 1, std::min(count, text.size() - from + 1));
}

QChar LowerAscii(QChar c) {
    return c >= u'A' && c <= u'Z' ? QChar(static_cast<char16_t>(c.unicode() + (u'a' - u'A'))) : c;
}

char LowerAscii(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
}

QString LowerAscii(QStringView text) {
    QString lower = text.toString();
    for (QChar& c : lower) c = LowerAscii(c);
    return lower;
}

// The text with whitespace folded, then one space more when asked; folded in place (the text only ever gets
// shorter), since construction runs on whole listings.
template <typename Content>
Content Normalized(Content text, bool spaceAtEnd) {
    using Unit = typename Content::value_type;
    const qsizetype length = text.size();
    Unit* const begin = text.data();
    Unit* end = begin;
    bool afterOrdinary = false;
    for (qsizetype i = 0; i < length; ++i) {
        const Unit c = begin[i];
        if (!IsWhitespace(TMarkupText<Content>::Unit(c))) {
            *end++ = c;
            afterOrdinary = true;
        } else if (afterOrdinary) {
            *end++ = Unit(u' ');
            afterOrdinary = false;
        }
    }
    text.truncate(end - begin);
    if (spaceAtEnd) text.append(Unit(u' '));
    return text;
}

// The texts the walk searches for, in the form of the text it walks.
template <typename View>
struct TNeedles;

template <>
struct TNeedles<QStringView> {
    static constexpr QStringView kLessThan{u"<"};
    static constexpr QStringView kGreaterThan{u">"};
    static constexpr QStringView kSpace{u" "};
    static constexpr QStringView kCommentStart{u"!--"};
    static constexpr QStringView kCommentEnd{u"-->"};
};

template <>
struct TNeedles<QByteArrayView> {
    static constexpr QByteArrayView kLessThan{"<"};
    static constexpr QByteArrayView kGreaterThan{">"};
    static constexpr QByteArrayView kSpace{" "};
    static constexpr QByteArrayView kCommentStart{"!--"};
    static constexpr QByteArrayView kCommentEnd{"-->"};
};

}  // namespace

template <typename Content>
qsizetype TBasicMorvaineXML<Content>::TForwardSearch::From(View text, qsizetype from) {
    if (from < 1 || from > text.size() - needle_.size() + 1) return 0;
    const bool remembered = askedFrom_ >= 1 && from >= askedFrom_ && (found_ == 0 || from <= found_);
    if (!remembered) {
        askedFrom_ = from;
        found_ = Search<View>(text, needle_, from);
    }
    return found_;
}

template <typename Content>
TBasicMorvaineXML<Content>::TBasicMorvaineXML(Content text, TextEncoding encoding)
    : text_(Normalized(std::move(text), true)),
      encoding_(encoding),
      textLength_(text_.size()),
      greaterThan_(TNeedles<View>::kGreaterThan),
      space_(TNeedles<View>::kSpace),
      commentEnd_(TNeedles<View>::kCommentEnd) {}

template <typename Content>
TBasicMorvaineXML<Content>::~TBasicMorvaineXML() = default;

template <typename Content>
Content TBasicMorvaineXML<Content>::NormalizeWhitespace(Content text) {
    return Normalized(std::move(text), false);
}

template <typename Content>
bool TBasicMorvaineXML<Content>::NextTag() {
    for (;;) {
        position_ = Search<View>(text_, TNeedles<View>::kLessThan, position_ + 1);
        if (position_ == 0 || finished_) {
            finished_ = true;
            return false;
        }
        if (Chars<View>(text_, position_ + 1, 3) != TNeedles<View>::kCommentStart) break;
        // "-->" may share the comment's own dashes, so "<!-->" is a whole comment.
        const qsizetype commentEnd = commentEnd_.From(text_, position_);
        if (commentEnd == 0) return false;
        position_ = commentEnd;
    }
    ReadTag();
    return true;
}

template <typename Content>
void TBasicMorvaineXML<Content>::ReadTag() {
    const qsizetype nameFrom = position_ + 1;
    tagEnd_ = greaterThan_.From(text_, nameFrom);
    // A "<" that no ">" follows gets an empty name and never ends, so it has neither attributes nor a closing
    // "/". Otherwise the name ends at the first ">" or space, and the text ends in a space, so one follows.
    qsizetype nameEnd = 0;
    if (tagEnd_ != 0) nameEnd = std::min(tagEnd_, space_.From(text_, nameFrom));
    LowercaseName(nameFrom, nameEnd == 0 ? 0 : nameEnd - nameFrom);
    scanStart_ = nameEnd != 0 && At(nameEnd) == u' ' ? nameEnd : 0;

    selfClosing_.reset();
    attributes_.clear();
    attributesRead_ = false;
    // Later tags start their scans at this one's or further on.
    if (scan_ && nameEnd != 0) scan_->ForgetBefore(nameEnd);
    ReleaseBehind(position_);
}

template <typename Content>
void TBasicMorvaineXML<Content>::ReleaseBehind(qsizetype position) {
    // A document's bytes are walked once, front to back, and nothing reads behind the current tag again: searches,
    // scans and names all start at its "<" or later, and what is kept of earlier tags is decoded copies. So whole
    // pages behind it go back to the system every few hundred KiB, and a listing's bytes are not all held while its
    // catalogue grows. Never while another array shares the text, which would see them turn to zeros.
    if constexpr (std::is_same_v<Content, QByteArray>) {
        if (position - 1 - releasedTo_ < kReleaseStep || !text_.isDetached()) return;
        const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
        const auto start = reinterpret_cast<std::uintptr_t>(text_.constData());
        // Only pages wholly inside the text: the array's header and the allocator's bookkeeping lie before it.
        const std::uintptr_t from = (start + static_cast<std::uintptr_t>(releasedTo_) + page - 1) / page * page;
        const std::uintptr_t to = (start + static_cast<std::uintptr_t>(position - 1)) / page * page;
        if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
        releasedTo_ = position - 1;
    }
}

template <typename Content>
void TBasicMorvaineXML<Content>::LowercaseName(qsizetype from, qsizetype length) {
    const qsizetype to = from + length;
    // Most names hold no capital letter at all and are read straight from the text. Only the names themselves are
    // looked at, each character once, so the walk never runs ahead through the rest of the text.
    if (nextCapital_ != 0 && nextCapital_ < from) nextCapital_ = 0;
    if (nextCapital_ == 0) {
        for (qsizetype at = std::max(from, capitalsLookedAt_); at < to; ++at) {
            if (At(at) >= u'A' && At(at) <= u'Z') {
                nextCapital_ = at;
                break;
            }
        }
        capitalsLookedAt_ = nextCapital_ != 0 ? nextCapital_ + 1 : std::max(capitalsLookedAt_, to);
    }
    if (nextCapital_ == 0 || nextCapital_ >= to) {
        tagName_ = View(text_).sliced(from - 1, length);
        return;
    }
    if (from >= lowercasedTo_) {
        lowercased_.resize(0);
        lowercasedFrom_ = lowercasedTo_ = from;
    }
    if (to > lowercasedTo_) {
        for (qsizetype at = lowercasedTo_; at < to; ++at) lowercased_.append(LowerAscii(text_[at - 1]));
        lowercasedTo_ = to;
    }
    tagName_ = View(lowercased_).sliced(from - lowercasedFrom_, length);
}

template <typename Content>
TTagScan<Content>& TBasicMorvaineXML<Content>::Scan() const {
    if (!scan_) scan_ = std::make_unique<TTagScan<Content>>(text_, encoding_);
    return *scan_;
}

template <typename Content>
bool TBasicMorvaineXML<Content>::SelfClosing() const {
    if (tagEnd_ == 0) return false;
    if (!selfClosing_) {
        // The "/" right before the first ">", or one that the attribute scan steps over.
        selfClosing_ = At(tagEnd_ - 1) == u'/' || (scanStart_ != 0 && Scan().SlashFrom(scanStart_));
    }
    return *selfClosing_;
}

template <typename Content>
const typename TBasicMorvaineXML<Content>::TAttributeMap& TBasicMorvaineXML<Content>::Attributes() const {
    if (attributesRead_) return attributes_;
    attributesRead_ = true;
    for (qsizetype space = scanStart_; space != 0;) {
        const typename TTagScan<Content>::TSegment segment = Scan().Segment(space);
        if (segment.offers) {
            // Only the first value of a repeated name counts, so a later one is not even decoded.
            QString name = LowerAscii(TMarkupText<Content>::ToString(segment.name, encoding_));
            if (!attributes_.contains(name))
                attributes_.emplace(std::move(name),
                                    DecodeEntities(TMarkupText<Content>::ToString(segment.rawValue, encoding_)));
        }
        space = segment.next;
    }
    return attributes_;
}

template <typename Content>
bool TBasicMorvaineXML<Content>::TryGetAttribute(const QString& name, QString& value) const {
    if (scanStart_ == 0) return false;
    const qsizetype segment = Scan().FirstOffer(scanStart_, LowerAscii(name));
    if (segment == 0) return false;
    value = Scan().Value(segment);
    return true;
}

template <typename Content>
QString TBasicMorvaineXML<Content>::GetAttribute(const QString& name) const {
    QString value;
    TryGetAttribute(name, value);
    return value;
}

template class TBasicMorvaineXML<QString>;
template class TBasicMorvaineXML<QByteArray>;

}  // namespace kelvane
