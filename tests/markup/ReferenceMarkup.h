#pragma once

// The reader's and the decoder's rules written out literally, with plain searches from scratch and without
// any shortcut: slow on purpose. Randomised tests and the fuzz target check the real reader against it, so the
// remembered searches of the real one cannot drift from what the rules give.

#include "base/IntegerText.h"
#include "markup/MorvaineEntities.h"

#include <QString>

#include <cstring>
#include <map>

namespace kelvane::reference {

// First occurrence of s starting at or after k (from 1), 0 when none or k is outside the possible starts.
inline qsizetype Pos(const QString& text, const QString& s, qsizetype k) {
    if (k < 1 || k > text.size() - s.size() + 1) return 0;
    for (qsizetype i = k; i <= text.size() - s.size() + 1; ++i) {
        if (QStringView(text).sliced(i - 1, s.size()) == s) return i;
    }
    return 0;
}

// n characters from k; k below 1 counts as 1.
inline QString Copy(const QString& text, qsizetype k, qsizetype n) {
    if (k < 1) k = 1;
    if (n <= 0 || k > text.size()) return {};
    return text.mid(k - 1, n);
}

inline QString Lower(const QString& text) {
    QString out;
    for (QChar c : text) out.append(c >= u'A' && c <= u'Z' ? QChar(c.unicode() + 32) : c);
    return out;
}

// 0 is smaller than any position.
inline qsizetype SmallerZeroWins(qsizetype a, qsizetype b) {
    return a == 0 || b == 0 ? 0 : std::min(a, b);
}
// 0 loses to any position.
inline qsizetype EarlierZeroLoses(qsizetype a, qsizetype b) {
    if (a == 0) return b;
    if (b == 0) return a;
    return std::min(a, b);
}

inline QString Decode(const QString& v) {
    QString out;
    const qsizetype length = v.size();
    qsizetype p = 1;
    while (p <= length) {
        if (v[p - 1] != u'&') {
            out.append(v[p - 1]);
            ++p;
            continue;
        }
        ++p;
        const QString w = Copy(v, p, 32);
        if (w.startsWith(u'#')) {
            const qsizetype e = Pos(v, QStringLiteral(";"), p);
            if (e == 0) {  // the decision for "&#" that nothing closes: keep it, go on after the "#"
                out.append(u"&#");
                p += 1;
                continue;
            }
            const QString n = Copy(v, p + 1, e - p - 1);
            if (const auto number = ParseIntegerText(n)) {
                out.append(CodePointToUTF16(static_cast<std::uint32_t>(*number)));
            } else {
                out.append(QStringLiteral("&#") + n + QStringLiteral(";"));
            }
            p = e + 1;
            continue;
        }
        const int index = FindEntity(w);
        if (index < 0) {
            out.append(u'&');
            continue;
        }
        const TEntityName& entity = EntityNames[index];
        const auto nameLength = static_cast<qsizetype>(std::strlen(entity.Name));
        out.append(QChar(static_cast<char16_t>(entity.Value & 0xFFFF)));
        if (entity.Value >> 16) out.append(QChar(static_cast<char16_t>(entity.Value >> 16)));
        p += nameLength;
        if (entity.Name[nameLength - 1] != ';' && w.size() > nameLength && w[nameLength] == u';') ++p;
    }
    return out;
}

class Reader {
public:
    explicit Reader(const QString& text) {
        bool ordinary = false;
        for (QChar c : text) {
            const bool white = c == u'\t' || c == u'\n' || c == u'\r' || c == u' ';
            if (!white) {
                Text.append(c);
                ordinary = true;
            } else if (ordinary) {
                Text.append(u' ');
                ordinary = false;
            }
        }
        Text.append(u' ');
        TextLength = Text.size();
    }

    bool NextTag() {
        for (;;) {
            Position = Pos(Text, QStringLiteral("<"), Position + 1);
            if (Position == 0 || Finished) {
                Finished = true;
                return false;
            }
            if (Copy(Text, Position + 1, 3) == u"!--") {
                const qsizetype e = Pos(Text, QStringLiteral("-->"), Position);
                if (e == 0) return false;
                Position = e;
                continue;
            }
            ReadTagName();
            ReadAttributes();
            return true;
        }
    }

    QString Text;
    qsizetype TextLength = 0;
    std::map<QString, QString> Attributes;
    QString TagName;
    bool SelfClosing = false;
    qsizetype Position = 0;
    bool Finished = false;

private:
    QChar At(qsizetype i) const { return Text[i - 1]; }

    void Insert(const QString& key, const QString& raw) { Attributes.try_emplace(key, Decode(raw)); }

    void ReadTagName() {
        const qsizetype g = Pos(Text, QStringLiteral(">"), Position + 1);
        const qsizetype s = Pos(Text, QStringLiteral(" "), Position + 1);
        const qsizetype e = SmallerZeroWins(g, s);
        TagName = Lower(Copy(Text, Position + 1, e - Position - 1));
    }

    void ReadAttributes() {
        Attributes.clear();
        const qsizetype g = Pos(Text, QStringLiteral(">"), Position + 1);
        if (g == 0) {  // the decision for a "<" without ">": no attributes, not self-closing
            SelfClosing = false;
            return;
        }
        SelfClosing = Copy(Text, g - 1, 2) == u"/>";
        QString n;
        qsizetype i = Position + 1 + TagName.size();
        while (i <= TextLength) {
            const QChar c = At(i);
            if (c == u'>') {
                if (!n.isEmpty() && !Attributes.contains(n)) Attributes.emplace(n, QString());
                return;
            } else if (c == u'=') {
                const QChar q = At(i + 1);
                if (q == u'"' || q == u'\'') {
                    const qsizetype e = Pos(Text, QString(q), i + 2);
                    if (e == 0) {  // the decision for an unclosed quote: the value runs to the end of the input
                        Insert(n, Copy(Text, i + 2, TextLength - i - 2));
                        return;
                    }
                    Insert(n, Copy(Text, i + 2, e - i - 2));
                    i = e + 1;
                } else {
                    const qsizetype e =
                        EarlierZeroLoses(Pos(Text, QStringLiteral(">"), i + 1), Pos(Text, QStringLiteral(" "), i + 1));
                    Insert(n, Copy(Text, i + 1, e - i - 1));
                    i = e;
                }
            } else if (c == u' ') {
                const qsizetype e =
                    EarlierZeroLoses(Pos(Text, QStringLiteral(">"), i + 1), Pos(Text, QStringLiteral("="), i + 1));
                if (e == 0) return;  // the decision for a scan that can reach no ">" any more
                n = Lower(Copy(Text, i + 1, e - i - 1));
                i = e;
            } else if (c == u'/') {
                SelfClosing = true;
                ++i;
            } else {
                ++i;
            }
        }
    }
};

}  // namespace kelvane::reference
