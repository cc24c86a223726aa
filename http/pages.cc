/*
 * Writes the two HTML pages line by line, and their scripts work as a pair. The help page loads
 * the MAC page in an invisible frame; while no MAC text is known, the links of the help page carry
 * the word MacAddress and the framed page keeps reloading itself. Once the server knows the text,
 * the framed page passes it to setMacAddress of its parent, which puts it into the links. The word
 * MacAddress must therefore be the same in MacText and in both scripts.
 */
#include "http/pages.h"

#include "common/build_config.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

namespace {

// The lines of a page; Text() gives them each followed by a line feed.
class TPage {
 public:
  void Add(const std::string& Line) { Lines += Line + "\n"; }
  const std::string& Text() const { return Lines; }

 private:
  std::string Lines;
};

// printf into a string, for the lines that carry the port and the MAC text.
__attribute__((format(printf, 1, 2))) std::string Format(const char* Pattern, ...) {
  va_list Args;
  va_start(Args, Pattern);
  va_list Copy;
  va_copy(Copy, Args);
  // The first pass writes nothing and only measures. It works on a copy because vsnprintf uses up
  // the argument list, which the second pass needs from its start.
  const int Length = std::vsnprintf(nullptr, 0, Pattern, Copy);
  va_end(Copy);
  // One char more than the text for the terminating null, which the return leaves out again: a
  // text of 5 chars takes a buffer of 6. A negative Length, an error of vsnprintf, counts as 0 and
  // gives an empty string.
  std::vector<char> Buffer(static_cast<std::size_t>(Length > 0 ? Length : 0) + 1);
  std::vsnprintf(Buffer.data(), Buffer.size(), Pattern, Args);
  va_end(Args);
  return std::string(Buffer.data(), Buffer.size() - 1);
}

// The stored MAC text, or the placeholder word the pages' scripts look for.
std::string MacText(const std::string& MacAddress) { return MacAddress.empty() ? "MacAddress" : MacAddress; }

// Lines 1 to 5, the same on both pages.
void AddHead(TPage& Page, const std::string& Title) {
  Page.Add("<html>");
  Page.Add("  <head>");
  Page.Add("    <meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\" />");
  Page.Add("    <meta name=\"viewport\" content=\"width=device-width, initial-scale=1, maximum-scale=1 user-scalable=no\">");
  Page.Add("    <title>" + Title + "</title> ");
}

}  // namespace

const char* HomePageAddress() { return VOLO_HOME_PAGE; }

