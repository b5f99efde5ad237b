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

// The earlier of the searches for two characters from the same place, where a failed one loses; reads only
// up to the answer, which is where the caller's scan goes next.
qsizetype SearchFirstOf(QStringView text, char16_t a, char16_t b, qsizetype from) {
    if (from < 1) return 0;
    for (qsizetype i = from; i <= text.size(); ++i) {
        const QChar c = At(text, i);
        if (c == a || c == b) return i;
    }
    return 0;
}

// The count characters from position from: a from below 1 counts as 1, and none past the end.
QStringView Chars(QStringView text, qsizetype from, qsizetype count) {
    from = std::max<qsizetype>(from, 1);
    if (count <= 0 || from > text.size()) return {};
    return text.sliced(from - 1, std::min(count, text.size() - from + 1));
}

QString LowerAscii(QStringView text) {
    QString lower = text.toString();
    for (QChar& c : lower) {
        if (c >= u'A' && c <= u'Z') c = QChar(static_cast<char16_t>(c.unicode() + (u'a' - u'A')));
    }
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
    ReadTagName();
    ReadAttributes();
    return true;
}

void TMorvaineXML::ReadTagName() {
    // A "<" that no ">" follows gets an empty name; otherwise the name ends at the first ">" or space.
    const qsizetype nameEnd =
        tagEnd_.From(text_, position_ + 1) == 0 ? 0 : SearchFirstOf(text_, u'>', u' ', position_ + 1);
    tagName_ = LowerAscii(Chars(text_, position_ + 1, nameEnd - position_ - 1));
}

void TMorvaineXML::ReadAttributes() {
    attributes_.clear();
    const qsizetype tagEnd = tagEnd_.From(text_, position_ + 1);
    // A "<" that no ">" follows never ends, so it has neither attributes nor a closing "/".
    selfClosing_ = false;
    if (tagEnd == 0) return;
    selfClosing_ = Chars(text_, tagEnd - 1, 2) == u"/>";

    const auto offer = [this](const QString& name, QStringView raw) {
        // Only the first value of a repeated name counts, so a later one is not even decoded.
        if (!attributes_.contains(name)) attributes_.emplace(name, DecodeEntities(raw));
    };

    QString name;
    qsizetype i = position_ + 1 + tagName_.size();
    while (i <= textLength_) {
        const QChar c = At(text_, i);
        if (c == u'>') {
            if (!name.isEmpty()) offer(name, {});
            return;
        }
        if (c == u'=') {
            const QChar quote = At(text_, i + 1);  // the text ends in a space, so "=" is never its last character
            if (quote == u'"' || quote == u'\'') {
                const qsizetype closing = Search(text_, QStringView(&quote, 1), i + 2);
                if (closing == 0) {
                    // An unclosed quote runs to the end of the text the reader was given.
                    offer(name, Chars(text_, i + 2, textLength_ - 1 - (i + 2) + 1));
                    return;
                }
                offer(name, Chars(text_, i + 2, closing - i - 2));
                i = closing + 1;
            } else {
                const qsizetype valueEnd = SearchFirstOf(text_, u'>', u' ', i + 1);
                offer(name, Chars(text_, i + 1, valueEnd - i - 1));
                i = valueEnd;
            }
        } else if (c == u' ') {
            const qsizetype nameEnd = SearchFirstOf(text_, u'>', u'=', i + 1);
            // A quoted value reached past the last ">": the tag never ends, and what follows is no attribute.
            if (nameEnd == 0) return;
            name = LowerAscii(Chars(text_, i + 1, nameEnd - i - 1));
            i = nameEnd;
        } else {
            if (c == u'/') selfClosing_ = true;
            ++i;
        }
    }
}

bool TMorvaineXML::TryGetAttribute(const QString& name, QString& value) const {
    const auto found = attributes_.find(LowerAscii(name));
    if (found == attributes_.end()) return false;
    value = found->second;
    return true;
}

QString TMorvaineXML::GetAttribute(const QString& name) const {
    QString value;
    TryGetAttribute(name, value);
    return value;
}

}  // namespace kelvane
