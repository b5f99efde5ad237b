#include "markup/TagScan.h"

#include "markup/MorvaineEntities.h"

#include <algorithm>

namespace kelvane {

namespace {

// A few names asked for at once are all a caller needs; beyond that the oldest memo goes.
constexpr std::size_t kNamesRemembered = 8;
// Forgetting sweeps every memo, so it waits until they have grown well past what the last sweep kept.
constexpr std::size_t kForgetSlack = 1024;

bool IsQuote(QChar c) {
    return c == u'"' || c == u'\'';
}

bool SameLowercasedName(QStringView written, QStringView lowerName) {
    if (written.size() != lowerName.size()) return false;
    for (qsizetype i = 0; i < written.size(); ++i) {
        char16_t c = written[i].unicode();
        if (c >= u'A' && c <= u'Z') c += u'a' - u'A';
        if (c != lowerName[i].unicode()) return false;
    }
    return true;
}

template <typename Map>
void EraseBefore(Map& map, qsizetype from) {
    std::erase_if(map, [from](const auto& entry) { return entry.first < from; });
}

}  // namespace

TTagScan::TTagScan(QStringView text) : text_(text), index_(text) {}

qsizetype TTagScan::FirstOf(std::initializer_list<TCharacterIndex::TKind> kinds, qsizetype from) const {
    qsizetype first = 0;
    for (const auto kind : kinds) {
        const qsizetype found = index_.Next(kind, from);
        if (found != 0 && (first == 0 || found < first)) first = found;
    }
    return first;
}

QStringView TTagScan::ValueAfterEquals(qsizetype equals) const {
    // The text ends in a space, so an "=" is never its last character.
    const QChar quote = text_[equals];
    if (IsQuote(quote)) {
        const qsizetype closing =
            index_.Next(quote == u'"' ? TCharacterIndex::kDoubleQuote : TCharacterIndex::kApostrophe, equals + 2);
        // An unclosed quote runs to the end of the text the reader was given, without the space it added.
        const qsizetype end = closing != 0 ? closing : text_.size();
        return text_.sliced(equals + 1, end - equals - 2);
    }
    const qsizetype end = FirstOf({TCharacterIndex::kSpace, TCharacterIndex::kGreater}, equals + 1);
    return text_.sliced(equals, end - equals - 1);
}

TTagScan::TRest TTagScan::RestAfterEquals(qsizetype equals) {
    // Values in one segment follow each other without a space ("a="1"="2""), each after the last one's closing
    // quote; the chain is walked up to what is already known, then every step on it is remembered.
    restPath_.clear();
    TRest rest;
    for (qsizetype at = equals;;) {
        const QChar quote = text_[at];
        if (!IsQuote(quote)) {
            // An unquoted value ends at a space, which starts the next segment, or at ">", which ends the scan.
            const qsizetype end = FirstOf({TCharacterIndex::kSpace, TCharacterIndex::kGreater}, at + 1);
            rest.next = text_[end - 1] == u' ' ? end : 0;
            break;
        }
        if (const auto known = restAfterQuotedValue_.find(at); known != restAfterQuotedValue_.end()) {
            rest = known->second;
            break;
        }
        const qsizetype closing =
            index_.Next(quote == u'"' ? TCharacterIndex::kDoubleQuote : TCharacterIndex::kApostrophe, at + 2);
        if (closing == 0) {
            restPath_.emplace_back(at, false);
            break;
        }
        // After the closing quote the scan steps over other characters, "/" among them, up to the next space,
        // "=" or ">"; the text ends in a space, so one of them always follows.
        const qsizetype resume = closing + 1;
        const qsizetype stop =
            FirstOf({TCharacterIndex::kSpace, TCharacterIndex::kEquals, TCharacterIndex::kGreater}, resume);
        const qsizetype slash = index_.Next(TCharacterIndex::kSlash, resume);
        restPath_.emplace_back(at, slash != 0 && slash < stop);
        const QChar stopChar = text_[stop - 1];
        if (stopChar == u'=') {
            at = stop;
            continue;
        }
        rest.next = stopChar == u' ' ? stop : 0;
        break;
    }
    for (auto step = restPath_.rbegin(); step != restPath_.rend(); ++step) {
        rest.slash = rest.slash || step->second;
        restAfterQuotedValue_[step->first] = rest;
    }
    return rest;
}

TTagScan::TSegment TTagScan::Segment(qsizetype space) {
    TSegment segment;
    const qsizetype nameEnd = FirstOf({TCharacterIndex::kGreater, TCharacterIndex::kEquals}, space + 1);
    // Nothing can end the name: the tag's ">" lay inside a quoted value, and what follows is no attribute.
    if (nameEnd == 0) return segment;
    segment.name = text_.sliced(space, nameEnd - space - 1);
    if (text_[nameEnd - 1] == u'>') {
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

bool TTagScan::SlashFrom(qsizetype space) {
    chainPath_.clear();
    bool slash = false;
    for (qsizetype at = space; at != 0;) {
        if (const auto known = slashFrom_.find(at); known != slashFrom_.end()) {
            slash = known->second;
            break;
        }
        const TSegment segment = Segment(at);
        chainPath_.emplace_back(at, segment.slash);
        if (segment.slash) break;
        at = segment.next;
    }
    for (auto step = chainPath_.rbegin(); step != chainPath_.rend(); ++step) {
        slash = slash || step->second;
        slashFrom_[step->first] = slash;
    }
    return slash;
}

std::unordered_map<qsizetype, qsizetype>& TTagScan::FirstOfferMemo(QStringView lowerName) {
    for (auto& [name, memo] : firstOffer_) {
        if (name == lowerName) return memo;
    }
    if (firstOffer_.size() == kNamesRemembered) firstOffer_.erase(firstOffer_.begin());
    return firstOffer_.emplace_back(lowerName.toString(), std::unordered_map<qsizetype, qsizetype>{}).second;
}

qsizetype TTagScan::FirstOffer(qsizetype space, QStringView lowerName) {
    // The usual case, a tag that has the name in its first segment, needs no memo.
    const TSegment first = Segment(space);
    if (first.offers && SameLowercasedName(first.name, lowerName)) return space;
    if (first.next == 0) return 0;

    auto& memo = FirstOfferMemo(lowerName);
    chainPath_.clear();
    chainPath_.emplace_back(space, false);
    qsizetype found = 0;
    for (qsizetype at = first.next; at != 0;) {
        if (const auto known = memo.find(at); known != memo.end()) {
            found = known->second;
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
    for (const auto& step : chainPath_) memo[step.first] = found;
    return found;
}

QString TTagScan::Value(qsizetype space) {
    const auto [value, added] = values_.try_emplace(space);
    if (added) value->second = DecodeEntities(Segment(space).rawValue);
    return value->second;
}

std::size_t TTagScan::Remembered() const {
    std::size_t size = restAfterQuotedValue_.size() + slashFrom_.size() + values_.size();
    for (const auto& entry : firstOffer_) size += entry.second.size();
    return size;
}

void TTagScan::ForgetBefore(qsizetype from) {
    if (Remembered() < 2 * rememberedAfterForgetting_ + kForgetSlack) return;
    EraseBefore(restAfterQuotedValue_, from);
    EraseBefore(slashFrom_, from);
    EraseBefore(values_, from);
    for (auto& entry : firstOffer_) EraseBefore(entry.second, from);
    rememberedAfterForgetting_ = Remembered();
}

}  // namespace kelvane
