// The help page as a browser shows it: headless Chromium loads it from the
// simulated LAN's controller address and runs its scripts.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/sim_lan.h"

namespace {

const std::string kMac = "7A-76-19-0B-94-28";
const std::string kBase = "http://192.0.2.1:8080";

class BrowserTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(access("/usr/bin/chromium", X_OK), 0) << "scripts/setup installs chromium";
    char Template[] = "/tmp/volo-browser-XXXXXX";
    ASSERT_NE(mkdtemp(Template), nullptr);
    Profile = Template;
  }
  void TearDown() override { Lan.RunInController({"/bin/rm", "-rf", Profile}, 10000); }

  std::unique_ptr<TProcess> Serve() {
    auto Server = Lan.SpawnInController({VoloCtlPath(), "-l", "8080", "-t", "3"});
    EXPECT_TRUE(Server->WaitForStdout("Listening...\n", 10000));
    return Server;
  }

  // The page's markup after its scripts have run.
  std::string LoadedPage(const std::string& Path) {
    const TRunResult Result = Lan.RunInController(
        {"/usr/bin/chromium", "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
         "--disable-background-networking", "--disable-component-update", "--disable-sync",
         "--user-data-dir=" + Profile, "--virtual-time-budget=5000", "--dump-dom", kBase + Path},
        60000);
    EXPECT_EQ(Result.ExitStatus, 0) << Result.Stderr;
    return Result.Stdout;
  }

  TSimLan Lan{1};
  std::string Profile;
};

TEST_F(BrowserTest, TheHelpPageNamesTheServersAddressAndTheScannedSocket) {
  auto Socket = Lan.StartSocket(1, {"--mac", kMac});
  auto Server = Serve();
  const std::string Page = LoadedPage("/");
  EXPECT_THAT(Page, testing::HasSubstr("<div class=\"step1\">" + kBase + "/Command[/MacAddress]</div>"));
  EXPECT_THAT(Page, testing::HasSubstr("<a href=\"" + kBase + "/scan\" target=\"_blank\">" + kBase + "/scan</a>"));
  EXPECT_THAT(Page, testing::HasSubstr("<a href=\"" + kBase + "/on/" + kMac + "\" target=\"_blank\">" + kBase +
                                       "/on/" + kMac + "</a>"));
  EXPECT_THAT(Page, testing::HasSubstr("<a href=\"" + kBase + "/off/" + kMac + "\""));
  EXPECT_THAT(Page.substr(Page.find("<body")), testing::Not(testing::HasSubstr("localhost")));
  // The description outside the example links keeps the placeholder word.
  EXPECT_THAT(Page, testing::HasSubstr("MacAddress - MacAddress of WiFi socket"));
}

TEST_F(BrowserTest, BeforeAnyScanTheLinksKeepThePlaceholderUntilOneReportsASocket) {
  auto Server = Serve();
  EXPECT_THAT(LoadedPage("/x/y"), testing::HasSubstr("<a href=\"" + kBase + "/on/MacAddress\""));
  auto Socket = Lan.StartSocket(1, {"--mac", kMac});
  const TRunResult Scan = Lan.RunInController({"/usr/bin/curl", "-s", kBase + "/scan"}, 20000);
  EXPECT_THAT(Scan.Stdout, testing::HasSubstr(kMac));
  EXPECT_THAT(LoadedPage("/x/y"), testing::HasSubstr("<a href=\"" + kBase + "/on/" + kMac + "\""));
}

}  // namespace
