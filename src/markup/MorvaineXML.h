#pragma once

#include <QString>
#include <QStringView>

#include <map>

namespace kelvane {

// A forgiving reader of HTML or XML text: it walks the tags one after the other and gives the current tag's
// lowercased name, whether it closes itself, and its attributes with character references decoded. It builds
// no tree and never rejects its input. Positions count characters (UTF-16 units) from 1; 0 means none.
class TMorvaineXML {
public:
    // Lowercased attribute name -> decoded value; keys compare unit by unit, the empty key included.
    using TAttributeMap = std::map<QString, QString>;

    explicit TMorvaineXML(const QString& text);

    // Moves to the next tag after the current "<", skipping comments; false once no tag is left.
    bool NextTag();

    const QString& TagName() const { return tagName_; }
    bool SelfClosing() const { return selfClosing_; }

    // The value of the current tag's attribute (name compared without regard to the case of A-Z), or empty text.
    QString GetAttribute(const QString& name) const;
    // True and the value when the current tag has the attribute; otherwise false and value untouched.
    bool TryGetAttribute(const QString& name, QString& value) const;

    // Drops leading whitespace (tab, line feed, carriage return, space) and folds every later run into one space.
    static QString NormalizeWhitespace(const QString& text);

    // The walk's inner state, read-only: the normalised text with its trailing space, the position of the "<"
    // found last, whether a search for "<" has failed, and the current tag's attributes.
    const QString& Text() const { return text_; }
    qsizetype TextLength() const { return textLength_; }
    qsizetype Position() const { return position_; }
    bool Finished() const { return finished_; }
    const TAttributeMap& Attributes() const { return attributes_; }

private:
    // Searching forward for one piece of text, remembering the last answer: the reader asks again from
    // positions that only grow, so every character is read at most once however many tags share an answer.
    class TForwardSearch {
    public:
        explicit TForwardSearch(QStringView needle) : needle_(needle) {}
        qsizetype From(QStringView text, qsizetype from);

    private:
        QStringView needle_;
        qsizetype askedFrom_ = 0;  // 0: nothing remembered yet
        qsizetype found_ = 0;      // first occurrence at or after askedFrom_, 0 when there is none
    };

    void ReadTagName();
    void ReadAttributes();

    QString text_;
    qsizetype textLength_ = 0;
    TAttributeMap attributes_;
    QString tagName_;
    bool selfClosing_ = false;
    qsizetype position_ = 0;
    bool finished_ = false;

    TForwardSearch tagEnd_{u">"};
    TForwardSearch commentEnd_{u"-->"};
};

}  // namespace kelvane
