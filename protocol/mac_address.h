// The MAC address of a socket and its two text forms: the loose form read from
// the user (pairs separated by "-", ":", "," or blanks) and the fixed form
// written in results ("7A-76-19-0B-94-28"); and the looks of a MAC text that
// the program's entry points check before it is read.
//
// All functions are reentrant and keep no state between calls.
#ifndef VOLO_PROTOCOL_MAC_ADDRESS_H_
#define VOLO_PROTOCOL_MAC_ADDRESS_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

// Six bytes; byte 0 is the first pair of the written form.
using TMacAddress = std::array<uint8_t, 6>;

// A text that cannot be converted to the value asked for.
class EConvertError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Reads a MAC address: ":" and "-" count as commas, the comma list is split
// into items, and item i, read as a hexadecimal number, gives the low eight
// bits of byte i. Bytes without an item stay 0x00 (the empty text gives six
// zero bytes).
// Throws EConvertError when an item is not a hexadecimal number that fits in
// 32 bits ("\"$2G\" is an invalid integer", the item with a "$" before it), or
// when a seventh item is reached ("\"7A-76-19-0B-94-28-01\" has more than six
// items", the whole text between double quotes).
TMacAddress MacAddressFromText(const std::string& Text);

// The written form: six two-digit upper-case hexadecimal numbers joined by
// "-", 17 characters.
std::string MacAddressToText(const TMacAddress& MacAddress);

// A MAC text as a user writes one: six pairs of hexadecimal digits, in either
// case, each joined to the next by "-" or ":" ("7A-76-19-0B-94-28",
// "7a:76:19:0b:94:28"); kMacTextLength characters. How far an entry point
// checks it before MacAddressFromText reads it (which refuses the rest with
// its own message) is the entry point's:
//   - IsMacText: the whole form (the state of one socket over HTTP);
//   - HasMacTextLength: its length alone (the command line's -o and -f);
//   - HasMacSeparator: a "-" or ":" anywhere (an HTTP switch);
//   - IsWrittenMacText: the written form alone, as MacAddressToText gives it
//     (upper case, "-"; the MQTT topics).
constexpr std::size_t kMacTextLength = 17;
bool IsMacText(const std::string& Text);
bool HasMacTextLength(const std::string& Text);
bool HasMacSeparator(const std::string& Text);
bool IsWrittenMacText(const std::string& Text);

#endif  // VOLO_PROTOCOL_MAC_ADDRESS_H_
