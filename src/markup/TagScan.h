#pragma once

#include "base/EncodedText.h"
#include "markup/CharacterIndex.h"
#include "markup/MarkupText.h"

#include <QString>
#include <QStringView>

#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kelvane {

// The attribute scans of the tags of one text, worked out only when asked for. A tag's scan runs from the space
// after its name as a chain of segments: each starts at a space, takes the name up to the next "=" or ">",
// offers at most one value under that name (later values in the same segment go under the same name and are
// refused as repeats) and ends at the space that starts the next segment, or where the scan ends. Scans of
// different tags that reach the same space go on identically from there, so what follows a space is worked out
// once and remembered. A search reads a few dozen characters of the text at most and then asks a character
// index, made the first time one is needed. Together this keeps a whole walk linear in the text however its
// tags overlap, while ordinary markup never needs the index. Positions count from 1; 0 means none.
// Text is QString or QByteArray (see TMarkupText).
template <typename Text>
class TTagScan {
public:
    using View = typename TMarkupText<Text>::View;

    // text is the reader's normalised text with its final space; it must outlive the scan. encoding tells how
    // bytes read as characters (UTF-16 text ignores it).
    explicit TTagScan(View text, TextEncoding encoding = TextEncoding::Latin1);

    struct TSegment {
        View name;             // as written, not yet lowercased
        bool offers = false;   // the segment offers a value under its name
        View rawValue;         // that value before references are decoded (empty for a name before ">")
        qsizetype next = 0;    // the space that starts the next segment, 0 when the scan ends in this one
        bool slash = false;    // a "/" was stepped over on the way to the next segment
    };
    TSegment Segment(qsizetype space);

    // Whether the scan steps over a "/" anywhere from this space on.
    bool SlashFrom(qsizetype space);
    // The space of the first segment from this one on that offers a value under lowerName; 0 when none does.
    qsizetype FirstOffer(qsizetype space, QStringView lowerName);
    // The decoded value the segment at this space offers; a long one is decoded once however many tags reach it.
    QString Value(qsizetype space);
    // Drops what is remembered for positions before from: no later scan starts before it.
    void ForgetBefore(qsizetype from);

private:
    using TKind = TCharacterIndex::TKind;

    // Where the scan goes after one value: the space, "=" or ">" it stops at (0: the value's quote never
    // closes, which ends the scan), and whether it stepped over a "/" on the way there.
    struct TStep {
        qsizetype stop = 0;
        bool slash = false;
    };
    TStep StepAfterEquals(qsizetype equals);
    // After the "=" of a segment: the space of the next segment (0: the scan ends) and whether a "/" was
    // stepped over on the way.
    struct TRest {
        qsizetype next = 0;
        bool slash = false;
    };
    TRest RestAfterEquals(qsizetype equals);
    TSegment ComputeSegment(qsizetype space);
    View ValueAfterEquals(qsizetype equals);
    char16_t At(qsizetype index) const { return TMarkupText<Text>::Unit(text_[index]); }
    bool SameLowercasedName(View written, QStringView lowerName) const;

    qsizetype FirstOf(std::initializer_list<TKind> kinds, qsizetype from);
    bool SlashBetween(qsizetype from, qsizetype to);
    const TCharacterIndex& Index();
    template <typename T>
    T& Memo(std::vector<T>& memo, TKind kind, qsizetype position);
    std::vector<qsizetype>& FirstOfferMemo(QStringView lowerName);

    View text_;
    TextEncoding encoding_;
    std::optional<TCharacterIndex> index_;
    // What is remembered per "=" or per space, by its number among them (see TCharacterIndex::Before), so
    // each is one array entry; -1 means not known yet. The arrays are made when first needed.
    std::vector<qsizetype> restAfterEquals_;                              // per "=": next * 2 + slash
    std::vector<signed char> slashFrom_;                                  // per space: 0 or 1
    std::vector<std::pair<QString, std::vector<qsizetype>>> firstOffer_;  // per asked name, per space
    qsizetype lastSegmentSpace_ = 0;
    TSegment lastSegment_;
    qsizetype lastValueSpace_ = 0;
    QString lastValue_;
    // Long decoded values, by the space of their segment; few, as only answers are decoded.
    std::unordered_map<qsizetype, QString> values_;
    std::size_t valuesAfterForgetting_ = 0;
    // The walk so far of the call in progress, kept to reuse its memory.
    std::vector<std::pair<qsizetype, bool>> restPath_;
    std::vector<std::pair<qsizetype, bool>> chainPath_;
};

}  // namespace kelvane
