/*
 * Checks how a text is split at a delimiter and how spaces and line ends turn into markers and
 * back. The split tables send each text through TokensOf, which takes the number of items from
 * GetTokenCount and the items from GetToken, so the two must agree for a case to pass. The
 * remaining tests call the functions directly, for indexes past the end, for markers and for bytes
 * above 127.
 */
#include "common/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/test_names.h"

namespace {

using Items = std::vector<std::string>;

// Splits the way GetToken sees a text: every item by index, decoded.
Items TokensOf(const std::string& Text, char Delimiter) {
  Items Result;
  // The count must bound the index: past the last item GetToken gives no empty text but the items
  // joined, which would show up here as an extra item.
  for (int32_t I = 0; I < GetTokenCount(Text, Delimiter); ++I) Result.push_back(GetToken(Text, I, Delimiter));
  return Result;
}

struct SplitCase {
  std::string Text;
  char Delimiter;
  Items Expected;
};

class SplitTable : public testing::TestWithParam<SplitCase> {};

TEST_P(SplitTable, GivesTheItemsInOrder) {
  const SplitCase& Case = GetParam();
  EXPECT_EQ(TokensOf(Case.Text, Case.Delimiter), Case.Expected);
}

// A tab or a lone line feed parts items as the colon does, while a space and a CR LF pair stay
// inside: "a:b\r\nc" gives two items. Quotes hide the delimiter, and a closing quote ends the
// item, so "\"ab\"cd:ef" gives three.
INSTANTIATE_TEST_SUITE_P(
    Colon, SplitTable,
    testing::Values(SplitCase{"abc:def", ':', {"abc", "def"}},
                    SplitCase{"a b:c d", ':', {"a b", "c d"}},
                    SplitCase{"abc:", ':', {"abc", ""}},
                    SplitCase{":def", ':', {"", "def"}},
                    SplitCase{"a::b", ':', {"a", "", "b"}},
                    SplitCase{"a\tb:c", ':', {"a", "b", "c"}},
                    SplitCase{"a\nb", ':', {"a", "b"}},
                    SplitCase{"a:b\r\nc", ':', {"a", "b\r\nc"}},
                    SplitCase{"\"x:y\":z", ':', {"x:y", "z"}},
                    SplitCase{"\"ab\"cd:ef", ':', {"ab", "cd", "ef"}},
                    SplitCase{"\"a\"\"b\":c", ':', {"a\"b", "c"}},
                    SplitCase{"\"open:end", ':', {"open:end"}},
                    SplitCase{"", ':', {}},
                    SplitCase{"\t\n", ':', {}},
                    SplitCase{"a \t: b", ':', {"a ", " b"}}),
    [](const auto& Info) { return CaseName(Info.index, Info.param.Text); });

// The leading slash makes item 0 empty, so the command is item 1 and its argument item 2.
INSTANTIATE_TEST_SUITE_P(
    Slash, SplitTable,
    testing::Values(SplitCase{"/on/7A-76-19-0B-94-28", '/', {"", "on", "7A-76-19-0B-94-28"}},
                    SplitCase{"/off/7A:76:19:0B:94:28", '/', {"", "off", "7A:76:19:0B:94:28"}},
                    SplitCase{"/on/", '/', {"", "on", ""}},
                    SplitCase{"/scan", '/', {"", "scan"}}),
    [](const auto& Info) { return CaseName(Info.index, Info.param.Text); });

TEST(GetToken, MissingIndexJoinsAllItemsEachWithALineFeed) {
  EXPECT_EQ(GetToken("abc", 1, ':'), "abc\n");
  EXPECT_EQ(GetToken("a:b", 5, ':'), "a\nb\n");
  // An empty text has no items, so even index 0 is past the end.
  EXPECT_EQ(GetToken("", 0, ':'), "");
  EXPECT_EQ(GetToken("", 3, '/'), "");
}

TEST(GetToken, DecodesMarkersThatWereInTheInput) {
  EXPECT_EQ(GetToken("x@COMMA@y:z", 0, ':'), "x,y");
  EXPECT_EQ(GetToken("x@SP@y", 0, ':'), "x y");
  EXPECT_EQ(GetToken("x@CRLF@y", 0, ':'), "x\r\ny");
}

TEST(GetTokenCount, CountsItems) {
  EXPECT_EQ(GetTokenCount("/on/7A-76-19-0B-94-28", '/'), 3);
  EXPECT_EQ(GetTokenCount("/scan", '/'), 2);
  EXPECT_EQ(GetTokenCount("abc:def", ':'), 2);
  EXPECT_EQ(GetTokenCount("", ':'), 0);
}

TEST(SpecialChars, EncoderNeverProducesTheCommaMarker) {
  EXPECT_EQ(EncodeSpecialChars("a b,c\r\nd\te\rf\ng@"), "a@SP@b,c@CRLF@d\te\rf\ng@");
  EXPECT_EQ(DecodeSpecialChars("a@SP@b@COMMA@c@CRLF@d"), "a b,c\r\nd");
  // Not symmetric: a comma marker comes back as a comma, not as the marker.
  EXPECT_EQ(DecodeSpecialChars(EncodeSpecialChars("@COMMA@")), ",");
}

TEST(SpecialChars, ReplacementsDoNotRescanWhatTheyPutIn) {
  // The first pass leaves "@SP@" behind only where the input had "@@SP@SP@".
  EXPECT_EQ(DecodeSpecialChars("@@SP@SP@"), "@ SP@");
  // The pair in the middle is replaced; the CR before it and the LF after it stay single.
  EXPECT_EQ(EncodeSpecialChars("\r\r\n\n"), "\r@CRLF@\n");
}

TEST(SplitDelimited, BytesAbove127AreNotBlanks) {
  // Where char is signed these bytes are negative, so a plain comparison with ' ' would take them
  // for blanks.
  const std::string Text = "a\x80:\xff";
  EXPECT_EQ(SplitDelimited(Text, ':'), (Items{"a\x80", "\xff"}));
}

}  // namespace
