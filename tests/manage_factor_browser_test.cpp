// A second factor set up as a user would: headless Chromium shows the set-up page, zbarimg reads
// the QR code from its screenshot, oathtool computes the codes from the secret the code carries,
// and the browser confirms the set-up and signs in with the second step.
#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>

#include "tests/browser.hpp"
#include "tests/manage_client.hpp"
#include "tests/process.hpp"
#include "tests/totp_codes.hpp"

namespace corvale::testing {
namespace {

// The secret and the step outlive the first browser because the second sign-in computes its code
// from both.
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
    // The next parameter is /account/factor percent-encoded, so the sign-in should land straight
    // on the set-up page.
    b.Open(base + "/login?next=%2Faccount%2Ffactor");
    b.Fill("#username", "root");
    b.Fill("#password", "root-pass-123");
    b.ClickAndWait("button[type=submit]");
    ASSERT_EQ(b.Location(), base + "/account/factor");
    const std::string shot = Artefact("manage-factor-setup.png");
    b.Screenshot(shot);
    // With --raw zbarimg prints the bare data without its symbology prefix, so it can be compared
    // with the page's text.
    const Outcome zbar = run({.args = {"--quiet", "--raw", shot}, .program = "/usr/bin/zbarimg"});
    ASSERT_EQ(zbar.status, 0) << zbar.err;
    // The line end that zbarimg adds would make the comparison below fail.
    std::string scanned = zbar.out;
    while (!scanned.empty() && scanned.back() == '\n') scanned.pop_back();
    const std::string shown = b.Eval("document.getElementById('factor-uri').textContent");
    EXPECT_EQ(scanned, shown);
    ASSERT_EQ(scanned.rfind("otpauth://totp/corvale:root?secret=", 0), 0u) << scanned;
    // The 7 skips "secret=" itself: with the prefix asserted above it is found at 28, so the
    // secret starts at 35, and an '&' at 67 gives 32 characters. Without an '&' the count runs
    // past the end and substr takes the rest.
    const auto start = scanned.find("secret=") + 7;
    secret = scanned.substr(start, scanned.find('&', start) - start);
    ASSERT_EQ(secret.size(), 32u) << scanned;

    step = TotpStepNow();
    b.Fill("#code", OathtoolCode(secret, step));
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
  // Set-up has used up the code of its own step, and a code is taken only once. If set-up
  // confirmed with step 100, this sends the code of 101, which the server has to accept even while
  // the clock is still in step 100.
  b.Fill("#code", OathtoolCode(secret, step + 1));
  b.ClickAndWait("form[action='/login/code'] button[type=submit]");
  EXPECT_EQ(b.Location(), base + "/home") << b.Text();
}

}  // namespace
}  // namespace corvale::testing
