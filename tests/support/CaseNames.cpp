/*
 * Turns case descriptions and test inputs into gtest-safe names made only of ASCII letters, digits
 * and '_'. DescriptionName drops every other character and uses it as a word break. SpelledText
 * writes each such character out as a word instead. TextName builds on SpelledText and cuts long
 * results at a word, adding the index to keep them unique. Each public name passes last through
 * NotDigitsAlone, which turns "" into "empty" and puts 'n' before a name made only of digits.
 */
#include "support/CaseNames.h"

#include <QString>
#include <algorithm>
#include <cstdio>

namespace kelvane::test {
namespace {

// This limit applies before the cut; a cut name then grows past it by "_case" and the index.
constexpr std::size_t kLongestTextName = 48;

bool IsAsciiLetterOrDigit(char32_t c) {
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9');
}

std::string SpelledCharacter(char32_t c) {
    switch (c) {
        case U' ':
            return "space";
        case U'\t':
            return "tab";
        case U'\r':
            return "cr";
        case U'\n':
            return "lf";
        case U'\0':
            return "nul";
        case U'"':
            return "quote";
        case U'\'':
            return "apos";
        case U'<':
            return "lt";
        case U'>':
            return "gt";
        case U'&':
            return "amp";
        case U'#':
            return "hash";
        case U';':
            return "semi";
        case U'=':
            return "eq";
        case U'/':
            return "slash";
        case U'\\':
            return "backslash";
        case U'-':
            return "minus";
        case U'+':
            return "plus";
        case U'$':
            return "dollar";
        case U'.':
            return "dot";
        case U',':
            return "comma";
        case U':':
            return "colon";
        case U'!':
            return "bang";
        case U'?':
            return "question";
        case U'[':
            return "lbracket";
        case U']':
            return "rbracket";
        case U'(':
            return "lparen";
        case U')':
            return "rparen";
        case U'{':
            return "lbrace";
        case U'}':
            return "rbrace";
        case U'_':
            return "underscore";
        case U'*':
            return "star";
        case U'%':
            return "percent";
        case U'@':
            return "at";
        case U'|':
            return "bar";
        case U'~':
            return "tilde";
        case U'^':
            return "caret";
        case U'`':
            return "backtick";
    }
    // A character outside the table becomes 'u' and at least four uppercase hex digits, so U+00E9
    // gives "u00E9". Sixteen bytes hold 'u', up to eight digits and the terminator.
    char code[16];
    std::snprintf(code, sizeof code, "u%04X", static_cast<unsigned>(c));
    return code;
}

void AppendWord(std::string& name, const std::string& word) {
    // The separator goes only between words, so a name never starts with '_'.
    if (!name.empty()) name += '_';
    name += word;
}

std::string NotDigitsAlone(std::string name) {
    if (name.empty()) return "empty";
    // For example "1234" gives "n1234", while "12a" stays as it is.
    if (std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) return 'n' + name;
    return name;
}

}  // namespace

std::string DescriptionName(std::string_view description) {
    std::string name;
    std::string word;
    for (const char c : description) {
        // Casting to unsigned char makes UTF-8 bytes from 0x80 up compare as large values. They
        // fail the test and act as breaks, so non-ASCII letters drop out: "bad ID1" gives
        // "bad_ID1".
        if (IsAsciiLetterOrDigit(static_cast<unsigned char>(c))) {
            word += c;
        } else if (!word.empty()) {
            AppendWord(name, word);
            word.clear();
        }
    }
    if (!word.empty()) AppendWord(name, word);
    return NotDigitsAlone(name);
}

std::string SpelledText(QStringView text) {
    std::string name;
    std::string run;  // letters and digits, kept together as one word
    // toUcs4 joins surrogate pairs, so a character outside the BMP becomes one spelled word rather
    // than two.
    for (const char32_t c : text.toUcs4()) {
        if (IsAsciiLetterOrDigit(c)) {
            run += static_cast<char>(c);
            continue;
        }
        if (!run.empty()) AppendWord(name, run);
        run.clear();
        // Each non-alphanumeric character is its own word even when several come in a row, so "&#"
        // gives "amp_hash".
        AppendWord(name, SpelledCharacter(c));
    }
    if (!run.empty()) AppendWord(name, run);
    return name;
}

std::string TextName(QStringView text, std::size_t index) {
    std::string name = SpelledText(text);
    if (name.size() > kLongestTextName) {
        // rfind from position 48 finds the last '_' at or before index 48, so only whole words are
        // kept. With no '_' there, or only one at index 0, the name is cut hard at 48. For
        // example, with '_' at 45, 45 characters are kept and "_case7" follows.
        const std::size_t cut = name.rfind('_', kLongestTextName);
        name.resize(cut == std::string::npos || cut == 0 ? kLongestTextName : cut);
        name += "_case" + std::to_string(index);
    }
    // SpelledText gives "" for empty text; this step turns it into "empty".
    return NotDigitsAlone(name);
}

std::string TextName(std::string_view utf8, std::size_t index) {
    // The explicit size keeps embedded NULs in the converted text, and they are then spelled as
    // "nul".
    return TextName(QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size())), index);
}

}  // namespace kelvane::test
