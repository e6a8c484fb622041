// The values a mail host cannot use, and the requests that would get round a limit or a right,
// refused end to end over HTTP against the real binary and the real MariaDB: a hostile import's
// size and memory, a tenant switching its suspended domain on, quotas and limits against what
// the domain uses, maildirs, homes, uids and gids that break or share a mailbox (also under
// concurrent creates from two servers), the maildir of a re-created address, CSV that a
// spreadsheet would run, and control characters in text. Every refusal leaves the database as
// it was.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <iostream>
#include <regex>
#include <set>
#include <thread>

#include "tests/manage_client.hpp"

namespace corvale::testing {
namespace {

// AsRoot signs in with this on every call, so it has to be the password under which ManageServer's
// "root" account exists.
constexpr const char* kRootPassword = "root-pass-123";
// Used twice: MakeTenant creates the account with it and AsTenant signs in with it, so the two
// stay in step.
constexpr const char* kTenantPassword = "tenant-pass-123";

// Returns the reply unchecked, since a refusal is as often the expected answer as a success;
// callers compare the status themselves.
Reply AsRoot(const ManageServer& s, const std::string& method, const std::string& path,
             const nlohmann::json& body = nullptr) {
  return s.Api(method, path, "root", kRootPassword, body);
}
Reply AsTenant(const ManageServer& s, const std::string& method, const std::string& path,
               const nlohmann::json& body = nullptr) {
  return s.Api(method, path, "tenant", kTenantPassword, body);
}

// The query must give a number first: std::stoi throws on text without one and stops at the first
// character after the digits.
int Count(const ManageServer& s, const std::string& sql) { return std::stoi(One(s, sql)); }

// Throws instead of using ASSERT_*, which would only return from this helper and let the test go
// on without its domain. The exception ends the whole test with the server's answer in the
// message.
void MakeDomain(const ManageServer& s, const nlohmann::json& body) {
  const Reply r = AsRoot(s, "POST", "/api/v1/domains", body);
  if (r.status != 201) throw std::runtime_error("create domain: " + r.body);
}

// A mailbox made by root; its answer.
Reply MakeMailbox(const ManageServer& s, const std::string& domain, nlohmann::json body) {
  // `body` is a copy, so adding the default leaves the caller's JSON as it was, and tables of
  // cases can use theirs again.
  if (!body.contains("password")) body["password"] = "mailbox-pass-1";
  return AsRoot(s, "POST", "/api/v1/domains/" + domain + "/mailboxes", body);
}

// The tenant: a domain administrator of `domains`.
void MakeTenant(const ManageServer& s, const std::vector<std::string>& domains) {
  // The user name is fixed, so one server has one tenant; a test that needs several domains passes
  // them all in this one call.
  const Reply r =
      AsRoot(s, "POST", "/api/v1/accounts",
             {{"username", "tenant"}, {"password", kTenantPassword}, {"domains", domains}});
  if (r.status != 201) throw std::runtime_error("create tenant: " + r.body);
}

// Posts to the same path as MakeMailbox; the text/csv content type is what makes the request an
// import instead of a single create. Extra arguments import as someone other than root.
Reply Import(const ManageServer& s, const std::string& domain, const std::string& csv,
             const std::string& user = "root", const std::string& password = kRootPassword) {
  return s.Send(
      "POST", "/api/v1/domains/" + domain + "/mailboxes",
      {{"Authorization", BasicAuthorization(user, password)}, {"Content-Type", "text/csv"}}, csv,
      120);
}

// Everything a refused change must leave as it was (the sign-ins write rows of their own).
std::string State(const ManageServer& s) {
  // Ordering by id makes two snapshots comparable as plain strings. Log entries are part of it, so
  // a refused change that still wrote a log row shows up as a difference. Take the "before"
  // snapshot after the set-up, as domains, accounts and mailboxes made later change it.
  return s.Sql(
      "SELECT * FROM domains ORDER BY id; SELECT * FROM mailboxes ORDER BY id; "
      "SELECT * FROM accounts ORDER BY id; "
      "SELECT id, action, data FROM logentries WHERE action NOT LIKE 'account.signin%' ORDER BY "
      "id");
}

// A line reads like "VmRSS:     5120 kB". Matching the name with its colon keeps one field from
// being taken for a longer one, and std::stoll skips the blanks and stops before "kB", giving
// 5120. A missing field or an ended process gives -1.
std::int64_t StatusKiB(int pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(field + ":")) return std::stoll(line.substr(field.size() + 1));
  }
  return -1;
}

