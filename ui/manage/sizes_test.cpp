#include "ui/manage/sizes.hpp"

#include <gtest/gtest.h>

namespace corvale::ui::manage {
namespace {

TEST(ParseSize, ReadsNumbersWithTheUnitsOperatorsType) {
  const struct {
    std::string_view text;
    std::int64_t bytes;
  } good[] = {
      {"0", 0},
      {"250000", 250000},
      {"250000 B", 250000},
      {"1K", 1024},
      {"1 KiB", 1024},
      {"1kB", 1000},
      {"500M", 500LL << 20},
      {"500m", 500LL << 20},
      {"500 MiB", 500LL << 20},
      {"500MB", 500000000},
      {"10G", 10LL << 30},
      {"1.5 GiB", 3LL << 29},
      {"1.5K", 1536},
      {"0.5B", 0},
      {"0.001 K", 1},
      {"2T", 2LL << 40},
      {"1.000000001 TiB", (1LL << 40) + 1099},
      {"8388607 TiB", 8388607LL << 40},
      {"9223372036854775807", INT64_MAX},
  };
  for (const auto& c : good) {
    const auto got = ParseSize(c.text);
    ASSERT_TRUE(got) << c.text << ": " << got.error().message();
    EXPECT_EQ(*got, c.bytes) << c.text;
  }
  const struct {
    std::string_view text, error;
  } bad[] = {
      {"", "is not a size such as 500M, 10G or 1.5 GiB"},
      {"M", "is not a size such as 500M, 10G or 1.5 GiB"},
      {"-1", "is not a size such as 500M, 10G or 1.5 GiB"},
      {"1.", "is not a size such as 500M, 10G or 1.5 GiB"},
      {".5G", "is not a size such as 500M, 10G or 1.5 GiB"},
      {"1,5G", "is not a size such as 500M, 10G or 1.5 GiB"},
      {"10 GiBs", "is not a size such as 500M, 10G or 1.5 GiB"},
      {"1P", "is not a size such as 500M, 10G or 1.5 GiB"},
      {"1.0000000001G", "is not a size such as 500M, 10G or 1.5 GiB"},
      {" 1G", "is not a size such as 500M, 10G or 1.5 GiB"},
      {"8388608 TiB", "is larger than 8 EiB"},
      {"9223372036854775808", "is larger than 8 EiB"},
      {"99999999999999999999999", "is larger than 8 EiB"},
  };
  for (const auto& c : bad) {
    const auto got = ParseSize(c.text);
    ASSERT_FALSE(got) << c.text << " gave " << *got;
    EXPECT_EQ(got.error().message(), c.error) << c.text;
  }
}

}  // namespace
}  // namespace corvale::ui::manage
