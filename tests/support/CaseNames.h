#pragma once

#include <QStringView>
#include <cstddef>
#include <string>
#include <string_view>

// Names for the cases of parameterised suites, so that ctest's list and a failure name a case as its table reads.
// gtest takes only ASCII letters, digits and '_' in a case name; a name of digits alone would make ctest show the
// parameter's printed bytes in its place, so such a name gets an "n" in front ("n1234").
namespace kelvane::test {

// A case described in words ("3 MiB text", "bad ID1"): the words joined by '_' ("3_MiB_text", "bad_ID1").
std::string DescriptionName(std::string_view description);

// A piece of text spelled for a name: letters and digits as they stand, every other character as a word between
// underscores ("&#x41;" gives "amp_hash_x41_semi", " 4 " gives "space_4_space", "" gives "").
std::string SpelledText(QStringView text);

// A case named by its input, spelled as above ("" gives "empty"). A name longer than a glance is cut at a word and
// ends with "_case" and the index, which keeps it unique.
std::string TextName(QStringView text, std::size_t index);
std::string TextName(std::string_view utf8, std::size_t index);

}  // namespace kelvane::test
