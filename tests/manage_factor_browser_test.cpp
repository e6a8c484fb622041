// A second factor set up as a user would: headless Chromium shows the set-up page, zbarimg reads
// the QR code from its screenshot, oathtool computes the codes from the secret the code carries,
// and the browser confirms the set-up and signs in with the second step.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>

#include "tests/browser.hpp"
#include "tests/manage_client.hpp"

namespace corvale::testing {
namespace {

std::string Artefact(const std::string& name) {
  const auto dir = std::filesystem::path(corvale_binary()).parent_path() / "tests" / "artefacts";
  std::filesystem::create_directories(dir);
  return (dir / name).string();
}

std::string Output(const std::string& command) {
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) throw std::runtime_error("cannot run " + command);
  std::array<char, 512> buf{};
  std::string out;
  while (fgets(buf.data(), buf.size(), pipe.get()) != nullptr) out += buf.data();
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

std::int64_t StepNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
             .count() /
         30;
}

std::string Code(const std::string& secret, std::int64_t step) {
  return Output("oathtool --totp -b -N @" + std::to_string(step * 30) + " " + secret);
}

TEST(ManageFactorBrowser, SetsUpByScanningTheQrCodeAndSignsInWithACode) {
  const std::string program = FindChromium();
  ASSERT_FALSE(program.empty()) << "chromium is not on the PATH: scripts/deps installs it";
  ManageServer s("factor_browser");
  s.SetUp("root", "root-pass-123");
  const std::string base = "http://127.0.0.1:" + std::to_string(s.port());
  std::string secret;
  std::int64_t step = 0;
  {
    HeadlessBrowser b(program);
    b.Open(base + "/login?next=%2Faccount%2Ffactor");
    b.Fill("#username", "root");
    b.Fill("#password", "root-pass-123");
    b.ClickAndWait("button[type=submit]");
    ASSERT_EQ(b.Location(), base + "/account/factor");
    const std::string shot = Artefact("manage-factor-setup.png");
    b.Screenshot(shot);
    const std::string scanned = Output("zbarimg --quiet --raw '" + shot + "'");
    const std::string shown = b.Eval("document.getElementById('factor-uri').textContent");
    EXPECT_EQ(scanned, shown);
    ASSERT_EQ(scanned.rfind("otpauth://totp/corvale:root?secret=", 0), 0u) << scanned;
    const auto start = scanned.find("secret=") + 7;
    secret = scanned.substr(start, scanned.find('&', start) - start);
    ASSERT_EQ(secret.size(), 32u) << scanned;

    step = StepNow();
    b.Fill("#code", Code(secret, step));
    b.ClickAndWait("form[action='/account/factor'] button[type=submit]");
    b.Screenshot(Artefact("manage-factor-recovery-codes.png"));
    EXPECT_NE(b.Text().find("The second factor is set up."), std::string::npos) << b.Text();
    EXPECT_EQ(b.Eval("document.querySelectorAll('#recovery-codes li').length"), 10);
  }
  HeadlessBrowser b(program);
  b.Open(base + "/login");
  b.Fill("#username", "root");
  b.Fill("#password", "root-pass-123");
  b.ClickAndWait("button[type=submit]");
  EXPECT_NE(b.Text().find("Enter the six-digit code"), std::string::npos) << b.Text();
  b.Screenshot(Artefact("manage-factor-second-step.png"));
  b.Fill("#code", Code(secret, step + 1));
  b.ClickAndWait("form[action='/login/code'] button[type=submit]");
  EXPECT_EQ(b.Location(), base + "/domains") << b.Text();
}

}  // namespace
}  // namespace corvale::testing
