#include "platform/http_codec.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace {

constexpr std::size_t kMaxHead = 8 * 1024;
constexpr std::size_t kMaxBody = 64 * 1024;

// Feeds Bytes in pieces of Step bytes as the server does: what the parser
// does not take is kept and handed in again with what follows. Largest is
// the most the caller ever had to keep.
struct TParsed {
  TIdHTTPParseState State;
  TIdHTTPRequestInfo Info;
  std::size_t Largest = 0;
};

TParsed Parse(std::string_view Bytes, std::size_t Step) {
  TIdHTTPRequestParser Parser(kMaxHead, kMaxBody);
  std::string Pending;
  TParsed Result;
  for (std::size_t At = 0; At < Bytes.size() && Parser.State() == TIdHTTPParseState::psIncomplete; At += Step) {
    Pending.append(Bytes.substr(At, Step));
    const std::size_t Taken = Parser.Put(Pending);
    EXPECT_LE(Taken, Pending.size());
    Pending.erase(0, Taken);
    Result.Largest = std::max(Result.Largest, Pending.size());
  }
  Result.State = Parser.State();
  Result.Info = Parser.Info();
  return Result;
}

struct ParseCase {
  std::string Name;
  std::string Raw;
  TIdHTTPParseState State;
  std::string Command;  // for psComplete
  std::string URI;
};

void PrintTo(const ParseCase& Case, std::ostream* Out) { *Out << Case.Name; }

class ParseTable : public testing::TestWithParam<ParseCase> {};

// The same outcome whole, byte by byte, and in pieces of 7.
TEST_P(ParseTable, EndsTheSameHoweverTheBytesAreCut) {
  const ParseCase& Case = GetParam();
  for (std::size_t Step : {Case.Raw.size() + 1, std::size_t{1}, std::size_t{7}}) {
    const TParsed Parsed = Parse(Case.Raw, Step);
    EXPECT_EQ(Parsed.State, Case.State) << "in pieces of " << Step;
    if (Case.State == TIdHTTPParseState::psComplete) {
      EXPECT_EQ(Parsed.Info.Command, Case.Command);
      EXPECT_EQ(Parsed.Info.URI, Case.URI);
    }
  }
}

const std::string Long(70000, 'x');

INSTANTIATE_TEST_SUITE_P(
    Requests, ParseTable,
    testing::Values(
        ParseCase{"Get", "GET /on/1-2?x=/scan HTTP/1.1\r\nHost: h\r\n\r\n", TIdHTTPParseState::psComplete, "GET",
                  "/on/1-2"},
        ParseCase{"Head", "HEAD / HTTP/1.0\r\n\r\n", TIdHTTPParseState::psComplete, "HEAD", "/"},
        ParseCase{"PostWithBody", "POST /p HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", TIdHTTPParseState::psComplete,
                  "POST", "/p"},
        ParseCase{"ChunkedBody", "POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
                  TIdHTTPParseState::psComplete, "POST", "/c"},
        ParseCase{"HeadNotEnded", "GET / HTTP/1.1\r\nHost: h\r\n", TIdHTTPParseState::psIncomplete, "", ""},
        ParseCase{"BodyShort", "POST /p HTTP/1.1\r\nContent-Length: 9\r\n\r\nhello", TIdHTTPParseState::psIncomplete,
                  "", ""},
        ParseCase{"OtherMethod", "PUT / HTTP/1.1\r\n\r\n", TIdHTTPParseState::psNotAllowed, "", ""},
        ParseCase{"LowerCaseMethod", "get / HTTP/1.1\r\n\r\n", TIdHTTPParseState::psNotAllowed, "", ""},
        ParseCase{"BadVersion", "GET / HTTP/9\r\n\r\n", TIdHTTPParseState::psBadRequest, "", ""},
        ParseCase{"CredentialsNotBase64", "GET / HTTP/1.1\r\nAuthorization: Basic !!\r\n\r\n",
                  TIdHTTPParseState::psBadRequest, "", ""},
        ParseCase{"BodyOverTheLimit", "POST /p HTTP/1.1\r\nContent-Length: 65537\r\n\r\n",
                  TIdHTTPParseState::psBodyTooLarge, "", ""},
        ParseCase{"ChunksOverTheLimit",
                  "POST /p HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n11170\r\n" + Long + "\r\n0\r\n\r\n",
                  TIdHTTPParseState::psBodyTooLarge, "", ""},
        ParseCase{"HeadOverTheLimit", "GET /" + std::string(kMaxHead, 'a') + " HTTP/1.1\r\n\r\n",
                  TIdHTTPParseState::psHeadTooLarge, "", ""},
        ParseCase{"FieldsOverTheLimitAfterTheRequestLine",
                  "GET / HTTP/1.1\r\nX: " + std::string(kMaxHead - 20, 'a') + "\r\n\r\n",
                  TIdHTTPParseState::psHeadTooLarge, "", ""}),
    [](const testing::TestParamInfo<ParseCase>& Info) { return Info.param.Name; });