// Three imports that must fail for different reasons (far too many rows, one row too many, and
// wrong rows within the limit) and the last one again as a page upload. The tenant sends them all,
// and one comparison at the end covers all four.
TEST(ManageMailValues, AHostileImportIsRefusedBeforeAnyWorkAndInLittleMemory) {
  ManageServer s("values_import_size");
  s.SetUp();
  MakeDomain(s, {{"domain", "victim.example"}});
  MakeTenant(s, {"victim.example"});
  // Two columns, so a line holding only "x" has one field and is always a bad row.
  const std::string header = "local_part,password\n";
  // The tenant's password is checked (and remembered) before the memory is read.
  ASSERT_EQ(AsTenant(s, "GET", "/api/v1/session").status, 200);
  const std::string before = State(s);
  const int pid = s.process().pid();

  // 16 MiB, the largest body an import takes: ~8.4 million rows, every one wrong.
  std::string hostile = header;
  while (hostile.size() + 2 <= (16u << 20)) hostile += "x\n";
  // The baseline is read first. Writing 5 to clear_refs then resets the kernel's peak (VmHWM) to
  // the current size; without that, memory used during start-up or the password check could count
  // as the import's. The braces around the stream close it, so the write is flushed before the
  // request is sent.
  const std::int64_t idle = StatusKiB(pid, "VmRSS");
  { std::ofstream(fmt::format("/proc/{}/clear_refs", pid)) << "5"; }
  const auto started = std::chrono::steady_clock::now();
  const Reply refused = Import(s, "victim.example", hostile, "tenant", kTenantPassword);
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  // The highest resident size since the reset, so memory the server has already given back still
  // counts.
  const std::int64_t peak = StatusKiB(pid, "VmHWM");
  // The body is 20 bytes of header and 8388598 rows of 2 bytes, exactly 16777216 bytes. Each row
  // is wrong too, but the row limit must answer first: 413 and one sentence, not 400 and a list of
  // rows.
  EXPECT_EQ(refused.status, 413) << refused.body.substr(0, 500);
  EXPECT_EQ(Error(refused),
            "the CSV has more than 100000 rows, the most an import takes; nothing was stored");
  EXPECT_LT(refused.body.size(), 1000u);
  std::cout << "hostile import of " << hostile.size() << " bytes: " << refused.status << " in "
            << took << " s; server VmRSS idle " << idle << " kB, VmHWM " << peak << " kB\n";
  // Far below the hundreds of times the body that a table of its cells took: the body, its
  // copy on the way in, and the rest.
  if (!kAddressSanitizer) {
    // 3 * 16 * 1024 kB is 48 MiB, three times the body. AddressSanitizer's shadow memory and
    // delayed frees add to the resident size, so the bound means nothing in such a build.
    EXPECT_LT(peak - idle, 3 * 16 * 1024) << "kB";
  }

  // One row more than an import takes, every row good: refused as it is, none hashed.
  std::string many = header;
  // Counts from 1 to 100001 inclusive, one above the limit. Every name is different and every row
  // complete, so the number of rows is the only reason left for a refusal.
  for (int i = 1; i <= 100001; ++i) many += fmt::format("user{},user-pass-{}-x\n", i, i);
  const Reply too_many = Import(s, "victim.example", many, "tenant", kTenantPassword);
  EXPECT_EQ(too_many.status, 413) << too_many.body.substr(0, 500);

  // Fewer rows, all wrong: the first hundred are named, with the count of all.
  std::string bad = header;
  // Rows are numbered from 1 after the header, so i == 7 is row 8, the only good one, and 4999 of
  // the 5000 are bad.
  for (int i = 0; i < 5000; ++i) bad += i == 7 ? "ok,ok-pass-1234\n" : "x\n";
  const Reply listed = Import(s, "victim.example", bad, "tenant", kTenantPassword);
  EXPECT_EQ(listed.status, 400);
  EXPECT_EQ(Error(listed), "some rows are wrong; nothing was stored");
  const nlohmann::json answer = listed.json();
  EXPECT_EQ(answer["bad_rows"], 4999);
  // An assertion, because the lines below index up to 99, and reading past the end of a const JSON
  // array is undefined.
  ASSERT_EQ(answer["rows"].size(), 100u);
  EXPECT_EQ(answer["rows"][0],
            (nlohmann::json{{"row", 1}, {"error", "has 1 fields where the header names 2"}}));
  EXPECT_EQ(answer["rows"][7]["row"], 9);  // row 8 was good
  // Seven bad rows come before the good row 8, so index 7 is row 9 and index 99 is row 9 + 92 =
  // 101.
  EXPECT_EQ(answer["rows"][99]["row"], 101);
  // The page says so too.
  Browser b = s.SignIn("tenant", kTenantPassword);
  const std::string boundary = "corvale-test-boundary";
  // Built by hand to the multipart format: each part opens with "--" and the boundary, the last
  // delimiter also ends with "--", and the CR LF before a delimiter belongs to the delimiter, not
  // to the file. The csrf value must come from the same browser whose cookie is sent below.
  const std::string upload = "--" + boundary +
                             "\r\nContent-Disposition: form-data; name=\"csrf\"\r\n\r\n" + b.csrf +
                             "\r\n--" + boundary +
                             "\r\nContent-Disposition: form-data; name=\"csv\"; "
                             "filename=\"m.csv\"\r\nContent-Type: text/csv\r\n\r\n" +
                             bad + "\r\n--" + boundary + "--\r\n";
  const Reply page = s.Send(
      "POST", "/domains/victim.example/mailboxes",
      {{"Cookie", b.CookieHeader()}, {"Content-Type", "multipart/form-data; boundary=" + boundary}},
      upload);
  EXPECT_EQ(page.status, 400);
  EXPECT_NE(page.body.find("(4999 rows; the first 100 are listed)"), std::string::npos)
      << page.body.substr(0, 3000);
  EXPECT_NE(page.body.find("row 101:"), std::string::npos);
  // The page cuts its list at the same hundredth bad row as the API: row 101 is the last one
  // shown.
  EXPECT_EQ(page.body.find("row 102:"), std::string::npos);
  EXPECT_EQ(State(s), before);
  // Neither the 100001 good rows nor the good row among the bad ones was stored; an import is
  // taken whole or not at all.
  EXPECT_EQ(Count(s, "SELECT COUNT(*) FROM mailboxes"), 0);
}

// For a tenant the active flag goes one way only. The rule concerns the change from off to on, not
// the presence of the field, which the last two checks show.
TEST(ManageMailValues, OnlyASuperAdministratorSwitchesADomainOn) {
  ManageServer s("values_activate");
  s.SetUp();
  MakeDomain(s, {{"domain", "own.example"}});
  MakeTenant(s, {"own.example"});
  // Reads the database afresh at each call. It needs no WHERE because this server has a single
  // domain.
  const auto active = [&] { return One(s, "SELECT active FROM domains"); };
  // The tenant may switch its domain off.
  ASSERT_EQ(AsTenant(s, "PATCH", "/api/v1/domains/own.example", {{"active", false}}).status, 200);
  EXPECT_EQ(active(), "0");
  // ... but not on again, by the API or the page, nor with another change beside it.
  const std::string before = State(s);
  const std::string refusal = "only a super administrator may activate a domain (field \"active\")";
  for (const nlohmann::json& body :
       {nlohmann::json{{"active", true}}, nlohmann::json{{"active", true}, {"description", "x"}}}) {
    const Reply r = AsTenant(s, "PATCH", "/api/v1/domains/own.example", body);
    EXPECT_EQ(r.status, 403) << body.dump();
    EXPECT_EQ(Error(r), refusal) << body.dump();
  }
  Browser b = s.SignIn("tenant", kTenantPassword);
  // "active" is sent as 0 and then 1, as a form does with a hidden field followed by a ticked
  // checkbox. The server has to read the pair as "on" for this to be a request to activate.
  const Reply page = s.Page(b, "POST", "/domains/own.example",
                            "csrf=" + FormValue(b.csrf) + "&description=&active=0&active=1");
  EXPECT_EQ(page.status, 403);
  // The first letter is left out, so the text matches whether the page begins the sentence with a
  // capital or not.
  EXPECT_NE(page.body.find("nly a super administrator may activate a domain"), std::string::npos)
      << page.body;
  EXPECT_EQ(State(s), before);
  // A super administrator switches it on; the tenant's "on" for an active domain changes nothing.
  ASSERT_EQ(AsRoot(s, "PATCH", "/api/v1/domains/own.example", {{"active", true}}).status, 200);
  EXPECT_EQ(active(), "1");
  EXPECT_EQ(AsTenant(s, "PATCH", "/api/v1/domains/own.example", {{"active", true}}).status, 200);
  EXPECT_EQ(active(), "1");
}

