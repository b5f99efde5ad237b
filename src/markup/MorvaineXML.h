#pragma once

#include "base/EncodedText.h"
#include "markup/MarkupText.h"
#include "markup/TagScan.h"

#include <QByteArray>
#include <QString>
#include <QStringView>

#include <map>
#include <memory>
#include <optional>
#include <utility>

namespace kelvane {

// A forgiving reader of HTML or XML text: it walks the tags one after the other and gives the current tag's
// lowercased name, whether it closes itself, and its attributes with character references decoded. It builds
// no tree and never rejects its input. Positions count characters (UTF-16 units; bytes for a reader of bytes,
// see TMarkupText) from 1; 0 means none.
// A walk costs time linear in the text whatever it holds: a tag's attributes are scanned only when asked for,
// and only as far as the answer needs.
template <typename Content>
class TBasicMorvaineXML {
public:
    using View = typename TMarkupText<Content>::View;
    // Lowercased attribute name -> decoded value; keys compare unit by unit, the empty key included.
    using TAttributeMap = std::map<QString, QString>;

    // encoding tells how the bytes of a document read as characters wherever a name or value is handed out (text
    // that is UTF-16 already ignores it). The reader folds the text's whitespace in place, so a text handed over by
    // moving is never copied.
    explicit TBasicMorvaineXML(Content text, TextEncoding encoding = TextEncoding::Latin1);
    // The scan looks into the reader's own text, so a reader stays where it was made.
    TBasicMorvaineXML(const TBasicMorvaineXML&) = delete;
    TBasicMorvaineXML& operator=(const TBasicMorvaineXML&) = delete;
    ~TBasicMorvaineXML();

    // Moves to the next tag after the current "<", skipping comments; false once no tag is left.
    bool NextTag();

    // The current tag's name, lowercased; valid until the next call of NextTag. Tag names may overlap (in
    // "<<<a>" each runs to the ">"), so each is a view and costs nothing however long it is.
    View TagName() const { return tagName_; }
    bool SelfClosing() const;

    // The value of the current tag's attribute (name compared without regard to the case of A-Z), or empty text.
    QString GetAttribute(const QString& name) const;
    // True and the value when the current tag has the attribute; otherwise false and value untouched.
    bool TryGetAttribute(const QString& name, QString& value) const;

    // Drops leading whitespace (tab, line feed, carriage return, space) and folds every later run into one space.
    static Content NormalizeWhitespace(Content text);

    // The walk's inner state, read-only: the normalised text with its trailing space, the position of the "<"
    // found last, whether a search for "<" has failed, and the current tag's attributes. A reader of bytes hands
    // the pages of a long text behind the current tag back to the system as it walks on (the walk never reads
    // there again), so that part of its Text() reads as zeros.
    const Content& Text() const { return text_; }
    qsizetype TextLength() const { return textLength_; }
    qsizetype Position() const { return position_; }
    bool Finished() const { return finished_; }
    // Every attribute of the current tag at once; this follows the tag's whole scan, which only a caller that
    // wants to see everything needs.
    const TAttributeMap& Attributes() const;

private:
    // Searching forward for one piece of text, remembering the last answer: the reader asks again from
    // positions that only grow, so every character is read at most once however many tags share an answer.
    class TForwardSearch {
    public:
        explicit TForwardSearch(View needle) : needle_(needle) {}
        qsizetype From(View text, qsizetype from);

    private:
        View needle_;
        qsizetype askedFrom_ = 0;  // 0: nothing remembered yet
        qsizetype found_ = 0;      // first occurrence at or after askedFrom_, 0 when there is none
    };

    void ReadTag();
    void ReleaseBehind(qsizetype position);
    char16_t At(qsizetype position) const { return TMarkupText<Content>::Unit(text_[position - 1]); }
    void LowercaseName(qsizetype from, qsizetype length);
    TTagScan<Content>& Scan() const;

    Content text_;
    TextEncoding encoding_;
    qsizetype textLength_ = 0;
    qsizetype position_ = 0;
    bool finished_ = false;

    // The tag read last: its first ">" (0 when none follows), and the space where its attribute scan starts (0
    // when the name runs up to ">" or no ">" follows, so it has no attributes).
    qsizetype releasedTo_ = 0;  // the text's pages before this offset went back to the system

    qsizetype tagEnd_ = 0;
    qsizetype scanStart_ = 0;
    View tagName_;
    // A name without capital letters is a view into the text itself. Names run from their "<" up to a ">" or a
    // space, and both ends only move forward from tag to tag, so the other names, lowercased, are views into one
    // growing stretch; each character is looked at for capitals once and lowercased at most once.
    qsizetype capitalsLookedAt_ = 1;  // every character before this one has been looked at for capitals
    qsizetype nextCapital_ = 0;       // the first capital at or after the current name's start, 0: none seen yet
    Content lowercased_;
    qsizetype lowercasedFrom_ = 1;
    qsizetype lowercasedTo_ = 1;

    // Worked out when first asked for.
    mutable std::unique_ptr<TTagScan<Content>> scan_;
    mutable std::optional<bool> selfClosing_;
    mutable TAttributeMap attributes_;
    mutable bool attributesRead_ = false;

    TForwardSearch greaterThan_;
    TForwardSearch space_;
    TForwardSearch commentEnd_;
};

// The reader of UTF-16 text.
using TMorvaineXML = TBasicMorvaineXML<QString>;
// The reader of a document's bytes as they arrived, which never holds the document decoded.
using TMorvaineBytesXML = TBasicMorvaineXML<QByteArray>;

}  // namespace kelvane
