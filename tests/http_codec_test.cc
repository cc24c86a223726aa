/*
 * Checks the HTTP codec without sockets, from request bytes in to answer bytes out. For requests,
 * a helper plays the server's part: it feeds a parser in pieces, keeps what is not taken, reads on
 * at a pause and records what it saw; a table of raw requests then compares that record for three
 * ways of cutting the same bytes. Single tests step through the pause by hand and measure what the
 * caller must keep. For answers, a second table compares the built head and body byte for byte
 * under a fixed date. Each parse has a parser of its own, so cases share no parsing state.
 */
#include "http/server/http_codec.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace {

constexpr std::size_t kMaxHead = 8 * 1024;
// 65536 bytes. The table rows write the sizes just above it as literals (65537, and the chunk size
// 11170 in hex), so a change here has to be carried over to them by hand; the rows about the
// head's limit are computed from kMaxHead and follow it.
constexpr std::size_t kMaxBody = 64 * 1024;

// Feeds Bytes in pieces of Step bytes as the server does: what the parser
// does not take is kept and handed in again with what follows. At the pause
// of a request that expects 100-continue it reads on, as a caller that has
// sent the interim answer does. Largest is the most the caller ever had to
// keep.
struct TParsed {
  THTTPParseState State;
  THTTPRequest Info;
  std::size_t Largest = 0;
  bool Paused = false;               // the parser stopped in kHeadComplete
  THTTPRequest AtPause;        // Info() there
  std::size_t TakenAtPause = 0;      // bytes taken up to the pause
};

// Step must not be 0, or At would never advance while the parser waits for more. Put may take less
// than it is offered, so the bytes it took are cut from the front of Pending and the next piece is
// appended behind the rest, which keeps the stream in order.
TParsed Parse(std::string_view Bytes, std::size_t Step) {
  THTTPRequestParser Parser(kMaxHead, kMaxBody);
  std::string Pending;
  TParsed Result;
  std::size_t Taken = 0;
  // Feeding ends as soon as the parser leaves kIncomplete, so bytes behind a finished or refused
  // request are never offered. When the bytes run out first, the state stays kIncomplete, which is
  // what the rows with a missing end expect.
  for (std::size_t At = 0; At < Bytes.size() && Parser.State() == THTTPParseState::kIncomplete; At += Step) {
    Pending.append(Bytes.substr(At, Step));
    // A second round happens only after a pause: Pending may already hold body bytes that came in
    // the same piece as the head. With the input in one piece there is no later pass of the outer
    // loop, so without this round such a body would never be read.
    for (;;) {
      const std::size_t Used = Parser.Put(Pending);
      EXPECT_LE(Used, Pending.size());
      Pending.erase(0, Used);
      Taken += Used;
      if (Parser.State() != THTTPParseState::kHeadComplete) break;
      EXPECT_FALSE(Result.Paused) << "paused twice";
      Result.Paused = true;
      // Taken before ReadBody, so that it shows what a caller can know when it decides about the
      // interim answer, apart from the Info read at the end.
      Result.AtPause = Parser.Info();
      Result.TakenAtPause = Taken;
      Parser.ReadBody();
    }
    // Measured after Put has had its turn, so it counts only the bytes left over for the caller,
    // not the size of the piece just appended.
    Result.Largest = std::max(Result.Largest, Pending.size());
  }
  Result.State = Parser.State();
  Result.Info = Parser.Info();
  return Result;
}