// A quota of 0 means no limit, which would make a domain's total meaningless. The three domains
// cover a total alone, a total with max_quota as the default, and no total at all.
TEST(ManageMailValues, InADomainWithATotalQuotaEveryMailboxHasAQuota) {
  ManageServer s("values_quota_zero");
  s.SetUp();
  MakeDomain(s, {{"domain", "total.example"}, {"quota", 6000}});
  MakeDomain(s, {{"domain", "both.example"}, {"quota", 6000}, {"max_quota", 1000}});
  MakeDomain(s, {{"domain", "open.example"}});
  const std::string above =
      "field \"quota\" must be above 0 in a domain with a total quota (6000 bytes): 0 would be "
      "no limit";
  // The answer when quota is absent and there is nothing to fill it in with; an explicit 0 gets
  // the other message.
  const std::string required =
      "field \"quota\" is required in a domain with a total quota (6000 bytes) and no max_quota "
      "to take as the default";
  const std::string before = State(s);
  const struct {
    std::string domain;
    nlohmann::json body;
    std::string error;
  } refused[] = {
      {"total.example", {{"local_part", "none"}}, required},
      {"total.example", {{"local_part", "zero"}, {"quota", 0}}, above},
      {"both.example", {{"local_part", "zero"}, {"quota", 0}}, above},
  };
  // Each case runs twice, as a JSON create and as an import of one row, and both ways must give
  // the same sentence.
  for (const auto& c : refused) {
    const Reply r = MakeMailbox(s, c.domain, c.body);
    EXPECT_EQ(r.status, 400) << c.body.dump() << ": " << r.body;
    EXPECT_EQ(Error(r), c.error) << c.body.dump();
    // An absent quota becomes an empty last cell ("none,mailbox-pass-1,"), so the row still has
    // the header's three fields. The server must read the empty cell as "not given" and not as 0,
    // or the wrong one of the two messages comes back.
    const Reply imported =
        Import(s, c.domain,
               "local_part,password,quota\r\n" + c.body["local_part"].get<std::string>() +
                   ",mailbox-pass-1," + (c.body.contains("quota") ? "0" : "") + "\r\n");
    EXPECT_EQ(imported.status, 400) << c.body.dump() << ": " << imported.body;
    // The outermost braces make an array with one object in it; with one pair fewer the comparison
    // would be against the object itself.
    EXPECT_EQ(imported.json()["rows"], (nlohmann::json{{{"row", 1}, {"error", c.error}}}))
        << imported.body;
  }
  EXPECT_EQ(State(s), before);

  // With a quota above 0 it counts; a domain's max_quota is a default above 0; without a total
  // quota 0 is no limit as before.
  ASSERT_EQ(MakeMailbox(s, "total.example", {{"local_part", "ann"}, {"quota", 1000}}).status, 201);
  // Sends no quota: the domain's max_quota of 1000 is filled in, which is above 0 and so satisfies
  // the total.
  const Reply both = MakeMailbox(s, "both.example", {{"local_part", "ann"}});
  ASSERT_EQ(both.status, 201) << both.body;
  EXPECT_EQ(both.json()["quota"], 1000);
  ASSERT_EQ(MakeMailbox(s, "open.example", {{"local_part", "ann"}, {"quota", 0}}).status, 201);
  const std::string made = State(s);
  // The rule holds for a change as well as for a create, otherwise a mailbox could be made with
  // 1000 and then set to no limit.
  const Reply to_zero = AsRoot(s, "PATCH", "/api/v1/mailboxes/ann%40total.example", {{"quota", 0}});
  EXPECT_EQ(to_zero.status, 400);
  EXPECT_EQ(Error(to_zero), above);
  EXPECT_EQ(State(s), made);
  EXPECT_EQ(One(s,
                "SELECT SUM(m.quota) FROM mailboxes m JOIN domains d ON d.id = m.domain_id "
                "WHERE d.domain = 'total.example'"),
            "1000");
}

// The three mailboxes take 3 places, 600 bytes in all and 300 at most in one. The refused limits
// lie below these figures (2, 599, 299) and the accepted ones exactly on them (3, 600, 300).
TEST(ManageMailValues, ALimitIsNeverSetBelowWhatTheDomainUses) {
  ManageServer s("values_limits");
  s.SetUp();
  MakeDomain(s, {{"domain", "used.example"}});
  // Only the first element spells out std::pair; the list takes its element type from it and the
  // others are converted.
  for (const auto& [local, quota] : {std::pair{"a", 100}, {"b", 200}, {"c", 300}})
    ASSERT_EQ(MakeMailbox(s, "used.example", {{"local_part", local}, {"quota", quota}}).status,
              201);
  // One mailbox without a limit next to one with 10 bytes: no finite quota or max_quota can cover
  // the first, however large, and the message must count 1 mailbox, not 2.
  MakeDomain(s, {{"domain", "unlimited.example"}});
  ASSERT_EQ(MakeMailbox(s, "unlimited.example", {{"local_part", "a"}, {"quota", 0}}).status, 201);
  ASSERT_EQ(MakeMailbox(s, "unlimited.example", {{"local_part", "b"}, {"quota", 10}}).status, 201);

  const std::string before = State(s);
  const struct {
    std::string domain;
    nlohmann::json body;
    std::string error;
  } refused[] = {
      {"used.example",
       {{"max_mailboxes", 2}},
       "field \"max_mailboxes\" (2) is below what the domain's mailboxes take: it has 3 "
       "mailboxes"},
      {"used.example",
       {{"max_mailboxes", 1}, {"description", "and more"}},
       "field \"max_mailboxes\" (1) is below what the domain's mailboxes take: it has 3 "
       "mailboxes"},
      {"used.example",
       {{"quota", 599}},
       "field \"quota\" (599) is below what the domain's mailboxes take: 600 bytes are given out"},
      {"used.example",
       {{"max_quota", 299}},
       "field \"max_quota\" (299) is below what the domain's mailboxes take: its largest mailbox "
       "quota is 300 bytes"},
      {"unlimited.example",
       {{"quota", 1000000}},
       "field \"quota\" (1000000) is below what the domain's mailboxes take: 1 of its mailboxes "
       "have a quota of 0 (no limit)"},
      {"unlimited.example",
       {{"max_quota", 1000000}},
       "field \"max_quota\" (1000000) is below what the domain's mailboxes take: 1 of its "
       "mailboxes have a quota of 0 (no limit)"},
  };
  for (const auto& c : refused) {
    const Reply r = AsRoot(s, "PATCH", "/api/v1/domains/" + c.domain, c.body);
    // 409 and not 400, because the value is well formed and only conflicts with what is stored.
    EXPECT_EQ(r.status, 409) << c.body.dump() << ": " << r.body;
    EXPECT_EQ(Error(r), c.error) << c.body.dump();
  }
  Browser b = s.SignIn("root", kRootPassword);
  // The page form sends all its fields at once. The other limits are 0, meaning none, so
  // max_mailboxes=1 is the only value in conflict.
  const Reply page = s.Page(b, "POST", "/domains/used.example",
                            "csrf=" + FormValue(b.csrf) +
                                "&description=&max_mailboxes=1&max_aliases=0&max_quota=0&quota=0"
                                "&transport=virtual&backup_mx=0&active=0&active=1");
  EXPECT_EQ(page.status, 409);
  EXPECT_NE(page.body.find("it has 3 mailboxes"), std::string::npos);
  EXPECT_EQ(State(s), before);

  // At what is used, or without a limit, they pass.
  for (const nlohmann::json& body :
       {nlohmann::json{{"max_mailboxes", 3}}, nlohmann::json{{"quota", 600}},
        nlohmann::json{{"max_quota", 300}}, nlohmann::json{{"max_mailboxes", 0}, {"quota", 0}}}) {
    // The changes build on one another: each accepted limit stays in force for the next request,
    // and the last body lifts two of them again with 0.
    EXPECT_EQ(AsRoot(s, "PATCH", "/api/v1/domains/used.example", body).status, 200) << body.dump();
  }

  // Lowered while mailboxes are made from two servers: whichever comes first, the domain never
  // ends with more mailboxes than its limit.
  ManageServer& first = s;
  // The second server works on the first one's database, so a lock held only inside one process
  // would not be enough to keep the limit in this race.
  const auto second = ManageServer::Beside(first);
  // Shows that the second server answers, and has root's password checked there before the race,
  // so its requests do not start late because of it.
  ASSERT_EQ(AsRoot(*second, "GET", "/api/v1/session").status, 200);
  for (int round = 0; round < 3; ++round) {
    const std::string domain = fmt::format("race{}.example", round);
    MakeDomain(first, {{"domain", domain}});
    // Eleven creates and one change of the limit (i == 5) start together. Odd numbers go to the
    // second server and even ones to the first, so the change meets creates on its own server and
    // on the other.
    const auto replies = AllAtOnce(12, [&](int i) {
      const ManageServer& on = i % 2 ? *second : first;
      if (i == 5) return AsRoot(on, "PATCH", "/api/v1/domains/" + domain, {{"max_mailboxes", 4}});
      return MakeMailbox(on, domain, {{"local_part", "u" + std::to_string(i)}});
    });
    const std::string limit =
        One(first, "SELECT max_mailboxes FROM domains WHERE domain = '" + domain + "'");
    const int mailboxes = Count(first,
                                "SELECT COUNT(*) FROM mailboxes m JOIN domains d ON d.id = "
                                "m.domain_id WHERE d.domain = '" +
                                    domain + "'");
    // Both outcomes are right, and the stored limit tells which one happened. If it is 4, the
    // change found at most 4 mailboxes and later creates had to be refused. If it is still 0, more
    // than 4 existed when the change was judged, and since nothing deletes any, more than 4
    // remain.
    if (limit == "4") {
      EXPECT_LE(mailboxes, 4) << domain;
      EXPECT_EQ(replies[5].status, 200);
    } else {
      EXPECT_EQ(limit, "0");
      EXPECT_EQ(replies[5].status, 409) << replies[5].body;
      EXPECT_GT(mailboxes, 4);
    }
  }
}

