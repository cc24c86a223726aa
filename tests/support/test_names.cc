/*
 * A list is joined into one text, and the name is built from that in one pass.
 */
#include "tests/support/test_names.h"

#include <cstdio>

namespace {

constexpr std::size_t kMaxWords = 48;

bool IsWordByte(char Byte) {
  return (Byte >= 'a' && Byte <= 'z') || (Byte >= 'A' && Byte <= 'Z') || (Byte >= '0' && Byte <= '9');
}

}  // namespace

std::string CaseName(std::size_t Index, const std::string& Text) {
  char Position[24];
  std::snprintf(Position, sizeof Position, "%02zu", Index);
  std::string Words;
  bool Gap = false;
  for (char Byte : Text) {
    if (!IsWordByte(Byte)) {
      // Only remembered here, so leading and trailing runs leave no "_".
      Gap = !Words.empty();
      continue;
    }
    if (Gap) Words += '_';
    Gap = false;
    Words += Byte;
  }
  // The cut can fall right after a "_", which the loop then drops.
  if (Words.size() > kMaxWords) Words.resize(kMaxWords);
  while (!Words.empty() && Words.back() == '_') Words.pop_back();
  // A text without words, such as "--", gives the position alone.
  return Words.empty() ? Position : std::string(Position) + "_" + Words;
}

std::string CaseName(std::size_t Index, const std::vector<std::string>& Words) {
  std::string Text;
  for (const std::string& Word : Words) Text += (Text.empty() ? "" : " ") + Word;
  return CaseName(Index, Text);
}
