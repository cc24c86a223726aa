// The broker's password file: read with care, whatever path is named.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "mqtt/broker_password.h"

namespace {

class BrokerPasswordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string Template = "/tmp/volo-password-test-XXXXXX";
    ASSERT_NE(mkdtemp(Template.data()), nullptr);
    Directory = Template;
  }
  void TearDown() override {
    std::error_code Ignored;
    std::filesystem::remove_all(Directory, Ignored);
    unsetenv("CREDENTIALS_DIRECTORY");
  }
  std::string Write(const std::string& Name, const std::string& Text) {
    const std::string Path = Directory + "/" + Name;
    std::ofstream(Path, std::ios::binary) << Text;
    return Path;
  }
  // The message of the refusal of Path, or "" when it was read.
  static std::string Refusal(const std::string& Path) {
    try {
      ReadPasswordFile(Path);
    } catch (const EBrokerPasswordError& Error) {
      return Error.what();
    }
    return "";
  }

  std::string Directory;
};

TEST_F(BrokerPasswordTest, IsTheFilesLineWithoutItsLineFeed) {
  EXPECT_EQ(ReadPasswordFile(Write("a", "s3cret pass\n")), "s3cret pass");
  EXPECT_EQ(ReadPasswordFile(Write("b", "s3cret")), "s3cret");
  EXPECT_EQ(ReadPasswordFile(Write("c", "")), "");
  EXPECT_EQ(ReadPasswordFile(Write("d", std::string(kMaxPasswordFileSize, 'x'))), std::string(kMaxPasswordFileSize, 'x'));
}

TEST_F(BrokerPasswordTest, AFifoIsRefusedWithoutWaitingForAWriter) {
  const std::string Path = Directory + "/fifo";
  ASSERT_EQ(mkfifo(Path.c_str(), 0600), 0);
  EXPECT_EQ(Refusal(Path), "broker password file " + Path + ": not a regular file");
}

TEST_F(BrokerPasswordTest, WhatIsNoPasswordIsRefused) {
  EXPECT_EQ(Refusal(Directory), "broker password file " + Directory + ": not a regular file");
  EXPECT_EQ(Refusal("/dev/zero"), "broker password file /dev/zero: not a regular file");
  const std::string Big = Write("big", std::string(kMaxPasswordFileSize + 1, 'x'));
  EXPECT_EQ(Refusal(Big), "broker password file " + Big + ": larger than 4096 bytes");
  const std::string Lines = Write("lines", "one\ntwo\n");
  EXPECT_EQ(Refusal(Lines), "broker password file " + Lines + ": holds more than one line: write the password alone on one");
  const std::string Missing = Directory + "/missing";
  EXPECT_EQ(Refusal(Missing), "broker password file " + Missing + ": cannot be opened: No such file or directory");
}

TEST_F(BrokerPasswordTest, ComesFromTheNamedFileElseTheCredential) {
  EXPECT_EQ(BrokerPassword(""), std::nullopt);
  setenv("CREDENTIALS_DIRECTORY", Directory.c_str(), 1);
  EXPECT_EQ(BrokerPassword(""), std::nullopt);  // no such credential
  Write(kBrokerCredentialName, "from systemd\n");
  EXPECT_EQ(BrokerPassword(""), "from systemd");
  EXPECT_EQ(BrokerPassword(Write("named", "named\n")), "named");
  // The service's stand-in when the administrator has no password file.
  Write(kBrokerCredentialName, "none");
  EXPECT_EQ(BrokerPassword(""), std::nullopt);
  EXPECT_EQ(BrokerPassword(Write("named-none", "none\n")), "none");  // a file named is taken as written
  Write(kBrokerCredentialName, "");
  EXPECT_EQ(BrokerPassword(""), std::nullopt);
  EXPECT_EQ(BrokerPassword(Write("empty", "\n")), std::nullopt);
}

}  // namespace