// Sets the lowest id explicitly, so the expected messages do not depend on the server's default.
TEST(ManageMailValues, AMaildirIsADirectoryOfOneSpellingAndAUidIsNoSystemOne) {
  ManageServer s("values_placement", {{"MAIL_MIN_UID", "1000"}});
  s.SetUp();
  MakeDomain(s, {{"domain", "mb.example"}});
  // The shared end of the uid and gid messages; the field's name is put in front in each case.
  const std::string floor_rule =
      " must be from 1000 to 2147483647: the mail daemons refuse a lower id (the setting "
      "mail.min_uid), and 0 is root's";
  // Each row breaks one rule and carries the message of that rule. Homes are refused when they are
  // the mail root or a directory above it, so "/var/" and "/" fail as "/var/vmail" does. A uid of
  // -1 gets the plain range message and not the one about the lowest id, so the range is checked
  // first.
  const struct {
    nlohmann::json fields;
    std::string error;
  } refused[] = {
      {{{"maildir", "other.test/dave"}},
       "field \"maildir\" must end with \"/\": a maildir is a directory (without it Postfix "
       "writes a single mbox file there)"},
      {{{"maildir", "dave"}},
       "field \"maildir\" must end with \"/\": a maildir is a directory (without it Postfix "
       "writes a single mbox file there)"},
      {{{"maildir", "a//b/"}},
       "field \"maildir\" must not have empty or \".\" parts (\"a//b/\", \"a/./b/\")"},
      {{{"maildir", "./a/"}},
       "field \"maildir\" must not have empty or \".\" parts (\"a//b/\", \"a/./b/\")"},
      {{{"maildir", "a/./"}},
       "field \"maildir\" must not have empty or \".\" parts (\"a//b/\", \"a/./b/\")"},
      {{{"maildir", "a/b//"}},
       "field \"maildir\" must not have empty or \".\" parts (\"a//b/\", \"a/./b/\")"},
      {{{"maildir", "a/../b/"}}, "field \"maildir\" must be a relative path without \"..\""},
      {{{"homedir", "/srv//x"}},
       "field \"homedir\" must not have empty or \".\" parts (\"/a//b\", \"/a/./b\")"},
      {{{"homedir", "/srv/./x"}},
       "field \"homedir\" must not have empty or \".\" parts (\"/a//b\", \"/a/./b\")"},
      {{{"homedir", "/var/vmail"}},
       "field \"homedir\" must not hold the mail root (/var/vmail), where every mailbox's mail "
       "lies"},
      {{{"homedir", "/var/"}},
       "field \"homedir\" must not hold the mail root (/var/vmail), where every mailbox's mail "
       "lies"},
      {{{"homedir", "/"}},
       "field \"homedir\" must not hold the mail root (/var/vmail), where every mailbox's mail "
       "lies"},
      {{{"uid", 0}}, "field \"uid\"" + floor_rule},
      {{{"gid", 0}}, "field \"gid\"" + floor_rule},
      {{{"uid", 999}}, "field \"uid\"" + floor_rule},
      {{{"gid", 1}}, "field \"gid\"" + floor_rule},
      {{{"uid", -1}}, "field \"uid\" must be from 0 to 2147483647"},
  };
  ASSERT_EQ(MakeMailbox(s, "mb.example", {{"local_part", "kept"}}).status, 201);
  // A mailbox stored before the rules, with values they refuse now.
  s.Sql("UPDATE mailboxes SET maildir = 'mb.example/old', uid = 7, gid = 7");
  const std::string before = State(s);
  for (const auto& c : refused) {
    // A copy, because a create needs local_part while the PATCH below sends the bare fields.
    nlohmann::json body = c.fields;
    body["local_part"] = "new";
    const Reply made = MakeMailbox(s, "mb.example", body);
    EXPECT_EQ(made.status, 400) << c.fields.dump() << ": " << made.body;
    EXPECT_EQ(Error(made), c.error) << c.fields.dump();
    // The target already holds values the rules refuse. That must not let a different refused
    // value through; only the stored one, unchanged, is let pass.
    const Reply changed = AsRoot(s, "PATCH", "/api/v1/mailboxes/kept%40mb.example", c.fields);
    EXPECT_EQ(changed.status, 400) << c.fields.dump() << ": " << changed.body;
    EXPECT_EQ(Error(changed), c.error) << c.fields.dump();
  }
  EXPECT_EQ(State(s), before);

  // The old values sent back as they are (as the page's form does) pass, and so do good ones.
  Browser b = s.SignIn("root", kRootPassword);
  // Only the name differs from what is stored. Were every submitted field checked again, this
  // mailbox could no longer be edited on the page at all, since the form sends maildir, uid and
  // gid along each time.
  const Reply as_shown = s.Page(b, "POST", "/mailboxes/kept%40mb.example",
                                "csrf=" + FormValue(b.csrf) +
                                    "&password=&name=Kept&quota=0&maildir=mb.example%2Fold"
                                    "&homedir=&uid=7&gid=7&active=0&active=1");
  EXPECT_EQ(as_shown.status, 303) << as_shown.body.substr(0, 3000);
  EXPECT_EQ(One(s, "SELECT name, maildir, uid, gid FROM mailboxes"), "Kept\tmb.example/old\t7\t7");
  // Both ends of the allowed range, 1000 and 2147483647, are accepted, and a home with a trailing
  // "/" is stored just as it was typed.
  const Reply good = MakeMailbox(s, "mb.example",
                                 {{"local_part", "good"},
                                  {"maildir", "mb.example/good-one/"},
                                  {"homedir", "/srv/homes/good/"},
                                  {"uid", 1000},
                                  {"gid", 2147483647}});
  ASSERT_EQ(good.status, 201) << good.body;
  EXPECT_EQ(One(s, "SELECT maildir, homedir, uid, gid FROM mailboxes WHERE local_part = 'good'"),
            "mb.example/good-one/\t/srv/homes/good/\t1000\t2147483647");
}

