/*
 * Splits delimited text into items while keeping the spaces inside them. GetTokenCount and
 * GetToken encode the text first, so that SplitDelimited meets markers where it would see blanks;
 * GetToken then decodes what it returns. Both split the whole text anew on each call.
 */
#include "common/text.h"

#include <string_view>

namespace {

// Replaces the non-overlapping occurrences of From in one left-to-right pass.
std::string ReplaceAll(const std::string& Text, std::string_view From, std::string_view To) {
  std::string Result;
  Result.reserve(Text.size());
  std::size_t Pos = 0;
  for (;;) {
    std::size_t Hit = Text.find(From, Pos);
    if (Hit == std::string::npos) break;
    Result.append(Text, Pos, Hit - Pos);
    Result.append(To);
    // Resumes behind the match, so inserted text is never rescanned. From must not be empty: the
    // loop would never end.
    Pos = Hit + From.size();
  }
  Result.append(Text, Pos, std::string::npos);
  return Result;
}

// Compared as unsigned, so that bytes from 128 up are not blanks where char is signed.
bool IsBlank(char C) { return static_cast<unsigned char>(C) <= 32; }

constexpr char kQuote = '"';

}  // namespace

std::string EncodeSpecialChars(const std::string& Text) {
  return ReplaceAll(ReplaceAll(Text, " ", "@SP@"), "\r\n", "@CRLF@");
}

std::string DecodeSpecialChars(const std::string& Text) {
  return ReplaceAll(ReplaceAll(ReplaceAll(Text, "@SP@", " "), "@CRLF@", "\r\n"), "@COMMA@", ",");
}

std::vector<std::string> SplitDelimited(const std::string& Text, char Delimiter) {
  std::vector<std::string> Items;
  const std::size_t N = Text.size();
  auto SkipBlanks = [&](std::size_t& P) {
    while (P < N && IsBlank(Text[P])) ++P;
  };
  std::size_t P = 0;
  bool Start = true;
  while (P < N) {
    // Takes one delimiter per round, so "a,,b" gives "a", an empty item and "b".
    if (!Start && Text[P] == Delimiter) ++P;
    SkipBlanks(P);
    if (P >= N) {
      // Reached after a final delimiter: "a," gives "a" and an empty item.
      if (!Start) Items.emplace_back();
    } else if (Text[P] == kQuote) {
      std::string Item;
      std::size_t Q = P + 1;
      P = N;  // no closing quote: the item runs to the end
      while (Q < N) {
        if (Text[Q] == kQuote) {
          if (Q + 1 < N && Text[Q + 1] == kQuote) {
            Item.push_back(kQuote);
            Q += 2;
            continue;
          }
          P = Q + 1;
          break;
        }
        Item.push_back(Text[Q++]);
      }
      Items.push_back(std::move(Item));
    } else {
      std::size_t Q = P;
      while (Q < N && !IsBlank(Text[Q]) && Text[Q] != Delimiter) ++Q;
      Items.emplace_back(Text, P, Q - P);
      P = Q;
    }
    SkipBlanks(P);
    Start = false;
  }
  return Items;
}

int32_t GetTokenCount(const std::string& Text, char Delimiter) {
  // "a b,c" counts 2 items; without the encoding its space would make it 3.
  return static_cast<int32_t>(SplitDelimited(EncodeSpecialChars(Text), Delimiter).size());
}

std::string GetToken(const std::string& Text, int32_t Index, char Delimiter) {
  std::vector<std::string> Items = SplitDelimited(EncodeSpecialChars(Text), Delimiter);
  // The sign is tested first, as a negative Index would turn into a huge size_t.
  if (Index >= 0 && static_cast<std::size_t>(Index) < Items.size()) {
    return DecodeSpecialChars(Items[static_cast<std::size_t>(Index)]);
  }
  std::string Joined;
  for (const std::string& Item : Items) {
    Joined += Item;
    Joined += '\n';
  }
  return DecodeSpecialChars(Joined);
}