std::string HelpPage(const std::string& Title, int32_t Port, const std::string& MacAddress) {
  const std::string Mac = MacText(MacAddress);
  const std::string Home = HomePageAddress();
  TPage Page;
  AddHead(Page, Title);
  Page.Add("    <style> ");
  Page.Add("      .title{ ");
  Page.Add("        margin-bottom:8px; ");
  Page.Add("      } ");
  Page.Add("      .section{ ");
  Page.Add("        margin-top:20px; ");
  Page.Add("        margin-bottom:8px; ");
  Page.Add("      } ");
  Page.Add("      .step1{ ");
  Page.Add("        margin-left:20px; ");
  Page.Add("      } ");
  Page.Add("      .command{ ");
  Page.Add("        margin-left:114px; ");
  Page.Add("      } ");
  Page.Add("      .copyright{ ");
  Page.Add("        margin-left:300px; ");
  Page.Add("      } ");
  Page.Add("    </style>");
  Page.Add("    <script>");
  Page.Add("      function init()");
  Page.Add("      {");
  // The links are written with localhost; this swaps in the host name the browser used, so that
  // they also work from another device. The port stays as written.
  Page.Add("        document.body.innerHTML = document.body.innerHTML.replace(/localhost/g, document.domain);");
  Page.Add("      }");
  Page.Add("      function setMacAddress(MacAddress)");
  Page.Add("      {");
  // Looked up on each call, because init replaces the content of the body and with it this
  // element.
  Page.Add("        var example = document.getElementById(\"example\");");
  // Replaces only inside the example block, so the word MacAddress in the usage and description
  // texts stays. If the page was built with a known MAC text, the links no longer hold the word
  // and nothing changes.
  Page.Add("        example.innerHTML = example.innerHTML.replace(/MacAddress/g, MacAddress);");
  Page.Add("      }");
  Page.Add("    </script>");
  Page.Add("  </head>");
  Page.Add("  <body onload=\"init()\">");
  Page.Add("    <div class=\"title\">" + Title + "</div>");
  Page.Add("    <div class=\"copyright\"><a href=\"" + Home + "\" target=\"_blank\">" + Home + "</a></div>");
  Page.Add("    <div class=\"section\">Supported models:</div>");
  Page.Add("      <div class=\"step1\">S20</div>");
  Page.Add("    <div class=\"section\">Usage:</div>");
  Page.Add(Format("    <div class=\"step1\">http://localhost:%d/Command[/MacAddress]</div> ", Port));
  Page.Add("    <div class=\"section\">Description:</div>");
  Page.Add("    <div class=\"step1\">Command - <b>scan</b>/<b>on</b>/<b>off</b></div>");
  Page.Add("    <div class=\"command\"><b>scan</b> - Scans the WiFi socket</div>");
  Page.Add("    <div class=\"command\"><b>on</b> - Turns the WiFi socket On</div>");
  Page.Add("    <div class=\"command\"><b>off</b> - Turns the WiFi socket Off</div>");
  Page.Add("    <div class=\"step1\">MacAddress - MacAddress of WiFi socket</div>");
  Page.Add("    <div class=\"section\">Example:</div>");
  Page.Add("      <div id=\"example\"> ");
  Page.Add(Format("        <div class=\"step1\"><a href=\"http://localhost:%d/scan\" target=\"_blank\">http://localhost:%d/scan</a></div> ",
                  Port, Port));
  // Port and MAC text are each passed twice, for the link target and for the text shown. The MAC
  // text is an argument and not part of the pattern, so a percent sign in it would be printed as
  // it is.
  Page.Add(Format("        <div class=\"step1\"><a href=\"http://localhost:%d/on/%s\" target=\"_blank\">http://localhost:%d/on/%s</a></div> ",
                  Port, Mac.c_str(), Port, Mac.c_str()));
  Page.Add(Format("        <div class=\"step1\"><a href=\"http://localhost:%d/off/%s\" target=\"_blank\">http://localhost:%d/off/%s</a></div> ",
                  Port, Mac.c_str(), Port, Mac.c_str()));
  Page.Add("      </div>");
  // Zero size hides the frame, whose only use is its script. The relative address keeps it on the
  // same host and port as this page, which the browser requires before the frame may call a
  // function of its parent.
  Page.Add("    <iframe src=\"./mac\" width=\"0\" height=\"0\" frameborder=\"0\"></iframe>");
  Page.Add("  </body>");
  Page.Add("</html>");
  return Page.Text();
}

std::string MacPage(const std::string& Title, const std::string& MacAddress) {
  const std::string Mac = MacText(MacAddress);
  TPage Page;
  AddHead(Page, Title);
  Page.Add("    <script>");
  Page.Add("      function init()");
  Page.Add("      {");
  Page.Add("        var mac = \"" + Mac + "\";");
  Page.Add("        if (mac == \"MacAddress\")");
  // Each load sets one timer of 2000 ms, and the reload runs init again, so the page asks about
  // every two seconds until the server puts a real MAC text into it. Then the other branch runs
  // and the reloading ends.
  Page.Add("          setTimeout(\"document.location.reload();\", 2000);");
  Page.Add("        else");
  Page.Add("          parent.setMacAddress(\"" + Mac + "\");");
  Page.Add("        ");
  Page.Add("      }");
  Page.Add("    </script>");
  Page.Add("  </head>");
  Page.Add("  <body onload=\"init()\">");
  Page.Add("  </body>");
  Page.Add("</html>");
  return Page.Text();
}
