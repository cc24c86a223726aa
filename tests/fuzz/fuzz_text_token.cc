// Fuzzes GetToken and GetTokenCount, the splitting of "-a" values and request
// paths. Input: the delimiter, the index (a signed byte), then the text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/text.h"

namespace {

// Bounds the per-item work, which is quadratic in the number of items.
constexpr int32_t kMaxItemsChecked = 32;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size < 2) return 0;
  const char Delimiter = static_cast<char>(Data[0]);
  const int32_t Index = static_cast<int8_t>(Data[1]);
  const std::string Text(reinterpret_cast<const char*>(Data + 2), Size - 2);

  const int32_t Count = GetTokenCount(Text, Delimiter);
  if (Count < 0 || static_cast<size_t>(Count) > EncodeSpecialChars(Text).size() + 1) std::abort();
  GetToken(Text, Index, Delimiter);

  // A missing item gives every item, each followed by a line feed.
  if (Count <= kMaxItemsChecked) {
    std::string Joined;
    for (int32_t I = 0; I < Count; ++I) Joined += GetToken(Text, I, Delimiter) + '\n';
    if (GetToken(Text, Count, Delimiter) != Joined || GetToken(Text, -1, Delimiter) != Joined) std::abort();
  }

  // Without quotes a blank or the delimiter ends an item, so no item holds
  // one, except the space and CR LF that the marker codec gives back.
  if (Text.find('"') == std::string::npos && Text.find('@') == std::string::npos) {
    for (int32_t I = 0; I < Count && I < kMaxItemsChecked; ++I) {
      for (char C : GetToken(Text, I, Delimiter)) {
        if (C == ' ' || C == '\r' || C == '\n') continue;
        if (static_cast<unsigned char>(C) <= 32 || C == Delimiter) std::abort();
      }
    }
  }
  return 0;
}
