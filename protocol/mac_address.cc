#include "protocol/mac_address.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "common/text.h"

namespace {

int HexDigitValue(char C) {
  if (C >= '0' && C <= '9') return C - '0';
  if (C >= 'A' && C <= 'F') return C - 'A' + 10;
  if (C >= 'a' && C <= 'f') return C - 'a' + 10;
  return -1;
}

// Reads Item as "$" followed by hexadecimal digits, the way an integer with a
// hexadecimal prefix is read: the value must fit in 32 bits.
uint8_t ItemToByte(const std::string& Item) {
  uint64_t Value = 0;
  bool Valid = !Item.empty();
  for (char C : Item) {
    const int Digit = HexDigitValue(C);
    if (Digit < 0) {
      Valid = false;
      break;
    }
    Value = Value * 16 + static_cast<uint64_t>(Digit);
    if (Value > UINT32_MAX) {
      Valid = false;
      break;
    }
  }
  if (!Valid) throw EConvertError("\"$" + Item + "\" is an invalid integer");
  return static_cast<uint8_t>(Value & 0xFF);
}

bool IsMacSeparator(char C) { return C == '-' || C == ':'; }

// Six pairs of digits that Digit takes, joined by what Separator takes.
template <typename TDigit, typename TSeparator>
bool HasPairsForm(const std::string& Text, TDigit Digit, TSeparator Separator) {
  if (Text.size() != kMacTextLength) return false;
  for (std::size_t I = 0; I < Text.size(); ++I) {
    if (!(I % 3 == 2 ? Separator(Text[I]) : Digit(Text[I]))) return false;
  }
  return true;
}

}  // namespace

bool IsMacText(const std::string& Text) {
  return HasPairsForm(Text, [](char C) { return HexDigitValue(C) >= 0; }, IsMacSeparator);
}

bool HasMacTextLength(const std::string& Text) { return Text.size() == kMacTextLength; }

bool HasMacSeparator(const std::string& Text) { return std::any_of(Text.begin(), Text.end(), IsMacSeparator); }

bool IsWrittenMacText(const std::string& Text) {
  return HasPairsForm(
      Text, [](char C) { return (C >= '0' && C <= '9') || (C >= 'A' && C <= 'F'); }, [](char C) { return C == '-'; });
}

TMacAddress MacAddressFromText(const std::string& Text) {
  std::string CommaList = Text;
  std::replace(CommaList.begin(), CommaList.end(), ':', '-');
  std::replace(CommaList.begin(), CommaList.end(), '-', ',');
  const std::vector<std::string> Items = SplitDelimited(CommaList, ',');
  TMacAddress MacAddress{};
  // Items are converted in order, so a bad item before the seventh is the
  // error reported ("7A--76-19-0B-94-28" fails on its empty second item).
  for (std::size_t I = 0; I < Items.size(); ++I) {
    if (I == MacAddress.size()) throw EConvertError("\"" + Text + "\" has more than six items");
    MacAddress[I] = ItemToByte(Items[I]);
  }
  return MacAddress;
}

std::string MacAddressToText(const TMacAddress& MacAddress) {
  char Buffer[18];
  std::snprintf(Buffer, sizeof Buffer, "%.2X-%.2X-%.2X-%.2X-%.2X-%.2X", MacAddress[0], MacAddress[1],
                MacAddress[2], MacAddress[3], MacAddress[4], MacAddress[5]);
  return Buffer;
}