// One row of the request table. Method and URI are compared only when the request completes or
// pauses, and Version only when it completes; for a refusal the state alone counts. Version is the
// major and minor digit together, 11 for HTTP/1.1 and 10 for HTTP/1.0.
struct ParseCase {
  std::string Name;
  std::string Raw;
  THTTPParseState State;
  std::string Method;  // for kComplete, and at a pause
  std::string URI;
  bool Pauses = false;  // at the end of the head, for 100-continue
  int32_t Version = 11;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ParseCase. A failure then prints the row's name in place of a dump of its bytes, which run past
// 70000 in some rows.
void PrintTo(const ParseCase& Case, std::ostream* Out) { *Out << Case.Name; }

class ParseTable : public testing::TestWithParam<ParseCase> {};

// The same outcome whole, byte by byte, and in pieces of 7.
TEST_P(ParseTable, EndsTheSameHoweverTheBytesAreCut) {
  const ParseCase& Case = GetParam();
  // A step one larger than the input gives a single piece. Steps of 1 put a cut between every two
  // bytes, also inside CR LF pairs and chunk size lines, and steps of 7 leave pieces that begin
  // and end in the middle of lines.
  for (std::size_t Step : {Case.Raw.size() + 1, std::size_t{1}, std::size_t{7}}) {
    const TParsed Parsed = Parse(Case.Raw, Step);
    EXPECT_EQ(Parsed.State, Case.State) << "in pieces of " << Step;
    if (Case.State == THTTPParseState::kComplete) {
      EXPECT_EQ(Parsed.Info.Method, Case.Method);
      EXPECT_EQ(Parsed.Info.URI, Case.URI);
      EXPECT_EQ(Parsed.Info.Version, Case.Version);
      // ExpectContinue has to agree with the pause, not with the field as sent: a GET without a
      // body, a POST of length 0 and an HTTP/1.0 request all carry "Expect: 100-continue" and must
      // still come out with false here.
      EXPECT_EQ(Parsed.Info.ExpectContinue, Case.Pauses);
    }
    EXPECT_EQ(Parsed.Paused, Case.Pauses) << "in pieces of " << Step;
    // A pause that the row does not expect has already failed the check above; comparing its
    // fields with a row that may not give them would only add noise.
    if (Parsed.Paused && Case.Pauses) {
      EXPECT_EQ(Parsed.AtPause.Method, Case.Method);
      EXPECT_EQ(Parsed.AtPause.URI, Case.URI);
      EXPECT_TRUE(Parsed.AtPause.ExpectContinue);
      // The first empty line ends the head, and the 4 steps over its CR LF CR LF. In the row
      // ExpectsContinue the head is 70 bytes and the whole request 75, so the pause must come with
      // 70 taken and "hello" untouched, even when all of it arrived at once.
      EXPECT_EQ(Parsed.TakenAtPause, Case.Raw.find("\r\n\r\n") + 4) << "the pause is at the end of the head";
    }
  }
}

const std::string Long(70000, 'x');

// A POST with these Transfer-Encoding lines and a chunked body.
std::string WithCodings(const std::string& Lines) {
  // Lines must end each field with its own CR LF, since the CR LF added behind it is the empty
  // line that closes the head. The body is one chunk of 3 bytes and the last chunk, so a row that
  // is refused is refused for its fields and not for a broken body.
  return "POST /c HTTP/1.1\r\nHost: h\r\n" + Lines + "\r\n3\r\nabc\r\n0\r\n\r\n";
}

// A request line of exactly Size bytes, CR LF included.
std::string RequestLine(std::size_t Size) {
  // The shortest such line is 16 bytes, and the rest of Size is filled with letters in the target:
  // 8192 gives 8176 of them. Size must be at least 16, because the subtraction is unsigned and
  // would wrap to a huge count.
  const std::string Ends = "GET / HTTP/1.1\r\n";
  return "GET /" + std::string(Size - Ends.size(), 'a') + " HTTP/1.1\r\n";
}

// Sizes sit close to the limits. The 70000 bytes of Long are announced as 11170 in hex, above the
// 65536 allowed. In FieldsOverTheLimitAfterTheRequestLine the head is 16 + 3 + 8172 + 4 = 8195
// bytes, three too many, while its request line fits, hence kHeadTooLarge and not kURITooLong.
// Some rows break two rules to fix which refusal wins: a missing Host comes before both a refused
// method and an oversized body. The lambda turns Name into part of the test's name, so names must
// be unique and hold only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Requests, ParseTable,
    testing::Values(
        ParseCase{"Get", "GET /on/1-2?x=/scan HTTP/1.1\r\nHost: h\r\n\r\n", THTTPParseState::kComplete, "GET",
                  "/on/1-2"},
        ParseCase{"Head", "HEAD / HTTP/1.0\r\n\r\n", THTTPParseState::kComplete, "HEAD", "/", false, 10},
        ParseCase{"PostWithBody", "POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello",
                  THTTPParseState::kComplete, "POST", "/p"},
        ParseCase{"ChunkedBody",
                  "POST /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
                  THTTPParseState::kComplete, "POST", "/c"},
        ParseCase{"HeadNotEnded", "GET / HTTP/1.1\r\nHost: h\r\n", THTTPParseState::kIncomplete, "", ""},
        ParseCase{"BodyShort", "POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 9\r\n\r\nhello",
                  THTTPParseState::kIncomplete, "", ""},
        ParseCase{"OtherMethod", "PUT / HTTP/1.1\r\nHost: h\r\n\r\n", THTTPParseState::kNotAllowed, "", ""},
        ParseCase{"LowerCaseMethod", "get / HTTP/1.1\r\nHost: h\r\n\r\n", THTTPParseState::kNotAllowed, "", ""},
        ParseCase{"BadVersion", "GET / HTTP/9\r\n\r\n", THTTPParseState::kBadRequest, "", ""},
        ParseCase{"CredentialsNotBase64", "GET / HTTP/1.1\r\nHost: h\r\nAuthorization: Basic !!\r\n\r\n",
                  THTTPParseState::kBadRequest, "", ""},
        ParseCase{"BodyOverTheLimit", "POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 65537\r\n\r\n",
                  THTTPParseState::kBodyTooLarge, "", ""},
        ParseCase{"ChunksOverTheLimit",
                  "POST /p HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n11170\r\n" + Long + "\r\n0\r\n\r\n",
                  THTTPParseState::kBodyTooLarge, "", ""},
        // A chunk's size line and the trailer section are read whole, and
        // never kept beyond the head's limit while they wait for their end.
        ParseCase{"ChunkSizeLineOverTheLimit",
                  "POST /p HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n1;" +
                      std::string(kMaxHead, 'a'),
                  THTTPParseState::kBodyTooLarge, "", ""},
        ParseCase{"TrailersOverTheLimit",
                  "POST /p HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\nX: " +
                      std::string(kMaxHead, 'a'),
                  THTTPParseState::kBodyTooLarge, "", ""},
        ParseCase{"FieldsOverTheLimitAfterTheRequestLine",
                  "GET / HTTP/1.1\r\nX: " + std::string(kMaxHead - 20, 'a') + "\r\n\r\n",
                  THTTPParseState::kHeadTooLarge, "", ""},
        // Host: required once in HTTP/1.1, at most once in HTTP/1.0.
        ParseCase{"Http11WithoutHost", "GET / HTTP/1.1\r\n\r\n", THTTPParseState::kBadRequest, "", ""},
        ParseCase{"TwoHostLines", "GET / HTTP/1.1\r\nHost: h\r\nHost: h\r\n\r\n", THTTPParseState::kBadRequest,
                  "", ""},
        ParseCase{"Http10TwoHostLines", "GET / HTTP/1.0\r\nHost: h\r\nhost: g\r\n\r\n",
                  THTTPParseState::kBadRequest, "", ""},
        // Authorization: at most once, whatever its schemes.
        ParseCase{"TwoAuthorizationLines",
                  "GET / HTTP/1.1\r\nHost: h\r\nAuthorization: Basic dTpw\r\nauthorization: Basic dTpx\r\n\r\n",
                  THTTPParseState::kBadRequest, "", ""},
        ParseCase{"BasicThenOtherScheme",
                  "GET / HTTP/1.0\r\nAuthorization: Basic dTpw\r\nAuthorization: Bearer x\r\n\r\n",
                  THTTPParseState::kBadRequest, "", ""},
        ParseCase{"Http10WithHost", "GET /x HTTP/1.0\r\nHost: h\r\n\r\n", THTTPParseState::kComplete, "GET", "/x",
                  false, 10},
        ParseCase{"EmptyHost", "GET / HTTP/1.1\r\nHost:\r\n\r\n", THTTPParseState::kComplete, "GET", "/"},
        ParseCase{"NoHostAndABodyOverTheLimit", "POST /p HTTP/1.1\r\nContent-Length: 65537\r\n\r\n",
                  THTTPParseState::kBadRequest, "", ""},
        ParseCase{"OtherMethodWithoutHost", "PUT / HTTP/1.1\r\n\r\n", THTTPParseState::kBadRequest, "", ""},
        // 414 when the request line alone is over the head's limit, 431 when the fields make it so.
        ParseCase{"TargetOverTheLimit", "GET /" + std::string(kMaxHead, 'a') + " HTTP/1.1\r\nHost: h\r\n\r\n",
                  THTTPParseState::kURITooLong, "", ""},
        ParseCase{"RequestLineOneOverTheLimit", RequestLine(kMaxHead + 1) + "Host: h\r\n\r\n",
                  THTTPParseState::kURITooLong, "", ""},
        ParseCase{"RequestLineAtTheLimitThenFields", RequestLine(kMaxHead) + "Host: h\r\n\r\n",
                  THTTPParseState::kHeadTooLarge, "", ""},
        ParseCase{"RequestLineNotEndedOverTheLimit", "GET /" + std::string(kMaxHead, 'a'),
                  THTTPParseState::kURITooLong, "", ""},
        // The final transfer coding must be chunked, and chunked only that one.
        ParseCase{"Chunked", WithCodings("Transfer-Encoding: chunked\r\n"), THTTPParseState::kComplete, "POST",
                  "/c"},
        ParseCase{"ChunkedInCapitals", WithCodings("Transfer-Encoding: CHUNKED\r\n"), THTTPParseState::kComplete,
                  "POST", "/c"},
        ParseCase{"GzipThenChunked", WithCodings("Transfer-Encoding: gzip, chunked\r\n"),
                  THTTPParseState::kComplete, "POST", "/c"},
        ParseCase{"GzipThenChunkedOnTwoLines",
                  WithCodings("Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n"),
                  THTTPParseState::kComplete, "POST", "/c"},
        ParseCase{"Gzip", WithCodings("Transfer-Encoding: gzip\r\n"), THTTPParseState::kBadRequest, "", ""},
        ParseCase{"Identity", WithCodings("Transfer-Encoding: identity\r\n"), THTTPParseState::kBadRequest, "",
                  ""},
        ParseCase{"ChunkedThenGzip", WithCodings("Transfer-Encoding: chunked, gzip\r\n"),
                  THTTPParseState::kBadRequest, "", ""},
        ParseCase{"ChunkedThenGzipOnTwoLines",
                  WithCodings("Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n"),
                  THTTPParseState::kBadRequest, "", ""},
        ParseCase{"ChunkedTwice", WithCodings("Transfer-Encoding: chunked, chunked\r\n"),
                  THTTPParseState::kBadRequest, "", ""},
        ParseCase{"ChunkedTwiceOnTwoLines",
                  WithCodings("Transfer-Encoding: chunked, gzip\r\nTransfer-Encoding: chunked\r\n"),
                  THTTPParseState::kBadRequest, "", ""},
        ParseCase{"NoCoding", WithCodings("Transfer-Encoding: \r\n"), THTTPParseState::kBadRequest, "", ""},
        ParseCase{"ChunkedWithAParameter", WithCodings("Transfer-Encoding: chunked;x=1\r\n"),
                  THTTPParseState::kBadRequest, "", ""},
        ParseCase{"GzipAndALength",
                  "POST /p HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\nContent-Length: 5\r\n\r\nhello",
                  THTTPParseState::kBadRequest, "", ""},
        ParseCase{"ChunkedAndALength", WithCodings("Transfer-Encoding: chunked\r\nContent-Length: 15\r\n"),
                  THTTPParseState::kBadRequest, "", ""},
        ParseCase{"GzipWithoutABody", "GET / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\n",
                  THTTPParseState::kBadRequest, "", ""},
        // An absolute target is routed on its path.
        ParseCase{"AbsoluteForm", "GET http://192.0.2.1:8080/on/7A-76-19-0B-94-28 HTTP/1.1\r\nHost: 192.0.2.1\r\n\r\n",
                  THTTPParseState::kComplete, "GET", "/on/7A-76-19-0B-94-28"},
        ParseCase{"AbsoluteFormWithAQuery", "GET http://h/scan?x=/on/ HTTP/1.1\r\nHost: h\r\n\r\n",
                  THTTPParseState::kComplete, "GET", "/scan"},
        ParseCase{"AbsoluteFormWithoutAPath", "HEAD http://192.0.2.1:8080 HTTP/1.1\r\nHost: h\r\n\r\n",
                  THTTPParseState::kComplete, "HEAD", "/"},
        ParseCase{"AbsoluteFormWithOnlyAQuery", "GET http://h:8080?/scan HTTP/1.1\r\nHost: h\r\n\r\n",
                  THTTPParseState::kComplete, "GET", "/"},
        ParseCase{"AbsoluteFormHttpsInCapitals", "GET HTTPS://h/mac HTTP/1.1\r\nHost: h\r\n\r\n",
                  THTTPParseState::kComplete, "GET", "/mac"},
        ParseCase{"AbsoluteFormHttp10", "GET http://h/x HTTP/1.0\r\n\r\n", THTTPParseState::kComplete, "GET",
                  "/x", false, 10},
        ParseCase{"OriginFormStaysAsItCame", "GET /http://h/a%20b//c HTTP/1.1\r\nHost: h\r\n\r\n",
                  THTTPParseState::kComplete, "GET", "/http://h/a%20b//c"},
        ParseCase{"OtherSchemeStaysAsItCame", "GET ftp://h/x HTTP/1.1\r\nHost: h\r\n\r\n",
                  THTTPParseState::kComplete, "GET", "ftp://h/x"},
        // Expect: 100-continue pauses at the end of the head of a request with a body still to come.
        ParseCase{"ExpectsContinue",
                  "POST /p HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\nhello",
                  THTTPParseState::kComplete, "POST", "/p", true},
        ParseCase{"ExpectsContinueInCapitalsChunked",
                  "POST /c HTTP/1.1\r\nHost: h\r\nExpect: 100-Continue\r\nTransfer-Encoding: chunked\r\n\r\n"
                  "3\r\nabc\r\n0\r\n\r\n",
                  THTTPParseState::kComplete, "POST", "/c", true},
        ParseCase{"ExpectsContinueBodyNotSent",
                  "POST /p HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n",
                  THTTPParseState::kIncomplete, "POST", "/p", true},
        ParseCase{"ExpectsContinueChunksOverTheLimit",
                  "POST /p HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nTransfer-Encoding: chunked\r\n\r\n11170\r\n" +
                      Long + "\r\n0\r\n\r\n",
                  THTTPParseState::kBodyTooLarge, "POST", "/p", true},
        ParseCase{"ExpectsContinueWithoutABody", "GET / HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\n\r\n",
                  THTTPParseState::kComplete, "GET", "/"},
        ParseCase{"ExpectsContinueEmptyBody",
                  "POST /p HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 0\r\n\r\n",
                  THTTPParseState::kComplete, "POST", "/p"},
        ParseCase{"ExpectsContinueHttp10", "POST /p HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\nhello",
                  THTTPParseState::kComplete, "POST", "/p", false, 10},
        ParseCase{"ExpectsSomethingElse",
                  "POST /p HTTP/1.1\r\nHost: h\r\nExpect: 200-ok\r\nContent-Length: 5\r\n\r\nhello",
                  THTTPParseState::kComplete, "POST", "/p"},
        // Refusals known from the head alone come before its body.
        ParseCase{"OtherMethodBodyNotSent", "PUT /p HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\n",
                  THTTPParseState::kNotAllowed, "", ""},
        ParseCase{"ExpectsContinueOtherMethod",
                  "PUT /p HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n",
                  THTTPParseState::kNotAllowed, "", ""},
        ParseCase{"ExpectsContinueBodyOverTheLimit",
                  "POST /p HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 65537\r\n\r\n",
                  THTTPParseState::kBodyTooLarge, "", ""},
        ParseCase{"ExpectsContinueCredentialsNotBase64",
                  "POST /p HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nAuthorization: Basic !!\r\n"
                  "Content-Length: 5\r\n\r\n",
                  THTTPParseState::kBadRequest, "", ""}),
    [](const testing::TestParamInfo<ParseCase>& Info) { return Info.param.Name; });

