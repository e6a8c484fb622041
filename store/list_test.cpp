/*
 * Tests the store's paged lists, its counts and its cursors against a real client, and the cursor
 * encoding on its own. Box() derives a mailbox from a number, so a test can work out which rows a
 * filter or order must give without asking the database. Walk() follows `next` from page to page
 * while it adds rows, which is what the exactly-once test builds on; the other list tests page in
 * their own loops. A page is tied to the following one only by the cursor string put into `after`
 * or `before`, so the query around it has to stay the same.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "store/cursor.hpp"
#include "store/entity_clients.hpp"
#include "store/test_database.hpp"

namespace corvale::store {
namespace {

// Every field follows from `i`. The username is unique for `i` below 10007, a prime, so
// multiplying by 7919 only shuffles the numbers and creation order differs from username order.
// Box(5) is active, has username user09574 (39595 % 10007), quota 5, name "name 005" and uid 155 %
// 50 - 25 = -20.
MailboxInput Box(int i) {
  MailboxInput in{.active = i % 3 != 0,
                  .username = fmt::format("user{:05}@example.org", (i * 7919) % 10007),
                  .password = Bytes{'p'},
                  .quota = i % 10,
                  .local_part = fmt::format("user{}", i)};
  // A third without a name, and names that repeat, so that ties and NULLs meet the cursor.
  if (i % 3 != 1) in.name = fmt::format("name {:03}", i % 200);
  // Every fourth mailbox has no uid; the others lie from -25 to 24 and repeat after 50, so Box(1)
  // and Box(51) both have uid 6.
  if (i % 4 != 0) in.uid = (i * 31) % 50 - 25;
  return in;
}

// Walks every page of `query` over the mailboxes, adding two mailboxes after each page (one
// that sorts first, one last in most orders). Returns how often each id was seen.
std::map<std::int64_t, int> Walk(MailboxClient& mailboxes, Query query, int& added) {
  // Counts rather than a set, so that a row given twice shows as 2 instead of vanishing.
  std::map<std::int64_t, int> seen;
  for (int pages = 0;; ++pages) {
    auto page = mailboxes.List(query);
    EXPECT_TRUE(page) << page.error().message();
    // EXPECT only records a failure, so the loop has to leave by itself before `page` is
    // dereferenced; the same holds for the page limit below.
    if (!page) break;
    EXPECT_LE(page->records.size(), query.limit);
    for (const auto& m : page->records) ++seen[m.id];
    if (page->next.empty()) break;
    EXPECT_LT(pages, 1000) << "the walk does not end";
    if (pages >= 1000) break;
    // Two new rows for each page of up to 97 cannot outrun the walk, even when both sort ahead of
    // the cursor.
    for (int k = 0; k < 2; ++k) {
      // The offset keeps these numbers apart from the rows made at the start. `added` is the
      // caller's and grows across walks, so a username such as "!new0" is not used twice.
      MailboxInput in = Box(100000 + added);
      in.username = fmt::format("{}new{}", k == 0 ? "!" : "~", added);
      in.name = k == 0 ? std::optional<std::string>() : std::optional<std::string>("~~~");
      ++added;
      EXPECT_TRUE(mailboxes.Create(in));
    }
    // The only change to the query between pages: order, filters and limit stay as they were, or
    // the cursor would be refused.
    query.after = page->next;
  }
  return seen;
}

// Walks the same table once in each order, with the rows of earlier walks still there. `ids` holds
// only the 3000 rows made before the first walk: these must be seen exactly once.
TEST_P(StoreTest, PagesSeeEveryRowExactlyOnceWhileRowsAreAdded) {
  auto& c = client();
  constexpr int kRows = 3000;
  std::vector<std::int64_t> ids;
  auto created = c.InTransaction([&](Tx& tx) -> std::expected<void, base::Error> {
    for (int i = 0; i < kRows; ++i) {
      auto m = tx.Mailbox.Create(Box(i));
      if (!m) return std::unexpected(m.error());
      ids.push_back(m->id);
    }
    return {};
  });
  ASSERT_TRUE(created) << created.error().message();

  // `active` has two values and `uid` at most fifty besides NULL, over 3000 rows, so pages of 97
  // end inside runs of equal values. A cursor that kept the value alone would skip or repeat rows
  // there; the id beside it settles the place.
  const std::vector<Order> orders = {{"id", false},    {"id", true},   {"username", false},
                                     {"name", false},  {"name", true}, {"created", false},
                                     {"active", true}, {"uid", false}, {"uid", true}};
  int added = 0;
  for (const auto& order : orders) {
    const std::string what = order.field + (order.descending ? " down" : " up");
    const auto seen = Walk(c.Mailbox, {.order = order, .limit = 97}, added);
    for (const auto id : ids) {
      const auto it = seen.find(id);
      ASSERT_NE(it, seen.end()) << what << ": id " << id << " was never seen";
      ASSERT_EQ(it->second, 1) << what << ": id " << id << " was seen " << it->second << " times";
    }
    // Rows added during the walk may be missing, as they can sort before the cursor, but none may
    // come twice.
    for (const auto& [id, n] : seen) ASSERT_EQ(n, 1) << what << ": id " << id;
  }
  // One order in full: each page continues where the last ended.
  std::vector<std::string> names;
  Query q{.where = {{"active", true}}, .order = {"name", true}, .limit = 250};
  for (;;) {
    auto page = c.Mailbox.List(q);
    ASSERT_TRUE(page) << page.error().message();
    // NULL becomes the empty string, which sorts below every name. The check on the reversed list
    // therefore also demands that NULLs come last going down.
    for (const auto& m : page->records) names.push_back(m.name.value_or(""));
    if (page->next.empty()) break;
    q.after = page->next;
  }
  // Compared with Count and not with a fixed number, because the walks above added rows of their
  // own.
  EXPECT_EQ(static_cast<std::int64_t>(names.size()),
            *c.Mailbox.Count({.where = {{"active", true}}}));
  EXPECT_TRUE(std::is_sorted(names.rbegin(), names.rend()));
}

// Each query goes through List and through Count, and both must find the same number of rows. With
// 40 mailboxes one page of the largest size holds every match, so `next` has to be empty.
TEST_P(StoreTest, ListAndCountTakeTheSameFilters) {
  auto& c = client();
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(c.Mailbox.Create(Box(i)));
  // In `where` a monostate asks for NULL, while in `ranges` it leaves that end open. The uid -25
  // matches nothing here: below 40 only i = 0 would give it, and Box(0) has no uid, so an empty
  // result is covered too.
  const std::vector<Query> queries = {
      {},
      {.where = {{"active", false}}},
      {.where = {{"active", true}, {"quota", std::int64_t{3}}}},
      {.where = {{"name", std::monostate{}}}},
      {.where = {{"uid", std::int64_t{-25}}}},
      {.search = "user0"},
      {.where = {{"active", true}}, .search = "user"},
      {.ranges = {{"uid", std::int64_t{-5}, std::int64_t{10}}}},
      {.where = {{"active", true}}, .ranges = {{"uid", std::monostate{}, std::int64_t{0}}}},
      {.ranges = {{"uid", std::int64_t{3}, std::monostate{}},
                  {"quota", std::int64_t{2}, std::int64_t{5}}}},
  };
  for (const auto& q : queries) {
    Query all = q;
    all.limit = kMaxPageSize;
    auto page = c.Mailbox.List(all);
    ASSERT_TRUE(page) << page.error().message();
    auto n = c.Mailbox.Count(q);
    ASSERT_TRUE(n) << n.error().message();
    EXPECT_EQ(static_cast<std::int64_t>(page->records.size()), *n);
    EXPECT_TRUE(page->next.empty());
  }
  // Inactive are i = 0, 3, ... 39, which makes 14; without a name are i = 1, 4, ... 37, which
  // makes 13.
  EXPECT_EQ(*c.Mailbox.Count({.where = {{"active", false}}}), 14);
  EXPECT_EQ(*c.Mailbox.Count({.where = {{"name", std::monostate{}}}}), 13);
  // A range holds its low bound and not its high one, and never NULL.
  int in_range = 0;
  for (int i = 0; i < 40; ++i) {
    const MailboxInput in = Box(i);
    // The expected count comes from Box() itself and is 9. Box(35) has uid 1085 % 50 - 25 = 10,
    // exactly the high bound, and must stay out; Box(20) would have -5 but has NULL instead.
    if (const auto uid = in.uid.value(); uid && *uid >= -5 && *uid < 10) ++in_range;
  }
  EXPECT_EQ(*c.Mailbox.Count({.ranges = {{"uid", std::int64_t{-5}, std::int64_t{10}}}}), in_range);
  // A page of exactly the rows there are has no next page.
  auto page = c.Mailbox.List({.limit = 40});
  ASSERT_TRUE(page);
  EXPECT_EQ(page->records.size(), 40u);
  EXPECT_TRUE(page->next.empty());
}

// Takes a good cursor from a page of two, then offers it with one thing changed at a time, beside
// queries that are wrong in themselves. The cursor cases keep the order by username, so that each
// refusal comes from the one difference its name tells.
TEST_P(StoreTest, BadQueriesAndCursorsAreRefusedBeforeAnyStatement) {
  auto& c = client();
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(c.Mailbox.Create(Box(i)));
  auto first = c.Mailbox.List({.order = {"username"}, .limit = 2});
  ASSERT_TRUE(first);
  const std::string cursor = first->next;
  ASSERT_FALSE(cursor.empty());
  std::string altered = cursor;
  // Swaps one character in the middle for another of the alphabet. Choosing between A and B makes
  // sure that it really changes.
  altered[altered.size() / 2] = altered[altered.size() / 2] == 'A' ? 'B' : 'A';
  // A second client over the same database: the rows are the same, yet it must not accept the
  // first client's cursor.
  auto other_client = NewClient({Database(c.cfg.db)});

  struct Case {
    std::string name;
    std::expected<Page<Mailbox>, base::Error> result;
    std::string message;
  };
  // The queries run while this array is built, one after the other, and the loop below only
  // compares their results. A value that does not fit the column, such as 2^40 for the 32-bit uid,
  // gets the same message as one of the wrong kind.
  const Case cases[] = {
      {"unknown field", c.Mailbox.List({.where = {{"nope", true}}}),
       "list mailboxes: unknown field \"nope\""},
      {"wrong kind", c.Mailbox.List({.where = {{"active", "yes"}}}),
       "list mailboxes: field \"active\" takes a boolean"},
      {"int32 out of range", c.Mailbox.List({.where = {{"uid", std::int64_t{1} << 40}}}),
       "list mailboxes: field \"uid\" takes an integer"},
      {"bytes", c.Mailbox.List({.where = {{"password", "p"}}}),
       "list mailboxes: field \"password\" cannot be filtered"},
      {"no such order", c.Mailbox.List({.order = {"nope"}}),
       "list mailboxes: unknown field \"nope\""},
      {"order by bytes", c.Mailbox.List({.order = {"password"}}),
       "list mailboxes: field \"password\" cannot order a list"},
      {"limit 0", c.Mailbox.List({.limit = 0}), "list mailboxes: the page size must be 1 to 1000"},
      {"limit 1001", c.Mailbox.List({.limit = 1001}),
       "list mailboxes: the page size must be 1 to 1000"},
      {"of_domain", c.Mailbox.List({.of_domain = 1}),
       "list mailboxes: mailboxes cannot be filtered by domain pairs"},
      {"not base64", c.Mailbox.List({.order = {"username"}, .after = "not a cursor!"}),
       "list mailboxes: invalid cursor"},
      {"truncated",
       c.Mailbox.List({.order = {"username"}, .after = cursor.substr(0, cursor.size() - 3)}),
       "list mailboxes: invalid cursor"},
      {"altered", c.Mailbox.List({.order = {"username"}, .after = altered}),
       "list mailboxes: invalid cursor"},
      {"another order", c.Mailbox.List({.order = {"username", true}, .after = cursor}),
       "list mailboxes: invalid cursor"},
      {"another filter",
       c.Mailbox.List({.where = {{"active", true}}, .order = {"username"}, .after = cursor}),
       "list mailboxes: invalid cursor"},
      {"another client", other_client->Mailbox.List({.order = {"username"}, .after = cursor}),
       "list mailboxes: invalid cursor"},
      {"another range",
       c.Mailbox.List({.ranges = {{"quota", std::int64_t{0}, std::monostate{}}},
                       .order = {"username"},
                       .after = cursor}),
       "list mailboxes: invalid cursor"},
      {"range of a text", c.Mailbox.List({.ranges = {{"name", "a", "b"}}}),
       "list mailboxes: field \"name\" cannot be filtered by a range"},
      {"range of another kind", c.Mailbox.List({.ranges = {{"created", std::int64_t{1}, {}}}}),
       "list mailboxes: field \"created\" takes a time"},
      {"value of another kind", c.Mailbox.List({.order = {"uid"}, .from_value = Time()}),
       "list mailboxes: field \"uid\" takes an integer"},
      {"value in a text order", c.Mailbox.List({.order = {"name"}, .from_value = std::int64_t{1}}),
       "list mailboxes: a list ordered by field \"name\" cannot start from a value"},
      {"text and value",
       c.Mailbox.List({.order = {"name"}, .from = "a", .from_value = std::int64_t{1}}),
       "list mailboxes: a page starts from a text or a value"},
  };
  for (const auto& k : cases) {
    ASSERT_FALSE(k.result) << k.name;
    EXPECT_EQ(k.result.error().message(), k.message) << k.name;
  }
  // The message names the operation and the entity, so a refused Count starts with "count
  // accounts" where List would say "list".
  auto accounts = c.Account.Count({.of_account = 1});
  ASSERT_FALSE(accounts);
  EXPECT_EQ(accounts.error().message(), "count accounts: accounts cannot be filtered by account");
  auto aliases = c.Alias.List({.order = {"goto"}});
  ASSERT_FALSE(aliases);
  EXPECT_EQ(aliases.error().message(), "list aliases: field \"goto\" cannot order a list");
  // The same cursor with the same query, and another page size, goes on.
  auto second = c.Mailbox.List({.order = {"username"}, .limit = 10, .after = cursor});
  ASSERT_TRUE(second) << second.error().message();
  // Two of the five mailboxes were on the first page, so three remain although this page could
  // hold ten.
  EXPECT_EQ(second->records.size(), 3u);
}

// A page that starts at a value, going down and going up: its first record is the first at or
// beyond the value, and its cursors page both ways over the list without the start.
TEST_P(StoreTest, AStartAtAValuePagesBothWaysOverTheWholeList) {
  auto& c = client();
  for (int i = 0; i < 60; ++i) ASSERT_TRUE(c.Mailbox.Create(Box(i)));
  for (const bool down : {true, false}) {
    // The whole list in one page is the reference for the order that the small pages must
    // reproduce.
    const Query all{.order = {"uid", down}, .limit = kMaxPageSize};
    auto whole = c.Mailbox.List(all);
    ASSERT_TRUE(whole) << whole.error().message();
    std::vector<std::int64_t> order;
    for (const auto& m : whole->records) order.push_back(m.id);
    // The first record at or beyond uid 3 in the order (NULL, last going down, never is).
    std::size_t at = 0;
    // Box(38) alone has uid 3 (1178 % 50 - 25), so both directions must start at that same record.
    // Going down, 19 records with a greater uid come before it, and the way back at 7 a page takes
    // at least three pages.
    while (at < whole->records.size() &&
           !(whole->records[at].uid &&
             (down ? *whole->records[at].uid <= 3 : *whole->records[at].uid >= 3)))
      ++at;
    ASSERT_LT(at, order.size());
    Query q{.order = {"uid", down}, .limit = 7, .from_value = std::int64_t{3}};
    auto start = c.Mailbox.List(q);
    ASSERT_TRUE(start) << start.error().message();
    ASSERT_FALSE(start->records.empty());
    EXPECT_EQ(start->records[0].id, order[at]) << down;
    ASSERT_FALSE(start->previous.empty()) << down;
    // Back to the list's beginning, then forwards to its end: every record once, in order.
    std::vector<std::int64_t> back;
    // Neither this query nor the forward one below repeats `from_value`: the cursors lead over the
    // plain list, whose beginning lies before the start value.
    Query b{.order = {"uid", down}, .limit = 7, .before = start->previous};
    for (;;) {
      auto page = c.Mailbox.List(b);
      ASSERT_TRUE(page) << page.error().message();
      std::vector<std::int64_t> ids;
      for (const auto& m : page->records) ids.push_back(m.id);
      // Pages arrive from the start towards the beginning, but the records inside each are in list
      // order, so a page goes in front as a block.
      back.insert(back.begin(), ids.begin(), ids.end());
      if (page->previous.empty()) break;
      b.before = page->previous;
    }
    std::vector<std::int64_t> seen = back;
    Query f{.order = {"uid", down}, .limit = 7};
    // Goes on from the start page already held, so `seen` is joined from the way back, that page
    // and those after it. A record lost or doubled at the seam would make it differ from `order`.
    for (auto page = start;;) {
      for (const auto& m : page->records) seen.push_back(m.id);
      if (page->next.empty()) break;
      f.after = page->next;
      page = c.Mailbox.List(f);
      ASSERT_TRUE(page) << page.error().message();
    }
    EXPECT_EQ(seen, order) << down;
    EXPECT_EQ(back.size(), at) << down;
  }
}

// Checks the encoding without a database: a cursor decodes only with the key and query text it was
// made with, and only unchanged.
TEST(Cursor, RoundTripsEveryKindOfValueAndRefusesAnyChange) {
  const CursorKey key{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  // The values cover each kind a position can carry here, NULL included. The string is built with
  // its length because it holds a zero byte, and one id needs more than 32 bits.
  const std::vector<Position> positions = {
      {0, false, std::int64_t{-5}, 7},
      {3, true, std::monostate{}, 1},
      {2, false, true, 1LL << 40},
      {5, true, std::string("a\0b\xff", 4), 9},
      {4, false, Time(std::chrono::seconds(1766394218)), 3},
  };
  for (const auto& p : positions) {
    const std::string text = EncodeCursor(key, "query", p);
    // Only letters, digits, "-" and "_" may appear, so a cursor can stand in a URL without
    // escaping; there is no "=" padding either.
    EXPECT_EQ(
        text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
        std::string::npos)
        << text;
    auto back = DecodeCursor(key, "query", text);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(back->field, p.field);
    EXPECT_EQ(back->descending, p.descending);
    EXPECT_EQ(back->value, p.value);
    EXPECT_EQ(back->id, p.id);
    EXPECT_FALSE(DecodeCursor(key, "other query", text));
    CursorKey other = key;
    // One flipped bit of the key must be enough for a refusal.
    other[0] ^= 1;
    EXPECT_FALSE(DecodeCursor(other, "query", text));
    // Replaces each character in turn, with y where x already stands. The last one is included: in
    // base64 it may hold bits that belong to no byte, and a change there must be refused too.
    for (std::size_t i = 0; i < text.size(); ++i) {
      std::string changed = text;
      changed[i] = changed[i] == 'x' ? 'y' : 'x';
      EXPECT_FALSE(DecodeCursor(key, "query", changed)) << i;
    }
    EXPECT_FALSE(DecodeCursor(key, "query", text + "A"));
  }
  // "AAAA" is well-formed but decodes to just three bytes; "////" uses characters outside the
  // cursor's alphabet.
  for (const char* bad : {"", "=", "A", "AAAA", "////", "a b"})
    EXPECT_FALSE(DecodeCursor(key, "query", bad)) << bad;
  // SipHash-2-4's own test vector: key 00..0f, message 00..0e.
  CursorKey k;
  for (std::uint8_t i = 0; i < 16; ++i) k[i] = i;
  std::string message;
  for (char i = 0; i < 15; ++i) message += i;
  EXPECT_EQ(SipHash24(k, message), 0xa129ca6149be45e5ULL);
}

}  // namespace
}  // namespace corvale::store
