/*
 * Compares the two HTML pages, help and MAC, with complete copies of their text kept here as lists
 * of lines. HelpLines and MacLines fill the title, port and MAC address into the copies, Join
 * makes one text of them, and the table runs both page functions on the same rows. The pages work
 * together in the browser: the help page loads the MAC page in a hidden frame, whose script passes
 * the address back to it. A change to either page's text has to be made in these lists too.
 */
#include "http/pages.h"

#include "common/build_config.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/support/test_names.h"

namespace {

// Comes from the build configuration, so the expected link follows the configured address.
const std::string kHome = VOLO_HOME_PAGE;

// Puts a line feed after every line, the last one included, as the pages themselves end. An empty
// list gives empty text.
std::string Join(const std::vector<std::string>& Lines) {
  std::string Text;
  for (const std::string& Line : Lines) Text += Line + "\n";
  return Text;
}

// The help page line by line; P is the port in decimal, Mac the text the links carry.
std::vector<std::string> HelpLines(const std::string& Title, const std::string& P, const std::string& Mac) {
  return {
      R"L(<html>)L",  // 1
      R"L(  <head>)L",  // 2
      R"L(    <meta http-equiv="Content-Type" content="text/html; charset=utf-8" />)L",  // 3
      R"L(    <meta name="viewport" content="width=device-width, initial-scale=1, maximum-scale=1 user-scalable=no">)L",  // 4
      std::string(R"L(    <title>)L") + Title + R"L(</title> )L",  // 5
      R"L(    <style> )L",  // 6
      R"L(      .title{ )L",  // 7
      R"L(        margin-bottom:8px; )L",  // 8
      R"L(      } )L",  // 9
      R"L(      .section{ )L",  // 10
      R"L(        margin-top:20px; )L",  // 11
      R"L(        margin-bottom:8px; )L",  // 12
      R"L(      } )L",  // 13
      R"L(      .step1{ )L",  // 14
      R"L(        margin-left:20px; )L",  // 15
      R"L(      } )L",  // 16
      R"L(      .command{ )L",  // 17
      R"L(        margin-left:114px; )L",  // 18
      R"L(      } )L",  // 19
      R"L(      .copyright{ )L",  // 20
      R"L(        margin-left:300px; )L",  // 21
      R"L(      } )L",  // 22
      R"L(    </style>)L",  // 23
      R"L(    <script>)L",  // 24
      R"L(      function init())L",  // 25
      R"L(      {)L",  // 26
      R"L(        document.body.innerHTML = document.body.innerHTML.replace(/localhost/g, document.domain);)L",  // 27
      R"L(      })L",  // 28
      R"L(      function setMacAddress(MacAddress))L",  // 29
      R"L(      {)L",  // 30
      R"L(        var example = document.getElementById("example");)L",  // 31
      R"L(        example.innerHTML = example.innerHTML.replace(/MacAddress/g, MacAddress);)L",  // 32
      R"L(      })L",  // 33
      R"L(    </script>)L",  // 34
      R"L(  </head>)L",  // 35
      R"L(  <body onload="init()">)L",  // 36
      std::string(R"L(    <div class="title">)L") + Title + R"L(</div>)L",  // 37
      std::string(R"L(    <div class="copyright"><a href=")L") + kHome + R"L(" target="_blank">)L" + kHome + R"L(</a></div>)L",  // 38
      R"L(    <div class="section">Supported models:</div>)L",  // 39
      R"L(      <div class="step1">S20</div>)L",  // 40
      R"L(    <div class="section">Usage:</div>)L",  // 41
      std::string(R"L(    <div class="step1">http://localhost:)L") + P + R"L(/Command[/MacAddress]</div> )L",  // 42
      R"L(    <div class="section">Description:</div>)L",  // 43
      R"L(    <div class="step1">Command - <b>scan</b>/<b>on</b>/<b>off</b></div>)L",  // 44
      R"L(    <div class="command"><b>scan</b> - Scans the WiFi socket</div>)L",  // 45
      R"L(    <div class="command"><b>on</b> - Turns the WiFi socket On</div>)L",  // 46
      R"L(    <div class="command"><b>off</b> - Turns the WiFi socket Off</div>)L",  // 47
      R"L(    <div class="step1">MacAddress - MacAddress of WiFi socket</div>)L",  // 48
      R"L(    <div class="section">Example:</div>)L",  // 49
      R"L(      <div id="example"> )L",  // 50
      std::string(R"L(        <div class="step1"><a href="http://localhost:)L") + P + R"L(/scan" target="_blank">http://localhost:)L" + P + R"L(/scan</a></div> )L",  // 51
      std::string(R"L(        <div class="step1"><a href="http://localhost:)L") + P + R"L(/on/)L" + Mac + R"L(" target="_blank">http://localhost:)L" + P + R"L(/on/)L" + Mac + R"L(</a></div> )L",  // 52
      std::string(R"L(        <div class="step1"><a href="http://localhost:)L") + P + R"L(/off/)L" + Mac + R"L(" target="_blank">http://localhost:)L" + P + R"L(/off/)L" + Mac + R"L(</a></div> )L",  // 53
      R"L(      </div>)L",  // 54
      R"L(    <iframe src="./mac" width="0" height="0" frameborder="0"></iframe>)L",  // 55
      R"L(  </body>)L",  // 56
      R"L(</html>)L",  // 57
  };
}

// The page in the hidden frame. While no address is known its script compares "MacAddress" with
// itself, finds them equal and reloads after 2000 ms. Once an address such as 12-34-56-78-9A-BC is
// filled in, the comparison fails and the script calls setMacAddress of the help page, which puts
// the address into the example links. The placeholder must therefore be the same word here, in the
// script's comparison and in the help page.
std::vector<std::string> MacLines(const std::string& Title, const std::string& Mac) {
  return {
      R"L(<html>)L",  // 1
      R"L(  <head>)L",  // 2
      R"L(    <meta http-equiv="Content-Type" content="text/html; charset=utf-8" />)L",  // 3
      R"L(    <meta name="viewport" content="width=device-width, initial-scale=1, maximum-scale=1 user-scalable=no">)L",  // 4
      std::string(R"L(    <title>)L") + Title + R"L(</title> )L",  // 5
      R"L(    <script>)L",  // 6
      R"L(      function init())L",  // 7
      R"L(      {)L",  // 8
      std::string(R"L(        var mac = ")L") + Mac + R"L(";)L",  // 9
      R"L(        if (mac == "MacAddress"))L",  // 10
      R"L(          setTimeout("document.location.reload();", 2000);)L",  // 11
      R"L(        else)L",  // 12
      std::string(R"L(          parent.setMacAddress(")L") + Mac + R"L(");)L",  // 13
      R"L(        )L",  // 14
      R"L(      })L",  // 15
      R"L(    </script>)L",  // 16
      R"L(  </head>)L",  // 17
      R"L(  <body onload="init()">)L",  // 18
      R"L(  </body>)L",  // 19
      R"L(</html>)L",  // 20
  };
}

// One set of inputs for both pages. Stored and Shown differ only when nothing is stored: the page
// then shows the placeholder MacAddress.
struct PageCase {
  std::string Title;
  int32_t Port;
  std::string Stored;  // TCommandServer.MacAddress
  std::string Shown;   // what the page carries for it
};

// The title is left out of failure reports; port and stored address follow the order of the
// fields.
void PrintTo(const PageCase& Case, std::ostream* Out) { *Out << Case.Port << " " << Case.Stored; }

class PageTable : public testing::TestWithParam<PageCase> {};

TEST_P(PageTable, HelpPageIsTheLinesByteForByte) {
  const PageCase& Case = GetParam();
  EXPECT_EQ(HelpPage(Case.Title, Case.Port, Case.Stored),
            Join(HelpLines(Case.Title, std::to_string(Case.Port), Case.Shown)));
}

// The MAC page takes no port, so rows that differ only in Port expect the same text here.
TEST_P(PageTable, MacPageIsTheLinesByteForByte) {
  const PageCase& Case = GetParam();
  EXPECT_EQ(MacPage(Case.Title, Case.Stored), Join(MacLines(Case.Title, Case.Shown)));
}

// The ports include 1 and 65535, the lowest and highest usable ones. The address with colons shows
// that the stored text is carried as it is, not rewritten with hyphens.
INSTANTIATE_TEST_SUITE_P(
    Pages, PageTable,
    testing::Values(PageCase{"VoloCtl v1.0.0.0", 8080, "", "MacAddress"},
                    PageCase{"VoloCtl v1.0.0.0", 8080, "12-34-56-78-9A-BC", "12-34-56-78-9A-BC"},
                    PageCase{"Other v2.3.4.5", 1, "7A:76:19:0B:94:28", "7A:76:19:0B:94:28"},
                    PageCase{"VoloCtl v1.0.0.0", 65535, "", "MacAddress"}),
    [](const auto& Info) {
      // googletest wants unique test names made of letters, digits and underscores, so the title
      // with its blanks and dots cannot serve directly. The first and last rows differ in the port
      // alone, which is why it belongs to the name.
      return CaseName(Info.index, {Info.param.Title, std::to_string(Info.param.Port), Info.param.Stored});
    });

// Checks the page functions without Join or the lists, so a mistake shared by a list and its page
// can still show. The counts 57 and 20 are the last line numbers noted in HelpLines and MacLines,
// and a line added to a page changes both places. The searches for a carriage return keep the line
// ends to a bare line feed.
TEST(Pages, HaveTheirLineCountsAndEndInOneLineFeed) {
  const std::string Help = HelpPage("VoloCtl v1.0.0.0", 8080, "");
  const std::string Mac = MacPage("VoloCtl v1.0.0.0", "");
  EXPECT_EQ(std::count(Help.begin(), Help.end(), '\n'), 57);
  EXPECT_EQ(std::count(Mac.begin(), Mac.end(), '\n'), 20);
  EXPECT_TRUE(Help.ends_with("</html>\n"));
  EXPECT_FALSE(Help.ends_with("\n\n"));
  EXPECT_EQ(Help.find('\r'), std::string::npos);
  EXPECT_EQ(Mac.find('\r'), std::string::npos);
}

// Compares the characters; EXPECT_EQ on two C strings would compare their addresses.
TEST(Pages, HomePageAddressIsTheProductSite) { EXPECT_STREQ(HomePageAddress(), kHome.c_str()); }

}  // namespace
