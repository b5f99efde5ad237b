#include "markup/MorvaineXML.h"

#include "markup/MorvaineEntities.h"

#include <algorithm>

namespace kelvane {

namespace {

bool IsWhitespace(QChar c) {
    return c == u'\t' || c == u'\n' || c == u'\r' || c == u' ';
}

QChar At(QStringView text, qsizetype position) {
    return text[position - 1];
}

// Position of the first needle starting at or after from; 0 when there is none or from is below 1 or past
// the last place where the needle could start.
qsizetype Search(QStringView text, QStringView needle, qsizetype from) {
    if (from < 1 || from > text.size() - needle.size() + 1) return 0;
    const qsizetype found = text.indexOf(needle, from - 1);
    return found < 0 ? 0 : found + 1;
}

// The count characters from position from: a from below 1 counts as 1, and none past the end.
QStringView Chars(QStringView text, qsizetype from, qsizetype count) {
    from = std::max<qsizetype>(from, 1);
    if (count <= 0 || from > text.size()) return {};
    return text.sliced(from - 1, std::min(count, text.size() - from + 1));
}

QChar LowerAscii(QChar c) {
    return c >= u'A' && c <= u'Z' ? QChar(static_cast<char16_t>(c.unicode() + (u'a' - u'A'))) : c;
}

QString LowerAscii(QStringView text) {
    QString lower = text.toString();
    for (QChar& c : lower) c = LowerAscii(c);
    return lower;
}

// The text with whitespace folded, then suffix; written in one pass into one buffer, since construction
// runs on whole listings.
QString Normalized(const QString& text, QStringView suffix) {
    QString out(text.size() + suffix.size(), Qt::Uninitialized);
    QChar* const begin = out.data();
    QChar* end = begin;
    bool afterOrdinary = false;
    for (const QChar c : text) {
        if (!IsWhitespace(c)) {
            *end++ = c;
            afterOrdinary = true;
        } else if (afterOrdinary) {
            *end++ = QChar(u' ');
            afterOrdinary = false;
        }
    }
    for (const QChar c : suffix) *end++ = c;
    out.truncate(end - begin);
    return out;
}

}  // namespace

qsizetype TMorvaineXML::TForwardSearch::From(QStringView text, qsizetype from) {
    if (from < 1 || from > text.size() - needle_.size() + 1) return 0;
    const bool remembered = askedFrom_ >= 1 && from >= askedFrom_ && (found_ == 0 || from <= found_);
    if (!remembered) {
        askedFrom_ = from;
        found_ = Search(text, needle_, from);
    }
    return found_;
}

TMorvaineXML::TMorvaineXML(const QString& text) : text_(Normalized(text, u" ")), textLength_(text_.size()) {}

TMorvaineXML::~TMorvaineXML() = default;

QString TMorvaineXML::NormalizeWhitespace(const QString& text) {
    return Normalized(text, {});
}

bool TMorvaineXML::NextTag() {
    for (;;) {
        position_ = Search(text_, u"<", position_ + 1);
        if (position_ == 0 || finished_) {
            finished_ = true;
            return false;
        }
        if (Chars(text_, position_ + 1, 3) != u"!--") break;
        // "-->" may share the comment's own dashes, so "<!-->" is a whole comment.
        const qsizetype commentEnd = commentEnd_.From(text_, position_);
        if (commentEnd == 0) return false;
        position_ = commentEnd;
    }
    ReadTag();
    return true;
}

void TMorvaineXML::ReadTag() {
    const qsizetype nameFrom = position_ + 1;
    tagEnd_ = greaterThan_.From(text_, nameFrom);
    // A "<" that no ">" follows gets an empty name and never ends, so it has neither attributes nor a closing
    // "/". Otherwise the name ends at the first ">" or space, and the text ends in a space, so one follows.
    qsizetype nameEnd = 0;
    if (tagEnd_ != 0) nameEnd = std::min(tagEnd_, space_.From(text_, nameFrom));
    LowercaseName(nameFrom, nameEnd == 0 ? 0 : nameEnd - nameFrom);
    scanStart_ = nameEnd != 0 && At(text_, nameEnd) == u' ' ? nameEnd : 0;

    selfClosing_.reset();
    attributes_.clear();
    attributesRead_ = false;
    // Later tags start their scans at this one's or further on.
    if (scan_ && nameEnd != 0) scan_->ForgetBefore(nameEnd);
}

void TMorvaineXML::LowercaseName(qsizetype from, qsizetype length) {
    const qsizetype to = from + length;
    // Most names hold no capital letter at all and are read straight from the text. Only the names themselves are
    // looked at, each character once, so the walk never runs ahead through the rest of the text.
    if (nextCapital_ != 0 && nextCapital_ < from) nextCapital_ = 0;
    if (nextCapital_ == 0) {
        for (qsizetype at = std::max(from, capitalsLookedAt_); at < to; ++at) {
            if (At(text_, at) != LowerAscii(At(text_, at))) {
                nextCapital_ = at;
                break;
            }
        }
        capitalsLookedAt_ = nextCapital_ != 0 ? nextCapital_ + 1 : std::max(capitalsLookedAt_, to);
    }
    if (nextCapital_ == 0 || nextCapital_ >= to) {
        tagName_ = QStringView(text_).sliced(from - 1, length);
        return;
    }
    if (from >= lowercasedTo_) {
        lowercased_.resize(0);
        lowercasedFrom_ = lowercasedTo_ = from;
    }
    if (to > lowercasedTo_) {
        for (qsizetype at = lowercasedTo_; at < to; ++at) lowercased_.append(LowerAscii(At(text_, at)));
        lowercasedTo_ = to;
    }
    tagName_ = QStringView(lowercased_).sliced(from - lowercasedFrom_, length);
}

TTagScan& TMorvaineXML::Scan() const {
    if (!scan_) scan_ = std::make_unique<TTagScan>(text_);
    return *scan_;
}

bool TMorvaineXML::SelfClosing() const {
    if (tagEnd_ == 0) return false;
    if (!selfClosing_) {
        // The "/" right before the first ">", or one that the attribute scan steps over.
        selfClosing_ = At(text_, tagEnd_ - 1) == u'/' || (scanStart_ != 0 && Scan().SlashFrom(scanStart_));
    }
    return *selfClosing_;
}

const TMorvaineXML::TAttributeMap& TMorvaineXML::Attributes() const {
    if (attributesRead_) return attributes_;
    attributesRead_ = true;
    for (qsizetype space = scanStart_; space != 0;) {
        const TTagScan::TSegment segment = Scan().Segment(space);
        if (segment.offers) {
            // Only the first value of a repeated name counts, so a later one is not even decoded.
            QString name = LowerAscii(segment.name);
            if (!attributes_.contains(name)) attributes_.emplace(std::move(name), DecodeEntities(segment.rawValue));
        }
        space = segment.next;
    }
    return attributes_;
}

bool TMorvaineXML::TryGetAttribute(const QString& name, QString& value) const {
    if (scanStart_ == 0) return false;
    const qsizetype segment = Scan().FirstOffer(scanStart_, LowerAscii(name));
    if (segment == 0) return false;
    value = Scan().Value(segment);
    return true;
}

QString TMorvaineXML::GetAttribute(const QString& name) const {
    QString value;
    TryGetAttribute(name, value);
    return value;
}

}  // namespace kelvane