// Two mailboxes may not have the same directory, nor one inside the other, in either direction.
// Maildirs and homes are compared with each other too, as both are places on one disk.
TEST(ManageMailValues, AMaildirOrAHomeBelongsToOneMailbox) {
  ManageServer s("values_shared");
  s.SetUp();
  for (const char* d : {"a.example", "b.example", "c.example"}) MakeDomain(s, {{"domain", d}});
  MakeTenant(s, {"b.example"});
  ASSERT_EQ(MakeMailbox(s, "a.example", {{"local_part", "ann"}}).status, 201);  // a.example/ann/
  ASSERT_EQ(
      MakeMailbox(s, "a.example",
                  {{"local_part", "x"}, {"maildir", "shared/x/"}, {"homedir", "/srv/homes/x"}})
          .status,
      201);
  // Stored elsewhere, with no maildir or home of its own: the defaults of the mail server's files.
  s.Sql(
      "INSERT INTO mailboxes (active, created, username, password, quota, local_part, "
      "domain_id) SELECT 1, NOW(), 'old@c.example', 'x', 0, 'old', id FROM domains WHERE "
      "domain = 'c.example'");
  // The message tells the relation: "is", "lies within" or "holds". A maildir is relative to
  // /var/vmail, so the home "/var/vmail/a.example/ann" is the same place as the maildir
  // "a.example/ann/", trailing slash or not. The home cases bring the free maildir "mine/", so
  // that only the home can be at fault.
  const struct {
    nlohmann::json fields;
    std::string error;
  } refused[] = {
      {{{"maildir", "a.example/ann/"}},
       "field \"maildir\" \"a.example/ann/\" is the maildir of another mailbox (ann@a.example)"},
      {{{"maildir", "shared/x/"}},
       "field \"maildir\" \"shared/x/\" is the maildir of another mailbox (x@a.example)"},
      {{{"maildir", "shared/x/.Sent/"}},
       "field \"maildir\" \"shared/x/.Sent/\" lies within the maildir of another mailbox "
       "(x@a.example)"},
      {{{"maildir", "shared/"}},
       "field \"maildir\" \"shared/\" holds the maildir of another mailbox (x@a.example)"},
      {{{"maildir", "a.example/"}},
       "field \"maildir\" \"a.example/\" holds the maildir of another mailbox (ann@a.example)"},
      {{{"maildir", "c.example/old/"}},
       "field \"maildir\" \"c.example/old/\" is the maildir of another mailbox (old@c.example)"},
      {{{"maildir", "mine/"}, {"homedir", "/srv/homes/x"}},
       "field \"homedir\" \"/srv/homes/x\" is the home of another mailbox (x@a.example)"},
      {{{"maildir", "mine/"}, {"homedir", "/srv/homes/x/sieve"}},
       "field \"homedir\" \"/srv/homes/x/sieve\" lies within the home of another mailbox "
       "(x@a.example)"},
      {{{"maildir", "mine/"}, {"homedir", "/srv/homes"}},
       "field \"homedir\" \"/srv/homes\" holds the home of another mailbox (x@a.example)"},
      {{{"maildir", "mine/"}, {"homedir", "/var/vmail/a.example/ann"}},
       "field \"homedir\" \"/var/vmail/a.example/ann\" is the maildir of another mailbox "
       "(ann@a.example)"},
      {{{"maildir", "mine/"}, {"homedir", "/var/vmail/shared/x/cur"}},
       "field \"homedir\" \"/var/vmail/shared/x/cur\" lies within the maildir of another mailbox "
       "(x@a.example)"},
  };
  // "bob" exists as the target of the PATCH requests, so every case is tried as a create and as a
  // change.
  ASSERT_EQ(MakeMailbox(s, "b.example", {{"local_part", "bob"}}).status, 201);
  const std::string with_bob = State(s);
  for (const auto& c : refused) {
    nlohmann::json body = c.fields;
    body["local_part"] = "spy";
    const Reply made = MakeMailbox(s, "b.example", body);
    EXPECT_EQ(made.status, 409) << c.fields.dump() << ": " << made.body;
    EXPECT_EQ(Error(made), c.error) << c.fields.dump();
    const Reply changed = AsRoot(s, "PATCH", "/api/v1/mailboxes/bob%40b.example", c.fields);
    EXPECT_EQ(changed.status, 409) << c.fields.dump() << ": " << changed.body;
    EXPECT_EQ(Error(changed), c.error) << c.fields.dump();
  }
  EXPECT_EQ(State(s), with_bob);

  // A mailbox keeps its own places when it changes; its new ones are checked against the others
  // only.
  EXPECT_EQ(AsRoot(s, "PATCH", "/api/v1/mailboxes/x%40a.example",
                   {{"maildir", "shared/x/"}, {"homedir", "/srv/homes/x"}, {"name", "X"}})
                .status,
            200);
  EXPECT_EQ(
      AsRoot(s, "PATCH", "/api/v1/mailboxes/x%40a.example", {{"maildir", "shared/x2/"}}).status,
      200);
  // A default that another mailbox has taken is refused too, and a domain administrator is not
  // told whose it is.
  ASSERT_EQ(
      MakeMailbox(s, "a.example", {{"local_part", "taker"}, {"maildir", "b.example/carl/"}}).status,
      201);
  const std::string taken = State(s);
  // The request names no maildir; the default is worked out by the server and must pass the same
  // check as a typed one.
  const Reply carl = AsTenant(s, "POST", "/api/v1/domains/b.example/mailboxes",
                              {{"local_part", "carl"}, {"password", "mailbox-pass-1"}});
  EXPECT_EQ(carl.status, 409);
  // Ends without the "(address)" that root sees above: the mailbox is in a domain that this tenant
  // does not administer.
  EXPECT_EQ(Error(carl), "field \"maildir\" \"b.example/carl/\" is the maildir of another mailbox");
  // "dan" in row 1 is fine and is still not stored. The conflict in row 2 refuses the whole
  // import, with 409 as for a single create.
  const Reply carl_import = Import(s, "b.example",
                                   "local_part,password\r\ndan,mailbox-pass-1\r\ncarl,"
                                   "mailbox-pass-1\r\n",
                                   "tenant", kTenantPassword);
  EXPECT_EQ(carl_import.status, 409);
  EXPECT_EQ(carl_import.json()["rows"],
            (nlohmann::json{{{"row", 2},
                             {"error",
                              "field \"maildir\" \"b.example/carl/\" is the maildir of another "
                              "mailbox"}}}));
  EXPECT_EQ(State(s), taken);
}