// The head is 52 bytes, so the first piece of 1024 already carries 972 body bytes, and the other
// pieces hold nothing but body. Largest covers every piece, so 0 means that each was taken in full
// when it was offered. The body has to stay below kMaxBody, or the request would be refused
// instead of completed.
TEST(RequestParser, KeepsNoBodyBytes) {
  const std::string Body(60000, 'b');
  const TParsed Parsed = Parse("POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 60000\r\n\r\n" + Body, 1024);
  EXPECT_EQ(Parsed.State, THTTPParseState::kComplete);
  EXPECT_EQ(Parsed.Largest, 0u) << "body bytes left for the caller to keep";
}

// The caller decides at the pause: nothing more is taken until it reads on.
TEST(RequestParser, PausesForContinueUntilTheCallerReadsTheBody) {
  const std::string Head = "POST /p?q HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n";
  const std::string Bytes = Head + "hello";
  THTTPRequestParser Parser(kMaxHead, kMaxBody);
  // All 77 bytes are offered, but only the 72 of the head may be taken. These two checks are
  // ASSERTs because the steps below make sense only from the pause.
  ASSERT_EQ(Parser.Put(Bytes), Head.size());
  ASSERT_EQ(Parser.State(), THTTPParseState::kHeadComplete);
  EXPECT_EQ(Parser.Info().URI, "/p");
  EXPECT_EQ(Parser.Info().Version, 11);
  EXPECT_TRUE(Parser.Info().ExpectContinue);
  // Offering the body again must change neither the count nor the state: a caller that has not yet
  // decided can call Put without losing bytes.
  EXPECT_EQ(Parser.Put("hello"), 0u);
  EXPECT_EQ(Parser.State(), THTTPParseState::kHeadComplete);
  // ReadBody only lifts the pause and takes no bytes itself, so the state goes back to kIncomplete
  // and the body has to be handed in again from its first byte.
  Parser.ReadBody();
  EXPECT_EQ(Parser.State(), THTTPParseState::kIncomplete);
  // The length of 5 is met in two parts, 3 and then 2; the request may complete only with the
  // second.
  EXPECT_EQ(Parser.Put("hel"), 3u);
  EXPECT_EQ(Parser.State(), THTTPParseState::kIncomplete);
  EXPECT_EQ(Parser.Put("lo"), 2u);
  EXPECT_EQ(Parser.State(), THTTPParseState::kComplete);
}

