#include "markup/TagScan.h"

#include "markup/MorvaineEntities.h"

#include <algorithm>
#include <type_traits>

namespace kelvane {

namespace {

// A search reads this many characters itself before it asks the index: names and values of real markup are
// shorter, and the index costs a pass over the whole text.
constexpr qsizetype kDirectReach = 64;
// Values up to this long are decoded whenever asked for, so remembering them would cost more than it saves.
constexpr qsizetype kDecodedEveryTime = 256;
// A few names asked for at once are all a caller needs; beyond that the oldest memo goes.
constexpr std::size_t kNamesRemembered = 8;
// Forgetting sweeps all decoded values, so it waits until they have grown well past what the last sweep kept.
constexpr std::size_t kForgetSlack = 1024;

bool IsQuote(char16_t c) {
    return c == u'"' || c == u'\'';
}

TCharacterIndex::TKind QuoteKind(char16_t quote) {
    return quote == u'"' ? TCharacterIndex::kDoubleQuote : TCharacterIndex::kApostrophe;
}

char16_t LowerAscii(char16_t c) {
    return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + (u'a' - u'A')) : c;
}

bool IsAscii(QStringView text) {
    return std::all_of(text.begin(), text.end(), [](QChar c) { return c.unicode() < 0x80; });
}

template <typename Text>
bool SameLowercased(typename TMarkupText<Text>::View written, QStringView lowerName) {
    if (written.size() != lowerName.size()) return false;
    for (qsizetype i = 0; i < written.size(); ++i) {
        if (LowerAscii(TMarkupText<Text>::Unit(written[i])) != lowerName[i].unicode()) return false;
    }
    return true;
}

}  // namespace

template <typename Text>
TTagScan<Text>::TTagScan(View text, TextEncoding encoding) : text_(text), encoding_(encoding) {}

template <typename Text>
bool TTagScan<Text>::SameLowercasedName(View written, QStringView lowerName) const {
    // An ASCII name matches ASCII characters only, which are single units in every text the scan reads; any other
    // name is compared with the written one read as characters.
    if constexpr (std::is_same_v<Text, QByteArray>) {
        if (!IsAscii(lowerName)) return SameLowercased<QString>(DecodeText(written, encoding_), lowerName);
    }
    return SameLowercased<Text>(written, lowerName);
}

template <typename Text>
const TCharacterIndex& TTagScan<Text>::Index() {
    if (!index_) index_.emplace(text_);
    return *index_;
}

template <typename Text>
template <typename T>
T& TTagScan<Text>::Memo(std::vector<T>& memo, TKind kind, qsizetype position) {
    // Only called for positions that hold kind, so there is at least one.
    if (memo.empty()) memo.assign(Index().Count(kind), T(-1));
    return memo[Index().Before(kind, position)];
}

template <typename Text>
qsizetype TTagScan<Text>::FirstOf(std::initializer_list<TKind> kinds, qsizetype from) {
    const qsizetype directEnd = std::min(from + kDirectReach, text_.size() + 1);
    for (qsizetype at = std::max<qsizetype>(from, 1); at < directEnd; ++at) {
        const char16_t c = At(at - 1);
        for (const TKind kind : kinds) {
            if (c == TCharacterIndex::kCharacters[kind]) return at;
        }
    }
    if (directEnd > text_.size()) return 0;
    qsizetype first = 0;
    for (const TKind kind : kinds) {
        const qsizetype found = Index().Next(kind, directEnd);
        if (found != 0 && (first == 0 || found < first)) first = found;
    }
    return first;
}

template <typename Text>
bool TTagScan<Text>::SlashBetween(qsizetype from, qsizetype to) {
    if (to - from <= kDirectReach) {
        for (qsizetype at = from; at < to; ++at) {
            if (At(at - 1) == u'/') return true;
        }
        return false;
    }
    const qsizetype slash = Index().Next(TCharacterIndex::kSlash, from);
    return slash != 0 && slash < to;
}