// Checking first and inserting afterwards would let two servers both find the directory free. Here
// one create must win each round and the other seven must see it.
TEST(ManageMailValues, TwoServersNeverGiveOneMaildirToTwoMailboxes) {
  ManageServer first("values_shared_race");
  first.SetUp();
  const auto second = ManageServer::Beside(first);
  ASSERT_EQ(AsRoot(*second, "GET", "/api/v1/session").status, 200);
  // Eight different domains, so that locking the domain's own row would not serialise the creates;
  // the check has to hold across domains.
  for (int d = 0; d < 8; ++d) MakeDomain(first, {{"domain", fmt::format("d{}.example", d)}});
  // Each round: eight creates in eight domains at once, half on each server, all given one
  // maildir, or one maildir and directories within it.
  for (int round = 0; round < 4; ++round) {
    // In odd rounds each request goes one directory deeper: i = 0 asks for "race1/x/" and i = 3
    // for "race1/x/s/s/s/". Any two of them contain one another, so whichever comes first excludes
    // all the rest.
    const bool nested = round % 2 == 1;
    const auto replies = AllAtOnce(8, [&](int i) {
      std::string maildir = fmt::format("race{}/x/", round);
      if (nested)
        for (int k = 0; k < i; ++k) maildir += "s/";
      return MakeMailbox(i % 2 ? *second : first, fmt::format("d{}.example", i),
                         {{"local_part", fmt::format("m{}", round)}, {"maildir", maildir}});
    });
    EXPECT_EQ(WithStatus(replies, 201), 1) << "round " << round;
    EXPECT_EQ(WithStatus(replies, 409), 7) << "round " << round;
    // The pattern matches on the beginning of the path, so it also counts the nested maildirs of
    // the odd rounds.
    EXPECT_EQ(Count(first, fmt::format("SELECT COUNT(*) FROM mailboxes WHERE maildir LIKE "
                                       "'race{}/%'",
                                       round)),
              1);
  }
}

TEST(ManageMailValues, ARecreatedAddressGetsAMaildirAndAHomeOfItsOwn) {
  ManageServer s("values_recreated");
  s.SetUp();
  MakeDomain(s, {{"domain", "re.example"}});
  MakeTenant(s, {"re.example"});
  // The form of a later maildir: the plain name, a UTC time stamp of eight and six digits, and
  // perhaps "-" and a number, which keeps two made in one second apart. The plain
  // "re.example/bob/" does not match.
  const std::regex later(R"(re\.example/bob-\d{8}T\d{6}Z(-\d+)?/)");
  // Gives maildir and home with a tab between them, which the loop below splits on. A home that is
  // not set reads "NULL".
  const auto place = [&] {
    return One(s,
               "SELECT maildir, IFNULL(homedir, 'NULL') FROM mailboxes WHERE username = "
               "'bob@re.example'");
  };
  ASSERT_EQ(MakeMailbox(s, "re.example", {{"local_part", "bob"}}).status, 201);
  EXPECT_EQ(place(), "re.example/bob/\tNULL");
  // The delete page says where the mail stays.
  Browser b = s.SignIn("tenant", kTenantPassword);
  const Reply shown = s.Page(b, "GET", "/mailboxes/bob%40re.example");
  EXPECT_NE(shown.body.find("its mail stays on disk in <code>/var/vmail/re.example/bob/</code>"),
            std::string::npos)
      << shown.body.substr(0, 4000);

  // Starts with the first maildir, so going back to that one counts as reuse as well.
  std::set<std::string> seen{"re.example/bob/"};
  std::string current = "re.example/bob/";
  for (int again = 0; again < 4; ++again) {
    // `current` still names the mailbox deleted here, and the newest log row is compared with it.
    // The log must keep the path, because the mailbox row that held it is gone.
    ASSERT_EQ(AsTenant(s, "DELETE", "/api/v1/mailboxes/bob%40re.example").status, 204);
    // The delete row holds the maildir the mailbox had.
    EXPECT_EQ(
        nlohmann::json::parse(One(s,
                                  "SELECT data FROM logentries WHERE action = "
                                  "'mailbox.delete' ORDER BY id DESC LIMIT 1")),
        (nlohmann::json{
            {"username", "bob@re.example"},
            {"maildir", current},
            {"homedir",
             again == 0 ? nlohmann::json(nullptr)
                        : nlohmann::json("/var/vmail/" + current.substr(0, current.size() - 1))}}));
    // Made again by the tenant, through the API, the page or an import (twice, maybe within
    // one second).
    Reply made;
    // Round 0 goes through the API, round 1 through the page and rounds 2 and 3 through imports,
    // so all three ways of creating must notice the earlier mailbox.
    if (again == 0) {
      made = AsTenant(s, "POST", "/api/v1/domains/re.example/mailboxes",
                      {{"local_part", "bob"}, {"password", "new-owner-pass"}});
    } else if (again == 1) {
      made = s.Page(b, "POST", "/domains/re.example/mailboxes",
                    "csrf=" + FormValue(b.csrf) +
                        "&local_part=bob&password=new-owner-pass&name=&quota=&maildir="
                        "&homedir=&uid=&gid=&active=0&active=1");
    } else {
      made = Import(s, "re.example", "local_part,password\r\nbob,new-owner-pass\r\n", "tenant",
                    kTenantPassword);
    }
    // The ways differ in their success status, the page answering with a redirect, so anything
    // below 400 counts.
    ASSERT_LT(made.status, 400) << again << ": " << made.body;
    const std::string now = place();
    // Moved on only after the log row was compared; the next round's delete and the page checks
    // after the loop rely on it.
    current = now.substr(0, now.find('\t'));
    EXPECT_TRUE(std::regex_match(current, later)) << now;
    // The home is the maildir's full path without its trailing "/", so the new owner does not
    // share the first owner's home either.
    EXPECT_EQ(now.substr(now.find('\t') + 1),
              "/var/vmail/" + current.substr(0, current.size() - 1));
    // insert() reports false when the path is already in the set, so this fails if any earlier
    // maildir comes back.
    EXPECT_TRUE(seen.insert(current).second) << "used before: " << current;
  }
  const Reply shown_again = s.Page(b, "GET", "/mailboxes/bob%40re.example");
  EXPECT_NE(
      shown_again.body.find("its mail stays on disk in <code>/var/vmail/" + current + "</code>."),
      std::string::npos);
  // The page that asks once more before the delete says it in full.
  const Reply asked_once_more = s.Page(b, "GET", "/mailboxes/bob%40re.example/delete");
  EXPECT_NE(asked_once_more.body.find("Its mail stays on disk in /var/vmail/" + current +
                                      "; a new mailbox of this address gets a maildir of its own."),
            std::string::npos)
      << asked_once_more.body;
  // The tenant may not ask for the first owner's maildir back; a super administrator may
  // (to give the mail back to its owner).
  ASSERT_EQ(AsTenant(s, "DELETE", "/api/v1/mailboxes/bob%40re.example").status, 204);
  const std::string gone = State(s);
  // The directory is free at this moment, as "bob" was just deleted. The refusal is therefore
  // about the right to set the field (403) and not about a conflict (409).
  const Reply asked = AsTenant(
      s, "POST", "/api/v1/domains/re.example/mailboxes",
      {{"local_part", "bob"}, {"password", "new-owner-pass"}, {"maildir", "re.example/bob/"}});
  EXPECT_EQ(asked.status, 403);
  EXPECT_EQ(Error(asked), "only a super administrator may set field \"maildir\"");
  EXPECT_EQ(State(s), gone);
  ASSERT_EQ(
      MakeMailbox(s, "re.example", {{"local_part", "bob"}, {"maildir", "re.example/bob/"}}).status,
      201);
  // Naming the maildir explicitly overrides the time-stamped one, and the home is unset again as
  // for a first mailbox.
  EXPECT_EQ(place(), "re.example/bob/\tNULL");
  // Another address's first mailbox still gets the plain default.
  ASSERT_EQ(MakeMailbox(s, "re.example", {{"local_part", "bobby"}}).status, 201);
  // "bobby" begins with "bob", so a search for earlier mailboxes by the beginning of the name
  // would wrongly give this one a time stamp.
  EXPECT_EQ(One(s, "SELECT maildir FROM mailboxes WHERE username = 'bobby@re.example'"),
            "re.example/bobby/");
}

