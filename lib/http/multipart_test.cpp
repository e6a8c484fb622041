/*
 * Runs ParseMultipart on bodies written out byte by byte, one whole form and a table of refused
 * ones. The refused cases compare the full error text, so a change of wording in the parser has to
 * be made here too.
 */
#include "lib/http/multipart.hpp"

#include <gtest/gtest.h>

namespace corvale::http {
namespace {

// The boundary itself starts with four dashes, so the delimiter lines in the bodies start with
// six.
constexpr std::string_view kType = "multipart/form-data; boundary=----b0undary";

TEST(Multipart, ReadsFieldsAndFilesAsABrowserSendsThem) {
  const std::string body =
      "------b0undary\r\n"
      "Content-Disposition: form-data; name=\"csrf\"\r\n\r\n"
      "tok\r\n"
      "------b0undary\r\n"
      "Content-Disposition: form-data; name=\"file\"; filename=\"a \\\"b\\\".csv\"\r\n"
      "Content-Type: text/csv\r\n\r\n"
      "local_part,password\r\nx,y\r\n\r\n"
      "------b0undary--\r\n";
  const auto parts = ParseMultipart(kType, body, 1 << 20);
  ASSERT_TRUE(parts) << parts.error().message();
  ASSERT_EQ(parts->size(), 2u);
  EXPECT_EQ((*parts)[0].name, "csrf");
  EXPECT_EQ((*parts)[0].data, "tok");
  EXPECT_FALSE((*parts)[0].filename);
  EXPECT_EQ((*parts)[0].content_type, "text/plain");
  EXPECT_EQ((*parts)[1].name, "file");
  EXPECT_EQ((*parts)[1].filename, "a \"b\".csv");
  EXPECT_EQ((*parts)[1].content_type, "text/csv");
  // The body has two line ends before the closing delimiter: the first is the file's own and
  // stays, the second belongs to the delimiter.
  EXPECT_EQ((*parts)[1].data, "local_part,password\r\nx,y\r\n");
}

TEST(Multipart, RefusesWhatIsNotWholeOrTooLarge) {
  // Stops right after the data "12", so each case can add its own ending.
  const std::string part =
      "------b0undary\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n12";
  const struct {
    std::string type, body, error;
  } cases[] = {
      {"text/plain", "", "the body is not multipart form data"},
      {"multipart/form-data", "", "malformed multipart body: no boundary"},
      {std::string(kType), "junk", "malformed multipart body: no first boundary"},
      {std::string(kType), part, "malformed multipart body: cut short"},
      {std::string(kType), part + "\r\n------b0undaryX",
       "malformed multipart body: bad boundary line"},
      {std::string(kType), part + "34\r\n------b0undary--", "multipart body larger than the limit"},
  };
  for (const auto& c : cases) {
    // With a limit of 3 the two bytes "12" pass, which lets the bad boundary line be reached;
    // "1234" has four bytes and is refused.
    const auto parts = ParseMultipart(c.type, c.body, 3);
    ASSERT_FALSE(parts) << c.body;
    EXPECT_EQ(parts.error().message(), c.error) << c.body;
  }
}

}  // namespace
}  // namespace corvale::http