TEST(RequestParser, TakesTheCredentialsOfTheFirstBasicAuthorization) {
  const TParsed Parsed = Parse(
      "GET / HTTP/1.1\r\nAuthorization: basic dTpwOnE=\r\nAuthorization: Basic Og==\r\n\r\n", 3);
  ASSERT_EQ(Parsed.State, TIdHTTPParseState::psComplete);
  EXPECT_TRUE(Parsed.Info.AuthExists);
  EXPECT_EQ(Parsed.Info.AuthUsername, "u");
  EXPECT_EQ(Parsed.Info.AuthPassword, "p:q");
}

TEST(RequestParser, KeepsNoBodyBytes) {
  const std::string Body(60000, 'b');
  const TParsed Parsed = Parse("POST /p HTTP/1.1\r\nContent-Length: 60000\r\n\r\n" + Body, 1024);
  EXPECT_EQ(Parsed.State, TIdHTTPParseState::psComplete);
  EXPECT_EQ(Parsed.Largest, 0u) << "body bytes left for the caller to keep";
}

TEST(Base64, DecodesWithAndWithoutPaddingAndRefusesOtherText) {
  EXPECT_EQ(DecodeBase64("QWxhZGRpbjpvcGVuIHNlc2FtZQ=="), "Aladdin:open sesame");
  EXPECT_EQ(DecodeBase64("QWxhZGRpbjpvcGVuIHNlc2FtZQ"), "Aladdin:open sesame");
  EXPECT_EQ(DecodeBase64(""), "");
  EXPECT_FALSE(DecodeBase64("QWx*"));
  EXPECT_FALSE(DecodeBase64("QWxhZ"));
}

// Answers byte for byte.

const char* const Date = "Sun, 06 Nov 1994 08:49:37 GMT";

struct AnswerCase {
  std::string Name;
  TIdHTTPAnswerFields Fields;
  std::string Head;
  std::string Body;
};

void PrintTo(const AnswerCase& Case, std::ostream* Out) { *Out << Case.Name; }

class AnswerTable : public testing::TestWithParam<AnswerCase> {};

TEST_P(AnswerTable, IsTheseBytes) {
  const AnswerCase& Case = GetParam();
  const TIdHTTPAnswer Answer = BuildAnswer(Case.Fields, Date);
  EXPECT_EQ(Answer.Head, Case.Head);
  EXPECT_EQ(Answer.Body, Case.Body);
}

TIdHTTPAnswerFields Fields(int32_t Status, std::string_view Body, std::string_view Realm = "",
                           std::string_view Type = "", bool Head = false) {
  TIdHTTPAnswerFields Result;
  Result.Status = Status;
  Result.Body = Body;
  Result.Realm = Realm;
  Result.ContentType = Type;
  Result.Head = Head;
  return Result;
}

INSTANTIATE_TEST_SUITE_P(
    Answers, AnswerTable,
    testing::Values(
        AnswerCase{"Page", Fields(200, "<html>\n"),
                   "HTTP/1.1 200 OK\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
                   "Content-Type: text/html; charset=ISO-8859-1\r\nConnection: close\r\nContent-Length: 7\r\n\r\n",
                   "<html>\n"},
        AnswerCase{"HeadLeavesOutTheBody", Fields(200, "{\"result\": true}", "", "", true),
                   "HTTP/1.1 200 OK\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
                   "Content-Type: text/html; charset=ISO-8859-1\r\nConnection: close\r\nContent-Length: 16\r\n\r\n",
                   ""},
        AnswerCase{"Challenge", Fields(200, "", "VoloCtl"),
                   "HTTP/1.1 401 Unauthorized\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
                   "Content-Type: text/html; charset=utf-8\r\nWWW-Authenticate: Basic realm=\"VoloCtl\"\r\n"
                   "Connection: close\r\nContent-Length: 49\r\n\r\n",
                   "<HTML><BODY><B>401 Unauthorized</B></BODY></HTML>"},
        AnswerCase{"NotAllowed", Fields(405, ""),
                   "HTTP/1.1 405 Method Not Allowed\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
                   "Content-Type: text/html; charset=utf-8\r\nAllow: GET, HEAD, POST\r\n"
                   "Connection: close\r\nContent-Length: 55\r\n\r\n",
                   "<HTML><BODY><B>405 Method Not Allowed</B></BODY></HTML>"},
        AnswerCase{"FailureAsPlainText", Fields(500, "<b>x</b>", "", "text/plain; charset=utf-8"),
                   "HTTP/1.1 500 Internal Server Error\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
                   "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: 8\r\n\r\n",
                   "<b>x</b>"},
        AnswerCase{"StatusOutOfRangeIs500", Fields(42, ""),
                   "HTTP/1.1 500 Internal Server Error\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
                   "Content-Type: text/html; charset=utf-8\r\nConnection: close\r\nContent-Length: 58\r\n\r\n",
                   "<HTML><BODY><B>500 Internal Server Error</B></BODY></HTML>"}),
    [](const testing::TestParamInfo<AnswerCase>& Info) { return Info.param.Name; });

TEST(HttpDate, IsTheFixedFormInGmt) { EXPECT_EQ(FormatHttpDate(784111777), Date); }

TEST(HttpDate, TheCacheGivesTheCurrentSecond) {
  TIdHTTPDateCache Cache;
  const std::time_t Before = std::time(nullptr);
  const std::string Text(Cache.Now());
  const std::time_t After = std::time(nullptr);
  EXPECT_TRUE(Text == FormatHttpDate(Before) || Text == FormatHttpDate(After)) << Text;
}

}  // namespace