TEST(ManageMailValues, AnExportImportsBackAndRunsNoFormulaInASpreadsheet) {
  ManageServer s("values_csv");
  s.SetUp();
  MakeDomain(s, {{"domain", "sheet.example"}, {"max_quota", 5000}});
  MakeTenant(s, {"sheet.example"});
  // Between them the cells begin with "=", "-", "+" and "@". The name "'=kept as typed" already
  // starts with an apostrophe and must keep it, and "none" has no name at all.
  const struct {
    std::string local, name;
    int quota;
    bool active;
  } mailboxes[] = {
      {"=cmd", "=HYPERLINK(\"http://evil.example\",\"click\")", 100, true},
      {"-x", "+1+2", 200, false},
      {"plain", "@SUM(A1:A9)", 300, true},
      {"quote", "'=kept as typed", 500, true},
      {"none", "", 5000, true},
  };
  for (const auto& m : mailboxes) {
    nlohmann::json body = {{"local_part", m.local}, {"quota", m.quota}, {"active", m.active}};
    if (!m.name.empty()) body["name"] = m.name;
    ASSERT_EQ(MakeMailbox(s, "sheet.example", body).status, 201) << m.local;
  }
  // Leaves out maildir and homedir, which rightly change when the mailboxes are made again. IFNULL
  // keeps a missing name apart from an empty one, so a round trip that turned one into the other
  // would show.
  const auto rows = [&] {
    return One(s,
               "SELECT username, local_part, IFNULL(name, 'NULL'), quota, active FROM "
               "mailboxes ORDER BY username");
  };
  const std::string stored = rows();
  const Reply exported = s.Send(
      "GET", "/api/v1/domains/sheet.example/mailboxes",
      {{"Authorization", BasicAuthorization("tenant", kTenantPassword)}, {"Accept", "text/csv"}});
  ASSERT_EQ(exported.status, 200);
  // No cell starts with a character that a spreadsheet runs.
  for (const char* cell :
       {"\r\n'=cmd@sheet.example,'=cmd,\"'=HYPERLINK(\"\"http://"
        "evil.example\"\",\"\"click\"\")\",100,",
        "\r\n'-x@sheet.example,'-x,'+1+2,200,", ",'@SUM(A1:A9),", ",''=kept as typed,"}) {
    // The expected pieces include the commas around them, so a whole cell is matched. An
    // apostrophe goes in front of a cell that could run, and a cell already starting with one gets
    // a second, so that the import can take exactly one away.
    EXPECT_NE(exported.body.find(cell), std::string::npos) << cell << " in " << exported.body;
  }

  // Everything deleted, the export with a password column imports back by the tenant: the same
  // mailboxes, and the columns it does not set are passed over by name.
  for (const auto& m : mailboxes) {
    ASSERT_EQ(AsTenant(s, "DELETE", "/api/v1/mailboxes/" + FormValue(m.local) + "%40sheet.example")
                  .status,
              204)
        << m.local;
  }
  std::string csv;
  std::size_t start = 0;
  // Walks the export line by line and adds a column: ",password" to the header, where start is
  // still 0, and a password to every other line. Text after the last CR LF would be dropped, so
  // the export has to end its last line with one.
  for (std::size_t end; (end = exported.body.find("\r\n", start)) != std::string::npos;
       start = end + 2) {
    // Lines end only at CR LF outside quotes here: no cell holds a line break.
    csv += exported.body.substr(start, end - start) +
           (start == 0 ? ",password" : ",mailbox-pass-1") + "\r\n";
  }
  const Reply imported = Import(s, "sheet.example", csv, "tenant", kTenantPassword);
  ASSERT_EQ(imported.status, 201) << imported.body;
  // Columns that the tenant's import does not set are reported by name and not refused; otherwise
  // an export could not be sent back as it is.
  EXPECT_EQ(
      imported.json(),
      (nlohmann::json{{"created", 5},
                      {"ignored", {"maildir", "homedir", "uid", "gid", "created", "modified"}}}));
  // Equal to the text taken before the export, so the added apostrophes are gone again and
  // "''=kept as typed" is back to its single one.
  EXPECT_EQ(rows(), stored);
  // Made again, each has a maildir of its own (an earlier mailbox had the first).
  EXPECT_EQ(Count(s,
                  "SELECT COUNT(*) FROM mailboxes WHERE maildir LIKE "
                  "'sheet.example/%-________T______Z/' AND homedir LIKE '/var/vmail/%Z'"),
            5);

  // A username of another domain, or one that says another address than local_part, is a bad
  // row; a username alone names the mailbox.
  const std::string before = State(s);
  const struct {
    std::string csv, error;
  } bad[] = {
      {"username,password\r\nann@other.example,mailbox-pass-1\r\n",
       "username: is not an address of sheet.example"},
      {"username,local_part,password\r\nann@sheet.example,bob,mailbox-pass-1\r\n",
       "username: does not agree with local_part"},
      {"username,password\r\nnot an address,mailbox-pass-1\r\n",
       "username: is not an address of sheet.example"},
      {"local_part,password,active\r\nann,mailbox-pass-1,yes\r\n",
       "active: must be 1 or 0 (or true or false)"},
  };
  // Sent as root, the default of Import, to show that these are rules for the data and not for the
  // user's rights.
  for (const auto& c : bad) {
    const Reply r = Import(s, "sheet.example", c.csv);
    EXPECT_EQ(r.status, 400) << c.csv << ": " << r.body;
    EXPECT_EQ(r.json()["rows"], (nlohmann::json{{{"row", 1}, {"error", c.error}}})) << c.csv;
  }
  EXPECT_EQ(State(s), before);
  // The address is taken without regard to case and stored in lower case. No "ignored" key
  // appears, since both columns were used, and the maildir is the plain default because no "ann"
  // existed here before.
  const Reply by_username =
      Import(s, "sheet.example", "username,password\r\nAnn@Sheet.Example,mailbox-pass-1\r\n");
  ASSERT_EQ(by_username.status, 201) << by_username.body;
  EXPECT_EQ(by_username.json(), (nlohmann::json{{"created", 1}}));
  EXPECT_EQ(
      One(s, "SELECT local_part, maildir FROM mailboxes WHERE username = 'ann@sheet.example'"),
      "ann\tsheet.example/ann/");
}

