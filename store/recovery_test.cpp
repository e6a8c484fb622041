// The client against a server of its own that goes away and comes back: calls fail with the
// client's reason while it is down, never hang, and work again once it is back, without a new
// client.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "store/client.hpp"
#include "store/runtime.hpp"

namespace corvale::store {
namespace {

using namespace std::chrono_literals;

// Runs scripts/testdb with `args` and returns its output, or nullopt when it fails.
std::optional<std::string> Testdb(const std::string& args) {
  const std::string command = fmt::format("'{}/scripts/testdb' {} 2>&1", CORVALE_SOURCE_PATH, args);
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return std::nullopt;
  std::string out;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, p)) > 0;) out.append(buffer, n);
  if (pclose(p) != 0) {
    ADD_FAILURE() << command << ":\n" << out;
    return std::nullopt;
  }
  return out;
}

class Recovery : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/corvale-recovery.XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    ASSERT_TRUE(Start());
  }
  void TearDown() override {
    (void)Testdb("stop '" + dir_ + "'");
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  bool Start() { return Testdb("start '" + dir_ + "'").has_value(); }
  bool Stop() { return Testdb("stop '" + dir_ + "'").has_value(); }
  // Over the socket, whose path stays the same from one start to the next.
  std::string Dsn() const {
    return fmt::format("corvale:corvale@unix({}/mysqld.sock)/postfix", dir_);
  }

  std::string dir_;
};

TEST_F(Recovery, ADatabaseThatIsDownFailsWithTheReasonAndTheNextCallAfterItIsBackWorks) {
  InitRuntime();
  auto opened = Open("mysql", Dsn());
  ASSERT_TRUE(opened) << opened.error().message();
  Client& c = **opened;
  ASSERT_TRUE(c.Schema.Create(migrate::Context::Background()));
  const auto d = c.Domain.Create({.domain = "up.example",
                                  .max_aliases = 0,
                                  .max_mailboxes = 0,
                                  .max_quota = 0,
                                  .quota = 0,
                                  .transport = "virtual",
                                  .backup_mx = false,
                                  .active = true});
  ASSERT_TRUE(d) << d.error().message();
  // Several threads, so that the pool holds several idle connections when the server goes.
  auto in_threads = [&](int n) {
    std::atomic<int> ok{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i) {
      threads.emplace_back([&] {
        auto got = c.Domain.Get(d->id);
        if (got && *got) ++ok;
      });
    }
    for (auto& t : threads) t.join();
    return ok.load();
  };
  ASSERT_EQ(in_threads(8), 8);

  ASSERT_TRUE(Stop());
  const auto start = std::chrono::steady_clock::now();
  auto down = c.Domain.Get(d->id);
  ASSERT_FALSE(down);
  EXPECT_TRUE(down.error().message().starts_with(fmt::format(
      "get domain {}: Error 2002 (HY000): Can't connect to local server through socket", d->id)))
      << down.error().message();
  auto tx = c.InTransaction([&](Tx& t) { return t.Domain.Count({}); });
  ASSERT_FALSE(tx);
  EXPECT_TRUE(tx.error().message().starts_with("begin transaction: Error 2002 (HY000)"))
      << tx.error().message();
  EXPECT_EQ(in_threads(8), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s)
      << "a server that is down must fail at once";

  ASSERT_TRUE(Start());
  auto back = c.Domain.Get(d->id);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, *d);
  EXPECT_EQ(in_threads(8), 8);
  auto count = c.InTransaction([&](Tx& t) { return t.Domain.Count({}); });
  ASSERT_TRUE(count) << count.error().message();
  EXPECT_EQ(*count, 1);

  // Down while connections are idle, and back before the next call: the dead ones are noticed
  // before a statement is sent on them, so even a write, which is never sent twice, goes
  // through.
  ASSERT_TRUE(Stop());
  ASSERT_TRUE(Start());
  auto changed = c.Domain.Update(d->id, {.quota = 7});
  ASSERT_TRUE(changed) << changed.error().message();
  EXPECT_EQ((*changed)->quota, 7);
  EXPECT_EQ(in_threads(8), 8);
  EXPECT_TRUE(c.Close());
}

}  // namespace
}  // namespace corvale::store
