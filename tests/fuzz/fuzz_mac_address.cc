// Fuzzes the reading of MAC texts: any text is either read or refused with
// EConvertError, and whatever is read survives a round trip through the
// written form.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "protocol/mac_address.h"

namespace {

bool EndsWith(const std::string& Text, const std::string& End) {
  return Text.size() >= End.size() && Text.compare(Text.size() - End.size(), End.size(), End) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  const std::string Text(reinterpret_cast<const char*>(Data), Size);
  TMacAddress MacAddress;
  try {
    MacAddress = MacAddressFromText(Text);
  } catch (const EConvertError& Error) {
    // Only the two refusals the reader documents (what() ends at a NUL byte).
    const std::string Message = Error.what();
    const bool Whole = Text.find('\0') == std::string::npos;
    if (Message.empty() || Message[0] != '"' ||
        (Whole && !EndsWith(Message, "\" is an invalid integer") && !EndsWith(Message, "\" has more than six items"))) {
      std::abort();
    }
    return 0;
  }
  const std::string Written = MacAddressToText(MacAddress);
  if (Written.size() != 17 || MacAddressFromText(Written) != MacAddress) std::abort();
  return 0;
}