template <typename Text>
typename TTagScan<Text>::View TTagScan<Text>::ValueAfterEquals(qsizetype equals) {
    // The text ends in a space, so an "=" is never its last character.
    const char16_t quote = At(equals);
    if (IsQuote(quote)) {
        const qsizetype closing = FirstOf({QuoteKind(quote)}, equals + 2);
        // An unclosed quote runs to the end of the text the reader was given, without the space it added.
        const qsizetype end = closing != 0 ? closing : text_.size();
        return text_.sliced(equals + 1, end - equals - 2);
    }
    const qsizetype end = FirstOf({TCharacterIndex::kSpace, TCharacterIndex::kGreater}, equals + 1);
    return text_.sliced(equals, end - equals - 1);
}

template <typename Text>
typename TTagScan<Text>::TStep TTagScan<Text>::StepAfterEquals(qsizetype equals) {
    const char16_t quote = At(equals);
    // An unquoted value ends at a space or ">"; the text ends in a space, so one always follows.
    if (!IsQuote(quote)) return {FirstOf({TCharacterIndex::kSpace, TCharacterIndex::kGreater}, equals + 1), false};
    const qsizetype closing = FirstOf({QuoteKind(quote)}, equals + 2);
    if (closing == 0) return {};
    // After the closing quote the scan steps over other characters, "/" among them, up to the next space, "="
    // or ">".
    const qsizetype resume = closing + 1;
    const qsizetype stop =
        FirstOf({TCharacterIndex::kSpace, TCharacterIndex::kEquals, TCharacterIndex::kGreater}, resume);
    return {stop, SlashBetween(resume, stop)};
}

template <typename Text>
typename TTagScan<Text>::TRest TTagScan<Text>::RestAfterEquals(qsizetype equals) {
    // A step that stops at a space leads to the next segment; one that stops at ">" or nowhere ends the scan.
    const auto nextSegment = [this](const TStep& step) {
        return step.stop != 0 && At(step.stop - 1) == u' ' ? step.stop : 0;
    };
    const auto stopsAtEquals = [this](const TStep& step) { return step.stop != 0 && At(step.stop - 1) == u'='; };

    const TStep first = StepAfterEquals(equals);
    if (!stopsAtEquals(first)) return {nextSegment(first), first.slash};

    // Values that follow each other without a space ("a="1"="2"") form a chain that other scans may join
    // halfway: walk it up to what is already known, then remember every step on it.
    restPath_.clear();
    TRest rest;
    for (qsizetype at = first.stop;;) {
        if (const qsizetype known = Memo(restAfterEquals_, TCharacterIndex::kEquals, at); known >= 0) {
            rest = {known / 2, known % 2 != 0};
            break;
        }
        const TStep step = StepAfterEquals(at);
        restPath_.emplace_back(at, step.slash);
        if (!stopsAtEquals(step)) {
            rest.next = nextSegment(step);
            break;
        }
        at = step.stop;
    }
    for (auto step = restPath_.rbegin(); step != restPath_.rend(); ++step) {
        rest.slash = rest.slash || step->second;
        Memo(restAfterEquals_, TCharacterIndex::kEquals, step->first) = rest.next * 2 + (rest.slash ? 1 : 0);
    }
    rest.slash = rest.slash || first.slash;
    return rest;
}

template <typename Text>
typename TTagScan<Text>::TSegment TTagScan<Text>::Segment(qsizetype space) {
    // Tags that start at the same space ask for its segment again and again: for its name, its value, whether
    // it closes the tag. Only the segment asked for last is kept, as that is where they ask.
    if (space == lastSegmentSpace_) return lastSegment_;
    lastSegmentSpace_ = space;
    lastSegment_ = ComputeSegment(space);
    return lastSegment_;
}