TEST(ContinueAnswer, IsTheInterimStatusLineAlone) {
  // The empty line belongs to it: the final answer follows on the same connection, and a client
  // finds its start only behind that line.
  EXPECT_EQ(kHTTPContinueAnswer, "HTTP/1.1 100 Continue\r\n\r\n");
}

// The same 19 bytes are written as 28 characters with padding and as 26 without it; both must
// decode alike. A refusal tests false, which keeps it apart from decoded text. "QWx*" fails for a
// character outside the alphabet. "QWxhZ" fails for its length: four characters make three bytes,
// and the fifth alone brings 6 bits, too few for another byte.
TEST(Base64, DecodesWithAndWithoutPaddingAndRefusesOtherText) {
  EXPECT_EQ(DecodeBase64("QWxhZGRpbjpvcGVuIHNlc2FtZQ=="), "Aladdin:open sesame");
  EXPECT_EQ(DecodeBase64("QWxhZGRpbjpvcGVuIHNlc2FtZQ"), "Aladdin:open sesame");
  EXPECT_EQ(DecodeBase64(""), "");
  EXPECT_FALSE(DecodeBase64("QWx*"));
  EXPECT_FALSE(DecodeBase64("QWxhZ"));
}

// Answers byte for byte.

const char* const kDate = "Sun, 06 Nov 1994 08:49:37 GMT";