// Every control character is tried in each text field, both in creates and in changes, and one
// snapshot shows that none of these requests stored anything.
TEST(ManageMailValues, NoTextFieldTakesAControlCharacter) {
  ManageServer s("values_control");
  s.SetUp();
  MakeDomain(s, {{"domain", "ctl.example"}});
  ASSERT_EQ(MakeMailbox(s, "ctl.example", {{"local_part", "kept"}}).status, 201);
  ASSERT_EQ(
      AsRoot(s, "POST", "/api/v1/accounts", {{"username", "ann"}, {"password", "ann-pass-123"}})
          .status,
      201);
  const std::string before = State(s);
  // NUL needs its length given, or the string would be empty. The last two are U+0085 and U+009B,
  // two bytes each in UTF-8, so a check of ASCII alone would miss them. Nor may the check go by
  // single bytes: the "œ" accepted at the end is C5 93, whose second byte lies in the range of
  // those code points.
  const std::string controls[] = {
      std::string("\0", 1), "\t", "\r", "\n", "\r\n", "\x1b[2J", "\x7f", "\xC2\x85", "\xC2\x9B"};
  const std::string control = " must not hold control characters";
  for (const std::string& c : controls) {
    // In the middle of the text, so that trimming the ends would not remove it.
    const std::string text = "a" + c + "b";
    // Only the beginning of the message is compared. Free text gets the rule about control
    // characters, while a domain, a transport, a local part or a path may be refused by its own
    // stricter syntax.
    const struct {
      std::string method, path;
      nlohmann::json body;
      std::string error;  // begins so
    } cases[] = {
        {"POST",
         "/api/v1/domains",
         {{"domain", "new.example"}, {"description", text}},
         "field \"description\"" + control},
        {"PATCH",
         "/api/v1/domains/ctl.example",
         {{"description", text}},
         "field \"description\"" + control},
        {"POST", "/api/v1/domains", {{"domain", "new" + text + ".example"}}, "field \"domain\" "},
        {"PATCH",
         "/api/v1/domains/ctl.example",
         {{"transport", "smtp:" + text}},
         "field \"transport\" "},
        {"POST",
         "/api/v1/domains/ctl.example/mailboxes",
         {{"local_part", "new"}, {"password", "mailbox-pass-1"}, {"name", text}},
         "field \"name\"" + control},
        {"PATCH",
         "/api/v1/mailboxes/kept%40ctl.example",
         {{"name", text}},
         "field \"name\"" + control},
        {"POST",
         "/api/v1/domains/ctl.example/mailboxes",
         {{"local_part", text}, {"password", "mailbox-pass-1"}},
         "field \"local_part\" "},
        {"PATCH",
         "/api/v1/mailboxes/kept%40ctl.example",
         {{"maildir", text + "/"}},
         "field \"maildir\" must be a path of 1 to 255 printable bytes"},
        {"PATCH",
         "/api/v1/mailboxes/kept%40ctl.example",
         {{"homedir", "/" + text}},
         "field \"homedir\" must be a path of 1 to 255 printable bytes"},
        {"POST",
         "/api/v1/accounts",
         {{"username", text}, {"password", "acct-pass-123"}},
         "field \"username\"" + control},
        {"PATCH", "/api/v1/accounts/ann", {{"username", text}}, "field \"username\"" + control},
    };
    for (const auto& k : cases) {
      const Reply r = AsRoot(s, k.method, k.path, k.body);
      EXPECT_EQ(r.status, 400) << k.path << " " << k.body.dump() << ": " << r.body;
      EXPECT_TRUE(Error(r).starts_with(k.error))
          << k.path << " " << k.body.dump() << ": " << r.body;
    }
    // An import's name cell too (quoted, so that it may hold a line break).
    const Reply imported = Import(
        s, "ctl.example", "local_part,password,name\r\nnew,mailbox-pass-1,\"" + text + "\"\r\n");
    EXPECT_EQ(imported.status, 400) << nlohmann::json(text).dump() << ": " << imported.body;
    // Row 1 is the only row. Because its cell is quoted, a CR LF in the name belongs to the value
    // and must be refused as such, not taken for the end of the row.
    EXPECT_EQ(imported.json()["rows"][0]["error"],
              "field \"name\" must not hold control characters (such as TAB, CR, LF or NUL)")
        << imported.body;
  }
  EXPECT_EQ(State(s), before);
  // Text beyond ASCII is welcome.
  EXPECT_EQ(
      AsRoot(s, "PATCH", "/api/v1/mailboxes/kept%40ctl.example", {{"name", "Jöhn Dœ €"}}).status,
      200);
}

}  // namespace
}  // namespace corvale::testing
