// Text helpers shared by the command-line front end and the HTTP server:
// splitting a delimited text into items, the marker codec that keeps spaces and
// CR LF pairs inside an item while it is split.
//
// Texts are byte strings; every comparison is exact and case-sensitive.
// All functions are reentrant and keep no state between calls.
#ifndef VOLO_COMMON_TEXT_H_
#define VOLO_COMMON_TEXT_H_

#include <cstdint>
#include <string>
#include <vector>

// Replaces every space with "@SP@", then every CR LF pair with "@CRLF@".
std::string EncodeSpecialChars(const std::string& Text);

// Replaces every "@SP@" with a space, then every "@CRLF@" with CR LF, then
// every "@COMMA@" with a comma. Each pass scans its input once, left to right.
std::string DecodeSpecialChars(const std::string& Text);

// Splits Text into items at Delimiter. Bytes 0..32 are blanks: they end a plain
// item and are skipped around a delimiter. An item that starts with a double
// quote runs to the closing quote, with doubled quotes turned into one.
// An empty text, or one of blanks only, has no items.
std::vector<std::string> SplitDelimited(const std::string& Text, char Delimiter);

// Number of items of the encoded Text split at Delimiter.
int32_t GetTokenCount(const std::string& Text, char Delimiter);

// The decoded item at Index (0 or greater) of the encoded Text split at
// Delimiter. When there is no such item: all items joined, each followed by a
// line feed (the empty text when there are none).
std::string GetToken(const std::string& Text, int32_t Index, char Delimiter);

#endif  // VOLO_COMMON_TEXT_H_