// One row of the answer table: what goes into BuildAnswer, then the exact Head, from the status
// line through the empty line, and the exact Body.
struct AnswerCase {
  std::string Name;
  THTTPAnswerFields Fields;
  std::string Head;
  std::string Body;
};

void PrintTo(const AnswerCase& Case, std::ostream* Out) { *Out << Case.Name; }

class AnswerTable : public testing::TestWithParam<AnswerCase> {};

TEST_P(AnswerTable, IsTheseBytes) {
  const AnswerCase& Case = GetParam();
  // The date is passed in rather than read from the clock, which is what lets a row spell out the
  // whole head. The comparison is exact, so the order of the fields counts too.
  const THTTPAnswer Answer = BuildAnswer(Case.Fields, kDate);
  EXPECT_EQ(Answer.Head, Case.Head);
  EXPECT_EQ(Answer.Body, Case.Body);
}

// Every row passes string literals, so nothing here depends on whether THTTPAnswerFields copies
// the text or only points at it.
THTTPAnswerFields Fields(int32_t Status, std::string_view Body, std::string_view Realm = "",
                         std::string_view Type = "", bool Head = false) {
  THTTPAnswerFields Result;
  Result.Status = Status;
  Result.Body = Body;
  Result.Realm = Realm;
  Result.ContentType = Type;
  Result.Head = Head;
  return Result;
}

