// The management pages as a browser shows them: headless Chromium signs in through the form and
// creates an administrator through the pages' forms, as a user would. Screenshots go to
// tests/artefacts/ of the build directory.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/browser.hpp"
#include "tests/manage_client.hpp"

namespace corvale::testing {
namespace {

std::string Artefact(const std::string& name) {
  const auto dir = std::filesystem::path(corvale_binary()).parent_path() / "tests" / "artefacts";
  std::filesystem::create_directories(dir);
  return (dir / name).string();
}

TEST(ManageBrowser, SignsInAndCreatesAnAdministratorThroughTheForms) {
  const std::string program = FindChromium();
  ASSERT_FALSE(program.empty()) << "chromium is not on the PATH: scripts/deps installs it";
  ManageServer s("manage_browser");
  s.SetUp("root", "root-pass-123");
  const std::string base = "http://127.0.0.1:" + std::to_string(s.port());
  HeadlessBrowser b(program);

  b.Open(base + "/login?next=%2Faccounts");
  EXPECT_NE(b.Text().find("Sign in to corvale"), std::string::npos) << b.Text();
  b.Screenshot(Artefact("manage-login.png"));
  b.Fill("#username", "root");
  b.Fill("#password", "wrong-password");
  b.ClickAndWait("button[type=submit]");
  EXPECT_NE(b.Text().find("Wrong username or password."), std::string::npos) << b.Text();
  b.Fill("#password", "root-pass-123");
  b.ClickAndWait("button[type=submit]");
  EXPECT_EQ(b.Location(), base + "/accounts");
  EXPECT_NE(b.Text().find("Administrators"), std::string::npos) << b.Text();

  b.ClickAndWait("a[href='/accounts/new']");
  EXPECT_EQ(b.Location(), base + "/accounts/new");
  b.Fill("#username", "ann");
  b.Fill("#password", "ann-pass-123");
  b.ClickAndWait("main button[type=submit]");  // not the navigation's "Sign out"
  EXPECT_EQ(b.Location(), base + "/accounts/ann?saved=1");
  EXPECT_NE(b.Text().find("Saved."), std::string::npos) << b.Text();
  EXPECT_NE(b.Text().find("Administrator ann"), std::string::npos) << b.Text();
  b.Screenshot(Artefact("manage-account.png"));

  b.Open(base + "/accounts");
  const std::string list = b.Text();
  EXPECT_NE(list.find("ann"), std::string::npos) << list;
  EXPECT_NE(list.find("domain administrator"), std::string::npos) << list;
  b.Screenshot(Artefact("manage-accounts.png"));
  EXPECT_EQ(s.Sql("SELECT username, super, active FROM accounts ORDER BY id"),
            "root\t1\t1\nann\t0\t1\n");
  EXPECT_EQ(s.Sql("SELECT action FROM logentries WHERE action = 'account.create'"),
            "account.create\n");
}

}  // namespace
}  // namespace corvale::testing
