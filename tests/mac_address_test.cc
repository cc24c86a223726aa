/*
 * Checks the conversion between MAC text and six bytes in both directions, and the four looks at a
 * text that can come before the reading. Each table pairs a case struct with a parameterized
 * fixture whose test body takes one row at a time from GetParam. Texts that must fail have a table
 * of their own, because they are judged by the message of the exception and not by a result. The
 * round trip at the end ties reader and writer together, so that a change to one that the other
 * does not follow shows up.
 */
#include "protocol/mac_address.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "tests/support/test_names.h"

namespace {

struct FromTextCase {
  std::string Text;
  // Bytes that the text does not name are zero: "7A-76" expects 7A, 76 and four zeros, and an
  // empty text expects six.
  TMacAddress Expected;
};

// GoogleTest finds this overload by the type of its argument, so it has to stay in the namespace
// of the struct. The quotes make blanks and an empty text visible in a failure.
void PrintTo(const FromTextCase& Case, std::ostream* Out) { *Out << '"' << Case.Text << '"'; }

class MacFromText : public testing::TestWithParam<FromTextCase> {};

TEST_P(MacFromText, GivesTheBytes) {
  EXPECT_EQ(MacAddressFromText(GetParam().Text), GetParam().Expected) << '"' << GetParam().Text << '"';
}

constexpr TMacAddress kMac{0x7A, 0x76, 0x19, 0x0B, 0x94, 0x28};

// An item keeps its low byte only: "17A" gives 7A and "FFFFFFFF" gives FF. Blanks around a
// separator add no empty item, so "7A - 76 : 19" is three items, and quotes around an item are
// dropped. The literal is split after \x01 because a hexadecimal escape takes in every hex digit
// that follows, here the "94" too.
INSTANTIATE_TEST_SUITE_P(
    Table, MacFromText,
    testing::Values(FromTextCase{"7A-76-19-0B-94-28", kMac}, FromTextCase{"7A:76:19:0B:94:28", kMac},
                    FromTextCase{"7a-76-19-0b-94-28", kMac}, FromTextCase{"7A,76,19,0B,94,28", kMac},
                    FromTextCase{"7A 76 19 0B 94 28", kMac}, FromTextCase{"7A:76-19:0B-94:28", kMac},
                    FromTextCase{"", {}}, FromTextCase{"7A-76", {0x7A, 0x76, 0, 0, 0, 0}},
                    FromTextCase{"17A-76-19-0B-94-28", kMac},
                    // Blanks (codes 0..32) separate items and never belong to one.
                    FromTextCase{" \t7A  76\n19\r0B\x01" "94 28 ", kMac}, FromTextCase{"7A - 76 : 19", {0x7A, 0x76, 0x19}},
                    FromTextCase{" \t ", {}}, FromTextCase{"ff-Ab-cD-0-1-FFFFFFFF", {0xFF, 0xAB, 0xCD, 0x00, 0x01, 0xFF}},
                    FromTextCase{"\"7A\"-\"76\"", {0x7A, 0x76}}),
    [](const auto& Info) { return CaseName(Info.index, Info.param.Text); });

struct ErrorCase {
  std::string Text;
  std::string Message;
};

void PrintTo(const ErrorCase& Case, std::ostream* Out) { *Out << '"' << Case.Text << '"'; }

class MacFromTextError : public testing::TestWithParam<ErrorCase> {};

TEST_P(MacFromTextError, IsAConversionErrorWithItsMessage) {
  try {
    MacAddressFromText(GetParam().Text);
    // Reached only when the call returned, since a throw goes straight to the handler. Without it
    // a text that is wrongly accepted would pass.
    ADD_FAILURE() << "no error for \"" << GetParam().Text << '"';
  } catch (const EConvertError& Error) {
    EXPECT_EQ(std::string(Error.what()), GetParam().Message);
  }
}

// The message quotes the failing item behind a "$", so the empty item between two dashes reads "$"
// and "$7A" reads "$$7A". A separator at the end opens an empty item: after two items that is an
// invalid integer, after six it is one item too many. The count wins over the content, as "-ZZ" in
// seventh place is reported as too many items and not as "$ZZ".
INSTANTIATE_TEST_SUITE_P(
    Table, MacFromTextError,
    testing::Values(ErrorCase{"7A--76-19-0B-94-28", "\"$\" is an invalid integer"},
                    ErrorCase{"7A-76-19-0B-94-2G", "\"$2G\" is an invalid integer"},
                    ErrorCase{"7A-76-", "\"$\" is an invalid integer"},
                    ErrorCase{"0x7A", "\"$0x7A\" is an invalid integer"},
                    ErrorCase{"$7A", "\"$$7A\" is an invalid integer"},
                    ErrorCase{"+7A", "\"$+7A\" is an invalid integer"},
                    // A hexadecimal integer holds 32 bits.
                    ErrorCase{"100000000", "\"$100000000\" is an invalid integer"},
                    ErrorCase{"7A-76-19-0B-94-28-01", "\"7A-76-19-0B-94-28-01\" has more than six items"},
                    ErrorCase{"7A-76-19-0B-94-28-ZZ", "\"7A-76-19-0B-94-28-ZZ\" has more than six items"},
                    ErrorCase{"7A-76-19-0B-94-28-", "\"7A-76-19-0B-94-28-\" has more than six items"},
                    ErrorCase{"1 2 3 4 5 6 7 8", "\"1 2 3 4 5 6 7 8\" has more than six items"}),
    [](const auto& Info) { return CaseName(Info.index, Info.param.Text); });

TEST(MacAddressFromText, ErrorIsARuntimeError) {
  // EXPECT_THROW also accepts a derived type, so this holds as long as a handler for
  // std::runtime_error catches the error.
  EXPECT_THROW(MacAddressFromText("zz"), std::runtime_error);
}

struct ToTextCase {
  TMacAddress MacAddress;
  std::string Text;
};

void PrintTo(const ToTextCase& Case, std::ostream* Out) { *Out << Case.Text; }

class MacToText : public testing::TestWithParam<ToTextCase> {};

TEST_P(MacToText, WritesTwoUpperCaseDigitsPerByte) {
  EXPECT_EQ(MacAddressToText(GetParam().MacAddress), GetParam().Text);
}

INSTANTIATE_TEST_SUITE_P(Table, MacToText,
                         testing::Values(ToTextCase{kMac, "7A-76-19-0B-94-28"},
                                         ToTextCase{{0x00, 0x1A, 0x00, 0x1A, 0x00, 0x1A}, "00-1A-00-1A-00-1A"},
                                         ToTextCase{{}, "00-00-00-00-00-00"},
                                         ToTextCase{{0xFF, 0xAB, 0xCD, 0xEF, 0x01, 0x10}, "FF-AB-CD-EF-01-10"}),
    [](const auto& Info) { return CaseName(Info.index, Info.param.Text); });

TEST(MacAddressText, RoundTrip) {
  for (const char* Text : {"7A-76-19-0B-94-28", "00-1A-FF-01-80-10", "00-00-00-00-00-00"}) {
    EXPECT_EQ(MacAddressToText(MacAddressFromText(Text)), Text);
  }
  // Text that is not in the written form comes back in it: lower case turns to upper case, colons
  // to dashes, and the single digit "b" to "0B".
  EXPECT_EQ(MacAddressToText(MacAddressFromText("7a:76:19:b:94:28")), "7A-76-19-0B-94-28");
  // The first byte counts up while the last counts down, so both ends of the address take all 256
  // values. Byte 10, for example, gives "0A-00-00-00-00-F5".
  for (int Byte = 0; Byte < 256; ++Byte) {
    const TMacAddress MacAddress{static_cast<uint8_t>(Byte), 0, 0, 0, 0, static_cast<uint8_t>(255 - Byte)};
    const std::string Text = MacAddressToText(MacAddress);
    // Six items of two digits and five dashes make 17 characters; a byte below 16 written without
    // its leading zero would fail here.
    EXPECT_EQ(Text.size(), 17u);
    EXPECT_EQ(MacAddressFromText(Text), MacAddress) << Text;
  }
}

// How each entry point takes a MAC text before reading it. The looser looks
// leave the rest to the reading and its message: the command line reads
// "7A-76-19-0B-94-2G" and fails on "$2G", an HTTP switch reads "1-2" as two
// bytes, where the state route refuses both at once.
struct LooksCase {
  std::string Text;
  bool MacText;       // IsMacText
  // Counts characters only: 17 of them will do, even with commas or a "G" among them.
  bool Length;        // HasMacTextLength
  // One dash or colon anywhere is enough, even ":" alone.
  bool Separator;     // HasMacSeparator
  // The strictest look: it takes only the form that MacAddressToText writes, with upper-case
  // digits and dashes.
  bool WrittenText;   // IsWrittenMacText
};

void PrintTo(const LooksCase& Case, std::ostream* Out) { *Out << '"' << Case.Text << '"'; }

class MacTextLooks : public testing::TestWithParam<LooksCase> {};

TEST_P(MacTextLooks, AsEachEntryPointTakesIt) {
  const LooksCase& Case = GetParam();
  EXPECT_EQ(IsMacText(Case.Text), Case.MacText);
  EXPECT_EQ(HasMacTextLength(Case.Text), Case.Length);
  EXPECT_EQ(HasMacSeparator(Case.Text), Case.Separator);
  EXPECT_EQ(IsWrittenMacText(Case.Text), Case.WrittenText);
}

// A look may refuse what the reader accepts: "7A,76,19,0B,94,28" gives all six bytes in the first
// table, yet IsMacText is false for it. The rows with 16, 18 and 20 characters hold the length to
// exactly 17.
INSTANTIATE_TEST_SUITE_P(
    Table, MacTextLooks,
    testing::Values(LooksCase{"7A-76-19-0B-94-28", true, true, true, true},
                    LooksCase{"7A:76:19:0B:94:28", true, true, true, false},
                    LooksCase{"7a-76-19-0b-94-28", true, true, true, false},
                    LooksCase{"7A:76-19:0B-94:28", true, true, true, false},
                    LooksCase{"7A-76-19-0B-94-2G", false, true, true, false},
                    LooksCase{"7A--6-19-0B-94-28", false, true, true, false},
                    LooksCase{"7A-76-19-0B-94 28", false, true, true, false},
                    LooksCase{"7A,76,19,0B,94,28", false, true, false, false},
                    LooksCase{"7A.76.19.0B.94.28", false, true, false, false},
                    LooksCase{"7A-76-19-0B-94-28-01", false, false, true, false},
                    LooksCase{"7A-76-19-0B-94-28-", false, false, true, false},
                    LooksCase{"7A-76-19-0B-94-2", false, false, true, false},
                    LooksCase{"1-2", false, false, true, false},
                    LooksCase{":", false, false, true, false},
                    LooksCase{"123456789ABC", false, false, false, false},
                    LooksCase{"nomac", false, false, false, false},
                    LooksCase{"", false, false, false, false}),
    [](const auto& Info) { return CaseName(Info.index, Info.param.Text); });

}  // namespace