// Content-Length has to match each body by count: the built error pages have 33 characters of
// markup around the status text, so "401 Unauthorized" with 16 gives 49 and "405 Method Not
// Allowed" with 22 gives 55. For HEAD the length stays that of the body left out, 16. A realm
// turns the answer into a 401 with a challenge although the row's status is 200, and status 42
// comes out as 500. A body given with its own type goes out unchanged, markup included, as the 8
// bytes of "<b>x</b>" show. When a text changes, its length must change with it.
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
        AnswerCase{"BadRequest", Fields(400, ""),
                   "HTTP/1.1 400 Bad Request\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
                   "Content-Type: text/html; charset=utf-8\r\nConnection: close\r\nContent-Length: 48\r\n\r\n",
                   "<HTML><BODY><B>400 Bad Request</B></BODY></HTML>"},
        AnswerCase{"URITooLong", Fields(414, ""),
                   "HTTP/1.1 414 URI Too Long\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
                   "Content-Type: text/html; charset=utf-8\r\nConnection: close\r\nContent-Length: 49\r\n\r\n",
                   "<HTML><BODY><B>414 URI Too Long</B></BODY></HTML>"},
        AnswerCase{"FailureAsPlainText", Fields(500, "<b>x</b>", "", "text/plain; charset=utf-8"),
                   "HTTP/1.1 500 Internal Server Error\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
                   "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: 8\r\n\r\n",
                   "<b>x</b>"},
        AnswerCase{"StatusOutOfRangeIs500", Fields(42, ""),
                   "HTTP/1.1 500 Internal Server Error\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
                   "Content-Type: text/html; charset=utf-8\r\nConnection: close\r\nContent-Length: 58\r\n\r\n",
                   "<HTML><BODY><B>500 Internal Server Error</B></BODY></HTML>"}),
    [](const testing::TestParamInfo<AnswerCase>& Info) { return Info.param.Name; });

// 784111777 is 9075 whole days after the start of 1970 plus 31777 seconds, which is 08:49:37. The
// text must be in GMT, whatever time zone the machine running the test is set to.
TEST(HttpDate, IsTheFixedFormInGmt) { EXPECT_EQ(FormatHttpDate(784111777), kDate); }

// The clock may pass into the next second between the calls, so it is read on both sides of Now
// and either second is accepted; comparing with a single reading would fail now and then.
TEST(HttpDate, TheCacheGivesTheCurrentSecond) {
  THTTPDateCache Cache;
  const std::time_t Before = std::time(nullptr);
  const std::string Text(Cache.Now());
  const std::time_t After = std::time(nullptr);
  EXPECT_TRUE(Text == FormatHttpDate(Before) || Text == FormatHttpDate(After)) << Text;
}

}  // namespace