template <typename Text>
typename TTagScan<Text>::TSegment TTagScan<Text>::ComputeSegment(qsizetype space) {
    TSegment segment;
    const qsizetype nameEnd = FirstOf({TCharacterIndex::kGreater, TCharacterIndex::kEquals}, space + 1);
    // Nothing can end the name: the tag's ">" lay inside a quoted value, and what follows is no attribute.
    if (nameEnd == 0) return segment;
    segment.name = text_.sliced(space, nameEnd - space - 1);
    if (At(nameEnd - 1) == u'>') {
        segment.offers = !segment.name.isEmpty();
        return segment;
    }
    segment.offers = true;
    segment.rawValue = ValueAfterEquals(nameEnd);
    const TRest rest = RestAfterEquals(nameEnd);
    segment.next = rest.next;
    segment.slash = rest.slash;
    return segment;
}

template <typename Text>
bool TTagScan<Text>::SlashFrom(qsizetype space) {
    chainPath_.clear();
    bool slash = false;
    for (qsizetype at = space; at != 0;) {
        if (const signed char known = Memo(slashFrom_, TCharacterIndex::kSpace, at); known >= 0) {
            slash = known != 0;
            break;
        }
        const TSegment segment = Segment(at);
        chainPath_.emplace_back(at, segment.slash);
        if (segment.slash) break;
        at = segment.next;
    }
    for (auto step = chainPath_.rbegin(); step != chainPath_.rend(); ++step) {
        slash = slash || step->second;
        Memo(slashFrom_, TCharacterIndex::kSpace, step->first) = slash ? 1 : 0;
    }
    return slash;
}

template <typename Text>
std::vector<qsizetype>& TTagScan<Text>::FirstOfferMemo(QStringView lowerName) {
    for (auto& [name, memo] : firstOffer_) {
        if (name == lowerName) return memo;
    }
    if (firstOffer_.size() == kNamesRemembered) firstOffer_.erase(firstOffer_.begin());
    return firstOffer_.emplace_back(lowerName.toString(), std::vector<qsizetype>{}).second;
}

template <typename Text>
qsizetype TTagScan<Text>::FirstOffer(qsizetype space, QStringView lowerName) {
    // The usual case, a tag that has the name in its first segment, needs no memo.
    const TSegment first = Segment(space);
    if (first.offers && SameLowercasedName(first.name, lowerName)) return space;
    if (first.next == 0) return 0;

    auto& memo = FirstOfferMemo(lowerName);
    chainPath_.clear();
    chainPath_.emplace_back(space, false);
    qsizetype found = 0;
    for (qsizetype at = first.next; at != 0;) {
        if (const qsizetype known = Memo(memo, TCharacterIndex::kSpace, at); known >= 0) {
            found = known;
            break;
        }
        const TSegment segment = Segment(at);
        if (segment.offers && SameLowercasedName(segment.name, lowerName)) {
            found = at;
            break;
        }
        chainPath_.emplace_back(at, false);
        at = segment.next;
    }
    for (const auto& step : chainPath_) Memo(memo, TCharacterIndex::kSpace, step.first) = found;
    return found;
}

template <typename Text>
QString TTagScan<Text>::Value(qsizetype space) {
    // Tags that start at the same space ask for the same value one after the other, so the last one is kept. A
    // long value, which tags further apart may reach too, is decoded once and handed out shared; a short one
    // costs little to decode again.
    if (space == lastValueSpace_) return lastValue_;
    if (const auto known = values_.find(space); known != values_.end()) return known->second;
    const View raw = Segment(space).rawValue;
    lastValueSpace_ = space;
    if constexpr (std::is_same_v<Text, QString>) {
        lastValue_ = DecodeEntities(raw);
    } else {
        lastValue_ = DecodeEntities(DecodeText(raw, encoding_));
    }
    if (raw.size() > kDecodedEveryTime) values_.emplace(space, lastValue_);
    return lastValue_;
}

template <typename Text>
void TTagScan<Text>::ForgetBefore(qsizetype from) {
    if (values_.size() < 2 * valuesAfterForgetting_ + kForgetSlack) return;
    std::erase_if(values_, [from](const auto& entry) { return entry.first < from; });
    valuesAfterForgetting_ = values_.size();
}

template class TTagScan<QString>;
template class TTagScan<QByteArray>;

}  // namespace kelvane
