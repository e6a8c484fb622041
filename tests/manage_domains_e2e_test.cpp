// Domains and mailboxes under management, end to end over HTTP against the real binary and the
// real MariaDB: what each field takes and how it is stored, the domain's limits under concurrent
// creates from two servers on one database, deleting a domain with its mailboxes, what a domain
// administrator reaches, CSV import and streamed export, and the audit rows of the changes.
#include <crypt.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <thread>

#include "lib/auth/password.hpp"
#include "tests/manage_client.hpp"

namespace corvale::testing {
namespace {

// Each test starts a ManageServer on a fresh database and calls SetUp before anything else,
// because AsRoot, Import and the root page sign-ins authenticate as the account that SetUp
// creates. This constant must equal SetUp's default password, since the tests call SetUp without
// arguments. The tests then act through the JSON API, CSV bodies or page forms and compare the
// answers with what Sql, One and Count read straight from the database. A common pattern is to
// take a snapshot of the rows, send requests that must be refused, and compare the snapshot again.
constexpr const char* kRootPassword = "root-pass-123";

// Sends one API call with root's HTTP Basic credentials, so it needs no sign-in and no CSRF token.
// The default null body means that no JSON body is sent, which the GET and DELETE calls rely on.
Reply AsRoot(const ManageServer& s, const std::string& method, const std::string& path,
             const nlohmann::json& body = nullptr) {
  return s.Api(method, path, "root", kRootPassword, body);
}

// `text` for a quoted SQL literal (no backslashes in what the tests quote).
std::string Quoted(std::string text) {
  // Each quote is doubled in place. After the insert the original quote stands at `at + 1`, so the
  // search goes on at `at + 2`; going on at `at + 1` would find the same quote again and loop
  // without end. For example a'b becomes a''b with the search resuming at index 3, the b.
  for (std::size_t at = text.find('\''); at != std::string::npos; at = text.find('\'', at + 2))
    text.insert(at, 1, '\'');
  return text;
}
// One hands over the whole output as text, so the query must yield a single number. std::stoi
// throws when the text does not begin with a number or the number does not fit an int, and the
// calling test then fails with that exception.
int Count(const ManageServer& s, const std::string& sql) { return std::stoi(One(s, sql)); }

// Creates a domain for a test's preparation and returns the id of its row, for later SQL. A
// refusal throws rather than recording a failed expectation: the ASSERT macros need a function
// that returns void, and the test cannot go on without the id.
std::int64_t MakeDomain(const ManageServer& s, nlohmann::json body) {
  const Reply r = AsRoot(s, "POST", "/api/v1/domains", body);
  if (r.status != 201) throw std::runtime_error("create domain: " + r.body);
  return r.json()["id"].get<std::int64_t>();
}

// An import of `csv` into `domain` by the super administrator.
Reply Import(const ManageServer& s, const std::string& domain, const std::string& csv) {
  // Send is used directly because Api would send the body as JSON. One path takes both a single
  // mailbox and an import, and the text/csv content type is what tells them apart. The wait is 120
  // seconds instead of Send's default 20, since an import may have hundreds of passwords to hash.
  return s.Send(
      "POST", "/api/v1/domains/" + domain + "/mailboxes",
      {{"Authorization", BasicAuthorization("root", kRootPassword)}, {"Content-Type", "text/csv"}},
      csv, 120);
}

// A figure of /proc/PID/status in kB ("VmRSS", "VmHWM"); -1 when it cannot be read.
std::int64_t StatusKiB(int pid, const std::string& field) {
  // For a process that has ended there is no such file: the stream fails to open, the loop is not
  // entered and the function returns -1.
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    // The colon belongs to the match, so that a field whose name merely begins with `field` is not
    // taken. The number starts after size + 1 characters; std::stoll skips the blanks before it
    // and stops at the unit, so "VmRSS:    1234 kB" gives 1234.
    if (line.starts_with(field + ":")) return std::stoll(line.substr(field.size() + 1));
  }
  return -1;
}

// Creates domains under valid names and compares the stored form, sends invalid ones through the
// page and the API, and then repeats stored names in other spellings. The order matters: the count
// taken after the valid names is the reference for everything that follows, both for the rows and
// for the audit rows.
TEST(ManageDomains, NamesAreFoldedToTheirStoredFormAndChecked) {
  ManageServer s("domains_names");
  s.SetUp();
  const std::string l63(63, 'a');
  // Three labels of 63 octets, three dots and a last label of 61 make 63 * 3 + 3 + 61 = 253
  // octets, the longest name taken. The character of the last label keeps the names apart: b and c
  // become two domains, while d is the base of the names that are one octet too long.
  const auto name253 = [&](char c) {
    return l63 + "." + l63 + "." + l63 + "." + std::string(61, c);
  };
  // A label of n "ü" has the A-label "xn--td" and n "a": 63 octets for 57 of them.
  const auto umlauts = [](int n) {
    // In UTF-8 "ü" is two bytes, so it is appended as a string; the std::string constructor that
    // repeats a single char could not build this text.
    std::string out;
    for (int i = 0; i < n; ++i) out += "ü";
    return out;
  };
  // `stored` is expected in three places: the answer's domain field, the Location header and the
  // row in the table.
  const struct {
    std::string in, stored;
  } good[] = {
      {"Bücher.Example", "xn--bcher-kva.example"},
      {umlauts(57) + ".example", "xn--td" + std::string(57, 'a') + ".example"},
      {"MÜNCHEN.de", "xn--mnchen-3ya.de"},
      {"EXAMPLE.COM", "example.com"},
      {"trailing.example.", "trailing.example"},
      {"a-b.c-d.example", "a-b.c-d.example"},
      {"x.y", "x.y"},
      {l63 + ".example", l63 + ".example"},
      {name253('b'), name253('b')},
      {name253('c') + ".", name253('c')},  // a trailing dot does not count
  };
  for (const auto& c : good) {
    const Reply r = AsRoot(s, "POST", "/api/v1/domains", {{"domain", c.in}});
    // Stops at the first refused name, because the checks after it read the id from the answer.
    ASSERT_EQ(r.status, 201) << c.in << ": " << r.body;
    EXPECT_EQ(r.json()["domain"], c.stored) << c.in;
    EXPECT_EQ(r.header("location"), "/api/v1/domains/" + c.stored) << c.in;
    // The row is found by its id and not by its name. A search by name could succeed under a
    // collation that ignores case and would then hide a name stored in the wrong case.
    EXPECT_EQ(One(s, "SELECT domain FROM domains WHERE id = " +
                         std::to_string(r.json()["id"].get<std::int64_t>())),
              c.stored)
        << c.in;
  }
  // The API's messages begin with this prefix in lower case and with plain quotes. The page's
  // alert begins with a capital and holds the quotes as HTML entities, so the page check spells
  // out its own prefix.
  const std::string kPrefix = "field \"domain\" ";
  // name253('d') with one more d has 254 octets. The same with a trailing dot has 255 characters,
  // of which the dot does not count, so it is refused for its 254 octets too. An empty `error`
  // marks a case in which the text after the field's name is left open.
  const struct {
    std::string in, error;
  } bad[] = {
      {"example", "a domain name needs at least two labels"},
      {std::string(64, 'a') + ".example", "a label is longer than 63 octets"},
      {name253('d') + "d", "the domain name is longer than 253 octets"},
      {name253('d') + "d.", "the domain name is longer than 253 octets"},
      {"a..example", "the domain name has an empty label"},
      {".example.com", "the domain name has an empty label"},
      {"example.com..", "the domain name has an empty label"},
      {"", "a domain name cannot be empty"},
      {".", "a domain name cannot be empty"},
      {"-a.example", "a label cannot begin or end with a hyphen"},
      {"a-.example", "a label cannot begin or end with a hyphen"},
      {"a_b.example", "a label may hold only letters, digits and hyphens"},
      {"a b.example", "a label may hold only letters, digits and hyphens"},
      {"a\nb.example", "a label may hold only letters, digits and hyphens"},
      {"a'b.example", "a label may hold only letters, digits and hyphens"},
      {"a/b.example", "a label may hold only letters, digits and hyphens"},
      {"\xff.example", "the domain name is not UTF-8 text"},
      {umlauts(58) + ".example", ""},  // its A-label has 64 octets: refused by the IDNA rules
  };
  // Taken after the valid names were stored, so it is also the number of domain.create audit rows
  // that must exist, one for each domain made.
  const int before = Count(s, "SELECT COUNT(*) FROM domains");
  for (const auto& c : bad) {
    // Through a form-encoded page as well as JSON: the JSON library would refuse invalid UTF-8.
    Browser b = s.SignIn("root", kRootPassword);
    const Reply r =
        s.Page(b, "POST", "/domains", "csrf=" + FormValue(b.csrf) + "&domain=" + FormValue(c.in));
    EXPECT_EQ(r.status, 400) << c.in;
    // The page escapes the quotes of the message, which begins its alert's sentence.
    EXPECT_NE(r.body.find("Field &quot;domain&quot; " + c.error), std::string::npos)
        << c.in << ": " << r.body.substr(0, 2000);
    if (c.in.find('\xff') == std::string::npos) {
      const Reply api = AsRoot(s, "POST", "/api/v1/domains", {{"domain", c.in}});
      EXPECT_EQ(api.status, 400) << c.in;
      // For the case with an empty `error` the status alone is checked here, as its wording comes
      // from the IDNA rules.
      if (!c.error.empty()) {
        EXPECT_EQ(Error(api), kPrefix + c.error) << c.in;
      }
    }
  }
  EXPECT_EQ(Count(s, "SELECT COUNT(*) FROM domains"), before);

  // The same name in another case or form is the same domain.
  for (const char* again :
       {"bücher.example", "BÜCHER.EXAMPLE", "XN--BCHER-KVA.example", "Example.Com", "x.y."}) {
    // Both the IDNA form and the case are folded before the comparison with what is stored:
    // "BÜCHER.EXAMPLE" and "XN--BCHER-KVA.example" both arrive at xn--bcher-kva.example, and
    // "x.y." arrives at x.y.
    const Reply r = AsRoot(s, "POST", "/api/v1/domains", {{"domain", again}});
    EXPECT_EQ(r.status, 409) << again;
    // The message quotes the stored name, which differs from the spelling sent, so its end alone
    // is compared.
    EXPECT_TRUE(Error(r).ends_with("exists already")) << again << ": " << r.body;
  }
  EXPECT_EQ(Count(s, "SELECT COUNT(*) FROM domains"), before);
  // Neither a refused name nor a duplicate may leave an audit row, so the number of rows equals
  // the number of domains stored.
  EXPECT_EQ(Count(s, "SELECT COUNT(*) FROM logentries WHERE action = 'domain.create'"), before);
  // And is found by any of its forms.
  for (const char* path :
       {"/api/v1/domains/B%C3%BCcher.EXAMPLE", "/api/v1/domains/xn--bcher-kva.example",
        "/api/v1/domains/XN--BCHER-KVA.EXAMPLE."}) {
    const Reply r = AsRoot(s, "GET", path);
    EXPECT_EQ(r.status, 200) << path;
    // value() with a default turns a missing field into a failed comparison; operator[] on a const
    // object without the key would be undefined behaviour.
    EXPECT_EQ(r.json().value("domain", ""), "xn--bcher-kva.example") << path;
  }
}

// Goes through a domain's fields other than its name in three rounds: the defaults, the values
// accepted and refused as JSON, and the same fields sent as text by the page's form. The domain
// plain.example must keep its defaults through all the refused changes, and form.example carries
// its state from one page request to the next.
TEST(ManageDomains, TheOtherFieldsOfADomain) {
  ManageServer s("domains_fields");
  s.SetUp();
  // A new domain's defaults.
  const std::int64_t plain = MakeDomain(s, {{"domain", "plain.example"}});
  // The output's columns are separated by tabs. The leading 1 is the result of IS NULL, so a new
  // domain has no description, while its four limits are 0, its transport is virtual, and it is
  // active.
  EXPECT_EQ(One(s,
                "SELECT description IS NULL, max_aliases, max_mailboxes, max_quota, quota, "
                "transport, backup_mx, active FROM domains WHERE id = " +
                    std::to_string(plain)),
            "1\t0\t0\t0\t0\tvirtual\t0\t1");

  // The longest transport taken; one more character makes the refused case further down.
  const std::string t255(255, 't');
  const struct {
    // The JSON library reads a brace list as an object when each element is a pair that begins
    // with a string. That is why a single field needs its own braces inside those of the object;
    // with one pair fewer it would become an array of two texts.
    nlohmann::json fields;
    std::string stored;  // description, the limits, transport, backup_mx, active
  } good[] = {
      {{{"transport", "lmtp:unix:private/dovecot-lmtp"}},
       "NULL\t0\t0\t0\t0\tlmtp:unix:private/dovecot-lmtp\t0\t1"},
      {{{"transport", "smtp:[mx.example.net]:25"}, {"backup_mx", true}, {"active", false}},
       "NULL\t0\t0\t0\t0\tsmtp:[mx.example.net]:25\t1\t0"},
      {{{"transport", t255}}, "NULL\t0\t0\t0\t0\t" + t255 + "\t0\t1"},
      {{{"description", "Bücher & Co."},
        {"max_aliases", 10},
        {"max_mailboxes", 20},
        {"max_quota", 1000},
        {"quota", 20000}},
       "Bücher & Co.\t10\t20\t1000\t20000\tvirtual\t0\t1"},
      {{{"max_quota", INT64_MAX}, {"description", nullptr}},
       "NULL\t0\t0\t9223372036854775807\t0\tvirtual\t0\t1"},
  };
  // Numbers the names good1.example, good2.example and so on, because each case creates a domain
  // and a repeated name would be answered with 409.
  int made = 1;
  for (const auto& c : good) {
    nlohmann::json body = c.fields;
    body["domain"] = "good" + std::to_string(made++) + ".example";
    const Reply r = AsRoot(s, "POST", "/api/v1/domains", body);
    ASSERT_EQ(r.status, 201) << body.dump() << ": " << r.body;
    // IFNULL writes a missing description as the word NULL, so that it can be told from an empty
    // text, which would leave the first column blank.
    EXPECT_EQ(One(s,
                  "SELECT IFNULL(description, 'NULL'), max_aliases, max_mailboxes, max_quota, "
                  "quota, transport, backup_mx, active FROM domains WHERE id = " +
                      std::to_string(r.json()["id"].get<std::int64_t>())),
              c.stored)
        << body.dump();
  }

  const std::string kTransport =
      "field \"transport\" a transport may not hold white space, quotes, backslashes or control "
      "characters";
  // The numbers cover both ends of the range and the wrong kinds. UINT64_MAX does not fit a signed
  // 64-bit integer, and it gets the same range message as the negative values. 1.5 and the text
  // "10" fail earlier, for not being whole numbers. The value 1 for `active` shows that a number
  // is not taken for a flag.
  const struct {
    nlohmann::json fields;
    std::string error;
  } bad[] = {
      {{{"transport", "smtp: x"}}, kTransport},
      {{{"transport", "smtp:\tx"}}, kTransport},
      {{{"transport", "smtp:x\n"}}, kTransport},
      {{{"transport", "smtp:\"x\""}}, kTransport},
      {{{"transport", "smtp:'x'"}}, kTransport},
      {{{"transport", "smtp:\\x"}}, kTransport},
      {{{"transport", "smtp:\x7f"}}, kTransport},
      {{{"transport", ""}}, "field \"transport\" a transport has 1 to 255 characters"},
      {{{"transport", t255 + "t"}}, "field \"transport\" a transport has 1 to 255 characters"},
      {{{"transport", 1}}, "field \"transport\" must be a text"},
      {{{"max_aliases", -1}}, "field \"max_aliases\" must be from 0 to 9223372036854775807"},
      {{{"max_mailboxes", -1}}, "field \"max_mailboxes\" must be from 0 to 9223372036854775807"},
      {{{"max_quota", -1}}, "field \"max_quota\" must be from 0 to 9223372036854775807"},
      {{{"quota", -1}}, "field \"quota\" must be from 0 to 9223372036854775807"},
      {{{"quota", INT64_MIN}}, "field \"quota\" must be from 0 to 9223372036854775807"},
      {{{"quota", UINT64_MAX}}, "field \"quota\" must be from 0 to 9223372036854775807"},
      {{{"max_quota", 1.5}}, "field \"max_quota\" must be a whole number"},
      {{{"max_quota", "10"}}, "field \"max_quota\" must be a whole number"},
      {{{"backup_mx", "yes"}}, "field \"backup_mx\" must be true or false"},
      {{{"active", 1}}, "field \"active\" must be true or false"},
      {{{"description", std::string(256, 'd')}},
       "field \"description\" must be UTF-8 text of at most 255 bytes"},
      {{{"owner", "ann"}}, "field \"owner\" is unknown"},
  };
  const int before = Count(s, "SELECT COUNT(*) FROM domains");
  for (const auto& c : bad) {
    nlohmann::json body = c.fields;
    // One name serves all the cases because none of them may be stored; a case that slipped
    // through would raise the count compared after the loop.
    body["domain"] = "bad.example";
    const Reply r = AsRoot(s, "POST", "/api/v1/domains", body);
    EXPECT_EQ(r.status, 400) << c.fields.dump();
    EXPECT_EQ(Error(r), c.error) << c.fields.dump();
    // The same refused when it changes a domain, which stays as it was.
    const Reply patch = AsRoot(s, "PATCH", "/api/v1/domains/plain.example", c.fields);
    EXPECT_EQ(patch.status, 400) << c.fields.dump();
    EXPECT_EQ(Error(patch), c.error) << c.fields.dump();
  }
  EXPECT_EQ(Count(s, "SELECT COUNT(*) FROM domains"), before);
  // `<=>` is MariaDB's null-safe comparison: it gives 1 when both sides are equal or both are
  // NULL. The last column therefore tells that the refused changes did not move the domain's
  // `modified` time either.
  EXPECT_EQ(One(s,
                "SELECT description IS NULL, max_aliases, max_mailboxes, max_quota, quota, "
                "transport, backup_mx, active, modified <=> created FROM domains WHERE id = " +
                    std::to_string(plain)),
            "1\t0\t0\t0\t0\tvirtual\t0\t1\t1");
  // The name is a known field that a change may not carry, so its message differs from the one for
  // an unknown field such as `owner`. The domain keeps the name it was created with.
  const Reply rename =
      AsRoot(s, "PATCH", "/api/v1/domains/plain.example", {{"domain", "other.example"}});
  EXPECT_EQ(rename.status, 400);
  EXPECT_EQ(Error(rename), "field \"domain\" cannot be changed");
  const Reply missing = AsRoot(s, "POST", "/api/v1/domains", {{"transport", "virtual"}});
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(Error(missing), "field \"domain\" is required");

  // The page's form takes the same fields, as text.
  Browser b = s.SignIn("root", kRootPassword);
  // The token belongs to the session, so one sign-in serves all the forms this test sends.
  const std::string csrf = "csrf=" + FormValue(b.csrf);
  // `active` comes twice, as from a form with a hidden 0 beside a checkbox of value 1: the later
  // value counts, and the domain is stored as active. An unticked box leaves the 0 alone, which is
  // how the edit further down switches the domain off.
  const Reply made_page = s.Page(b, "POST", "/domains",
                                 csrf +
                                     "&domain=Form.Example&description=From+the+page"
                                     "&max_mailboxes=3&max_aliases=0&max_quota=100&quota=0"
                                     "&transport=virtual&backup_mx=0&active=0&active=1");
  EXPECT_EQ(made_page.status, 303) << made_page.body.substr(0, 2000);
  // The page answers a stored form with 303, which sends the browser on with a GET. The target
  // holds the name in its stored form, so Form.Example has become form.example.
  EXPECT_EQ(made_page.header("location"), "/domains/form.example?saved=1");
  EXPECT_EQ(One(s,
                "SELECT description, max_mailboxes, max_quota, active FROM domains WHERE "
                "domain = 'form.example'"),
            "From the page\t3\t100\t1");
  for (const char* fields : {"&max_mailboxes=-5", "&max_quota=ten", "&transport=smtp%3A+x",
                             "&description=%FF", "&backup_mx=maybe"}) {
    // Each case adds one wrong field to an otherwise valid form. %FF decodes to a single byte that
    // is not UTF-8, and smtp%3A+x decodes to "smtp: x", whose space a transport may not hold.
    const Reply r = s.Page(b, "POST", "/domains", csrf + "&domain=formbad.example" + fields);
    EXPECT_EQ(r.status, 400) << fields;
    EXPECT_NE(r.body.find("alert"), std::string::npos) << fields;
  }
  EXPECT_EQ(Count(s, "SELECT COUNT(*) FROM domains WHERE domain = 'formbad.example'"), 0);
  // An empty description in the form is stored as NULL and not as an empty text, as the first
  // column of the query after it shows.
  const Reply edited = s.Page(b, "POST", "/domains/form.example",
                              csrf +
                                  "&description=&max_mailboxes=4&max_aliases=0&max_quota=100"
                                  "&quota=0&transport=virtual&backup_mx=0&active=0");
  EXPECT_EQ(edited.status, 303) << edited.body.substr(0, 2000);
  EXPECT_EQ(One(s,
                "SELECT description IS NULL, max_mailboxes, active FROM domains WHERE "
                "domain = 'form.example'"),
            "1\t4\t0");

  // The form's sizes take units; the page shows them as a person reads them, the bytes on
  // hover, and fills the form with what gives the same bytes back.
  const std::string rest =
      "&description=&max_mailboxes=4&max_aliases=0&transport=virtual"
      "&backup_mx=0&active=0";
  // The units count in 1024s: 500M is 500 * 1048576 = 524288000 bytes, and 1.5 GiB is 1.5 *
  // 1073741824 = 1610612736. The plus sign in the form stands for a space between the number and
  // its unit.
  const Reply sized =
      s.Page(b, "POST", "/domains/form.example", csrf + "&max_quota=500M&quota=1.5+GiB" + rest);
  EXPECT_EQ(sized.status, 303) << sized.body.substr(0, 2000);
  EXPECT_EQ(One(s, "SELECT max_quota, quota FROM domains WHERE domain = 'form.example'"),
            "524288000\t1610612736");
  // The field for the quota holds 1536M where 1.5 GiB was typed: 1536 * 1048576 is 1610612736
  // again. Saving the form as it is shown therefore keeps the value.
  const Reply shown = s.Page(b, "GET", "/domains/form.example");
  for (const char* text :
       {"name=\"max_quota\" inputmode=\"decimal\" autocomplete=\"off\" value=\"500M\"",
        "name=\"quota\" inputmode=\"decimal\" autocomplete=\"off\" value=\"1536M\"",
        "K, M, G, T (or KiB, MiB, GiB, TiB) count in 1024s"}) {
    EXPECT_NE(shown.body.find(text), std::string::npos) << text;
  }
  // The list shows the quota in its short form with the exact number of bytes in the title
  // attribute, so the domain's figure must appear in both.
  const Reply listed = s.Page(b, "GET", "/domains");
  EXPECT_NE(listed.body.find("0 bytes</span> of <span title=\"1610612736 bytes\">1.5 GiB</span>"),
            std::string::npos);
  // X is not among the units, so the form is refused and comes back with its message. The
  // max_quota of 524288000 stored before must still be there afterwards.
  const Reply unsized =
      s.Page(b, "POST", "/domains/form.example", csrf + "&max_quota=10X&quota=0" + rest);
  EXPECT_EQ(unsized.status, 400);
  EXPECT_NE(unsized.body.find("is not a size such as 500M, 10G or 1.5 GiB"), std::string::npos);
  EXPECT_NE(unsized.body.find("value=\"10X\""), std::string::npos);  // as it was typed
  EXPECT_EQ(One(s, "SELECT max_quota FROM domains WHERE domain = 'form.example'"), "524288000");
}

TEST(ManageDomains, TheFieldsOfAMailbox) {
  // Without a recipient delimiter, every character a local part may hold is taken (with the
  // default one, "+" is refused: mail_host_e2e_test).
  ManageServer s("domains_mailbox_fields", {{"MAIL_RECIPIENT_DELIMITER", "none"}});
  s.SetUp();
  // This max_quota works in two ways: a mailbox created without a quota takes 1000000 as its own,
  // and a larger quota or 0, which means no limit, is refused. In free.example, without a
  // max_quota, the default is 0 and a 0 may also be given.
  MakeDomain(s, {{"domain", "mb.example"}, {"max_quota", 1000000}});
  MakeDomain(s, {{"domain", "free.example"}});
  const std::string l63(63, 'l');
  const std::string long_domain = l63 + "." + l63 + "." + l63 + ".example";  // 199 octets
  MakeDomain(s, {{"domain", long_domain}});
  const auto create = [&](const std::string& domain, nlohmann::json body) {
    // A case without a password gets a valid one, so that it passes or fails for the field it is
    // about.
    if (!body.contains("password")) body["password"] = "mailbox-pass-1";
    return AsRoot(s, "POST", "/api/v1/domains/" + domain + "/mailboxes", body);
  };
  // Gives the mailbox's row as one line with tabs, with NULL written as a word. The address goes
  // through Quoted because one of the local parts holds a single quote. The password is left out
  // of the line, since its hash has a random salt and cannot be compared with a fixed text.
  const auto row = [&](const std::string& address) {
    return One(s,
               "SELECT local_part, IFNULL(name, 'NULL'), quota, IFNULL(maildir, 'NULL'), "
               "IFNULL(homedir, 'NULL'), IFNULL(uid, 'NULL'), IFNULL(gid, 'NULL'), active "
               "FROM mailboxes WHERE username = '" +
                   Quoted(address) + "'");
  };
  // The special characters that a local part may hold. There is a single quote among them and no
  // backslash, which is what Quoted counts on.
  const std::string atext = "!#$%&'*+-=?^_`{|}~";
  // The default maildir is DOMAIN/LOCALPART/. In the long domain a local part of 54 makes 199 + 1
  // + 54 + 1 = 255 bytes, the most a maildir may have. With 55 it would be 256, so that case gives
  // a short maildir of its own and tests the address instead: 55 + 1 + 199 = 255 bytes.
  const struct {
    std::string domain;
    nlohmann::json fields;
    std::string address, stored;
  } good[] = {
      {"mb.example",
       {{"local_part", "John.Doe"}},
       "john.doe@mb.example",
       "john.doe\tNULL\t1000000\tmb.example/john.doe/\tNULL\tNULL\tNULL\t1"},
      {"mb.example",
       {{"local_part", std::string(64, 'A')}},
       std::string(64, 'a') + "@mb.example",
       std::string(64, 'a') + "\tNULL\t1000000\tmb.example/" + std::string(64, 'a') + "/\tNULL\t" +
           "NULL\tNULL\t1"},
      {"mb.example",
       {{"local_part", "a.b.c"}, {"quota", 1000000}, {"name", "Jöhn Dœ"}},
       "a.b.c@mb.example",
       "a.b.c\tJöhn Dœ\t1000000\tmb.example/a.b.c/\tNULL\tNULL\tNULL\t1"},
      {"mb.example",
       {{"local_part", "x" + atext}, {"quota", 1}, {"active", false}},
       "x" + atext + "@mb.example",
       "x" + atext + "\tNULL\t1\tmb.example/x" + atext + "/\tNULL\tNULL\tNULL\t0"},
      {"mb.example",
       {{"local_part", "custom"},
        {"maildir", "elsewhere/custom/"},
        {"homedir", "/var/vmail/custom"},
        {"uid", 5000},
        {"gid", 2147483647}},
       "custom@mb.example",
       "custom\tNULL\t1000000\telsewhere/custom/\t/var/vmail/custom\t5000\t2147483647\t1"},
      {"free.example",
       {{"local_part", "unlimited"}},
       "unlimited@free.example",
       "unlimited\tNULL\t0\tfree.example/unlimited/\tNULL\tNULL\tNULL\t1"},
      {"free.example",
       {{"local_part", "zero"}, {"quota", 0}},
       "zero@free.example",
       "zero\tNULL\t0\tfree.example/zero/\tNULL\tNULL\tNULL\t1"},
      {long_domain,
       {{"local_part", std::string(54, 'm')}},
       std::string(54, 'm') + "@" + long_domain,  // its default maildir has 255 octets
       std::string(54, 'm') + "\tNULL\t0\t" + long_domain + "/" + std::string(54, 'm') +
           "/\tNULL\tNULL\tNULL\t1"},
      {long_domain,
       {{"local_part", std::string(55, 'n')}, {"maildir", "long/n/"}},
       std::string(55, 'n') + "@" + long_domain,  // 255 octets
       std::string(55, 'n') + "\tNULL\t0\tlong/n/\tNULL\tNULL\tNULL\t1"},
  };
  const auth::Hasher hasher;
  for (const auto& c : good) {
    const Reply r = create(c.domain, c.fields);
    ASSERT_EQ(r.status, 201) << c.fields.dump() << ": " << r.body;
    EXPECT_EQ(r.json()["username"], c.address);
    EXPECT_EQ(r.json()["domain"], c.domain);
    // The answer to a create must not hold the password in any form, neither as it was sent nor as
    // a hash.
    EXPECT_FALSE(r.json().contains("password"));
    EXPECT_EQ(row(c.address), c.stored) << c.fields.dump();
  }
  const std::string hash =
      One(s, "SELECT password FROM mailboxes WHERE username = 'john.doe@mb.example'");
  // Pins the scheme and the cost of new hashes: m is the memory in KiB, so 19456 is 19 MiB, t is
  // the number of passes and p the number of lanes.
  EXPECT_TRUE(hash.starts_with("{ARGON2ID}$argon2id$v=19$m=19456,t=2,p=1$")) << hash;
  EXPECT_EQ(hasher.Verify("mailbox-pass-1", hash), auth::Verdict::kMatch);
  // The wrong password is tried as well, because a check that accepted everything would pass the
  // line before.
  EXPECT_EQ(hasher.Verify("mailbox-pass-2", hash), auth::Verdict::kMismatch);

  // "../x" is expected to fail with this message although its slash is not allowed either: the
  // rule for dots is applied before the one for characters.
  const std::string dots = "field \"local_part\" dots in a local part stand alone and inside it";
  const std::string chars =
      "field \"local_part\" a local part may hold only letters, digits, dots and "
      "!#$%&'*+-=?^_`{|}~";
  // The status tells two kinds of refusal apart. 400 is for a value that is wrong in itself,
  // whatever is stored, and 409 is for one that clashes with stored data: the domain's max_quota,
  // or a mailbox that exists already. The last two rows lie one byte beyond the accepted ones: a
  // default maildir of 199 + 55 + 2 = 256 and an address of 56 + 1 + 199 = 256.
  const struct {
    std::string domain;
    nlohmann::json fields;
    int status;
    std::string error;
  } bad[] = {
      {"mb.example",
       {{"local_part", std::string(65, 'a')}},
       400,
       "field \"local_part\" the local part is longer than 64 octets"},
      {"mb.example", {{"local_part", ".lead"}}, 400, dots},
      {"mb.example", {{"local_part", "trail."}}, 400, dots},
      {"mb.example", {{"local_part", "two..dots"}}, 400, dots},
      {"mb.example", {{"local_part", "."}}, 400, dots},
      {"mb.example", {{"local_part", "a/b"}}, 400, chars},
      {"mb.example", {{"local_part", "../x"}}, 400, dots},
      {"mb.example", {{"local_part", "a b"}}, 400, chars},
      {"mb.example", {{"local_part", "a@b"}}, 400, chars},
      {"mb.example", {{"local_part", "a\"b"}}, 400, chars},
      {"mb.example", {{"local_part", "a\\b"}}, 400, chars},
      {"mb.example", {{"local_part", "ä"}}, 400, chars},
      {"mb.example",
       {{"local_part", ""}},
       400,
       "field \"local_part\" a local part cannot be empty"},
      {"mb.example", {{"name", "x"}}, 400, "field \"local_part\" is required"},
      {"mb.example",
       {{"local_part", "q1"}, {"quota", 1000001}},
       409,
       "the quota 1000001 is above the domain's max_quota (1000000 bytes)"},
      {"mb.example",
       {{"local_part", "q2"}, {"quota", 0}},
       409,
       "a quota of 0 (no limit) is not within the domain's max_quota (1000000 bytes)"},
      {"mb.example",
       {{"local_part", "q3"}, {"quota", -1}},
       400,
       "field \"quota\" must be from 0 to 9223372036854775807"},
      {"mb.example",
       {{"local_part", "pw"}, {"password", "short"}},
       400,
       "field \"password\" must have at least 8 characters"},
      {"mb.example",
       {{"local_part", "pw"}, {"password", std::string(1025, 'p')}},
       400,
       "field \"password\" must have at most 1024 bytes"},
      {"mb.example",
       {{"local_part", "md"}, {"maildir", "../other/"}},
       400,
       "field \"maildir\" must be a relative path without \"..\""},
      {"mb.example",
       {{"local_part", "md"}, {"maildir", "/var/vmail/x/"}},
       400,
       "field \"maildir\" must be a relative path without \"..\""},
      {"mb.example",
       {{"local_part", "md"}, {"maildir", "a\nb"}},
       400,
       "field \"maildir\" must be a path of 1 to 255 printable bytes"},
      {"mb.example",
       {{"local_part", "hd"}, {"homedir", "relative"}},
       400,
       "field \"homedir\" must be an absolute path without \"..\""},
      {"mb.example",
       {{"local_part", "hd"}, {"homedir", "/var/../etc"}},
       400,
       "field \"homedir\" must be an absolute path without \"..\""},
      {"mb.example",
       {{"local_part", "id"}, {"uid", -1}},
       400,
       "field \"uid\" must be from 0 to 2147483647"},
      {"mb.example",
       {{"local_part", "id"}, {"gid", 2147483648}},
       400,
       "field \"gid\" must be from 0 to 2147483647"},
      {"mb.example",
       {{"local_part", "nm"}, {"name", std::string(256, 'n')}},
       400,
       "field \"name\" must be UTF-8 text of at most 255 bytes"},
      {"mb.example",
       {{"local_part", "dm"}, {"domain_id", 2}},
       400,
       "field \"domain_id\" is unknown"},
      {"mb.example",
       {{"local_part", "JOHN.doe"}},
       409,
       "the mailbox \"john.doe@mb.example\" exists already"},
      {long_domain,
       {{"local_part", std::string(55, 'o')}},
       400,
       "the default maildir (DOMAIN/LOCALPART/) would be longer than 255 bytes; give a maildir"},
      {long_domain,
       {{"local_part", std::string(56, 'o')}, {"maildir", "long/o/"}},
       400,
       "the address is longer than 255 bytes"},
  };
  const int before = Count(s, "SELECT COUNT(*) FROM mailboxes");
  for (const auto& c : bad) {
    const Reply r = create(c.domain, c.fields);
    EXPECT_EQ(r.status, c.status) << c.fields.dump();
    EXPECT_EQ(Error(r), c.error) << c.fields.dump();
  }
  EXPECT_EQ(Count(s, "SELECT COUNT(*) FROM mailboxes"), before);
  // Each mailbox made so far left one mailbox.create row, and a refused one leaves none, so both
  // counts are the same.
  EXPECT_EQ(Count(s, "SELECT COUNT(*) FROM logentries WHERE action = 'mailbox.create'"), before);

  // The address is found in any case; a change keeps to the same rules.
  const std::string john = "/api/v1/mailboxes/JOHN.Doe%40MB.example";
  EXPECT_EQ(AsRoot(s, "GET", john).json().value("username", ""), "john.doe@mb.example");
  const std::string was = row("john.doe@mb.example");
  for (const auto& [fields, status] : std::vector<std::pair<nlohmann::json, int>>{
           {{{"quota", 1000001}}, 409},
           {{{"quota", 0}}, 409},
           {{{"local_part", "jane"}}, 400},
           {{{"username", "jane@mb.example"}}, 400},
           {{{"maildir", "../x/"}}, 400},
           {{{"password", "short"}}, 400},
       }) {
    // A change follows the rules of a create: 409 for a quota outside the domain's limit, 400 for
    // a malformed value. The local part and the address cannot be changed at all, so naming them
    // is refused.
    EXPECT_EQ(AsRoot(s, "PATCH", john, fields).status, status) << fields.dump();
  }
  EXPECT_EQ(row("john.doe@mb.example"), was);
  // Three fields change in one request and the others stay, as the row read next shows: the
  // maildir is still mb.example/john.doe/.
  const Reply changed = AsRoot(
      s, "PATCH", john, {{"quota", 500}, {"name", "John"}, {"password", "new-mailbox-pass"}});
  ASSERT_EQ(changed.status, 200) << changed.body;
  EXPECT_EQ(row("john.doe@mb.example"),
            "john.doe\tJohn\t500\tmb.example/john.doe/\tNULL\tNULL\tNULL\t1");
  EXPECT_EQ(hasher.Verify("new-mailbox-pass", One(s,
                                                  "SELECT password FROM mailboxes WHERE username = "
                                                  "'john.doe@mb.example'")),
            auth::Verdict::kMatch);

  // The page's form: an empty quota or maildir takes the default.
  Browser b = s.SignIn("root", kRootPassword);
  // The empty quota becomes the domain's max_quota of 1000000 and the empty maildir the default
  // path, while the empty name, homedir, uid and gid are stored as NULL.
  const Reply page = s.Page(b, "POST", "/domains/mb.example/mailboxes",
                            "csrf=" + FormValue(b.csrf) +
                                "&local_part=Page.User&password=page-pass-123&name=&quota="
                                "&maildir=&homedir=&uid=&gid=&active=0&active=1");
  EXPECT_EQ(page.status, 303) << page.body.substr(0, 2000);
  EXPECT_EQ(page.header("location"), "/mailboxes/page.user%40mb.example?saved=1");
  EXPECT_EQ(row("page.user@mb.example"),
            "page.user\tNULL\t1000000\tmb.example/page.user/\tNULL\tNULL\tNULL\t1");
  // The page refuses with the same status as the API. Its message is looked for as HTML, where the
  // apostrophe is written as &#39;.
  const Reply over =
      s.Page(b, "POST", "/domains/mb.example/mailboxes",
             "csrf=" + FormValue(b.csrf) + "&local_part=big&password=page-pass-123&quota=2000000");
  EXPECT_EQ(over.status, 409);
  EXPECT_NE(over.body.find("above the domain&#39;s max_quota"), std::string::npos)
      << over.body.substr(0, 3000);
  EXPECT_EQ(Count(s, "SELECT COUNT(*) FROM mailboxes WHERE local_part = 'big'"), 0);
}

// Two server processes share one database, so a limit guarded by a lock inside one process would
// not hold here. Each part sends twenty creates at the same moment, alternating between the
// servers, and expects an exact number of successes: one more would pass the limit, and one fewer
// would refuse a create for which there was room.
TEST(ManageDomains, LimitsHoldUnderConcurrentCreatesFromTwoServers) {
  ManageServer first("domains_race");
  first.SetUp();
  // Declared after `first` and therefore destroyed before it, so the second server stops while the
  // one whose database it shares still stands.
  const auto second = ManageServer::Beside(first);
  const ManageServer* servers[] = {&first, second.get()};
  // Root was created through the first server; this call shows that the second one accepts the
  // same account before the races begin.
  ASSERT_EQ(AsRoot(*second, "GET", "/api/v1/session").status, 200);

  // max_mailboxes = 7: seven of twenty creates pass, the others are told the limit.
  const std::int64_t counted =
      MakeDomain(first, {{"domain", "counted.example"}, {"max_mailboxes", 7}});
  const auto mailboxes = AllAtOnce(20, [&](int i) {
    // The lowest bit of the index picks the server, so each of the two gets ten of the twenty
    // requests.
    return AsRoot(*servers[i % 2], "POST", "/api/v1/domains/counted.example/mailboxes",
                  {{"local_part", "u" + std::to_string(i)}, {"password", "race-pass-123"}});
  });
  EXPECT_EQ(WithStatus(mailboxes, 201), 7);
  EXPECT_EQ(WithStatus(mailboxes, 409), 13);
  for (const Reply& r : mailboxes) {
    if (r.status != 201) {
      // Each refusal must name the limit; a 409 for another reason, such as a clash inside the
      // database, would show up here.
      EXPECT_EQ(Error(r), "the domain's max_mailboxes (7) is reached");
    }
  }
  EXPECT_EQ(
      Count(first, "SELECT COUNT(*) FROM mailboxes WHERE domain_id = " + std::to_string(counted)),
      7);
  // The thirteen refused creates leave no audit row: the log has one row for each mailbox stored.
  EXPECT_EQ(Count(first, "SELECT COUNT(*) FROM logentries WHERE action = 'mailbox.create'"), 7);

  // The domain's quota of 6000 with 1000 a mailbox (its max_quota, so each one's default): six.
  const std::int64_t shared =
      MakeDomain(first, {{"domain", "shared.example"}, {"max_quota", 1000}, {"quota", 6000}});
  const auto quotas = AllAtOnce(20, [&](int i) {
    return AsRoot(*servers[i % 2], "POST", "/api/v1/domains/shared.example/mailboxes",
                  {{"local_part", "q" + std::to_string(i)}, {"password", "race-pass-123"}});
  });
  EXPECT_EQ(WithStatus(quotas, 201), 6);
  EXPECT_EQ(WithStatus(quotas, 409), 14);
  for (const Reply& r : quotas) {
    if (r.status != 201) {
      // The message must say that 6000 are given out, which is 6 * 1000. A refusal with a smaller
      // figure would have come while there was still room for another mailbox of 1000.
      EXPECT_EQ(Error(r), "the domain's quota (6000 bytes) would be passed: 6000 are given out");
    }
  }
  EXPECT_EQ(One(first, "SELECT COUNT(*), SUM(quota) FROM mailboxes WHERE domain_id = " +
                           std::to_string(shared)),
            "6\t6000");

  // One address in twenty spellings: one mailbox.
  MakeDomain(first, {{"domain", "open.example"}});
  const auto same_address = AllAtOnce(20, [&](int i) {
    std::string local = "postmaster";
    for (std::size_t k = 0; k < local.size(); ++k) {
      // The bits of i choose the letters to write as capitals. For i = 5, binary 101, the letters
      // 0 and 2 change and the text is PoStmaster. Twenty values of i need five bits, and the
      // local part has ten letters, so each value gives a different spelling.
      if ((i >> k) & 1) local[k] = static_cast<char>(local[k] - 'a' + 'A');
    }
    return AsRoot(*servers[i % 2], "POST", "/api/v1/domains/Open.Example/mailboxes",
                  {{"local_part", local}, {"password", "race-pass-123"}});
  });
  EXPECT_EQ(WithStatus(same_address, 201), 1);
  EXPECT_EQ(WithStatus(same_address, 409), 19);
  EXPECT_EQ(Count(first,
                  "SELECT COUNT(*) FROM mailboxes WHERE username = "
                  "'postmaster@open.example'"),
            1);

  // One domain name in twenty spellings: one domain.
  const auto domains = AllAtOnce(20, [&](int i) {
    std::string name = "race.example";
    for (std::size_t k = 0; k < 4; ++k) {
      // Four bits cover the four letters of "race", so the values 0 to 15 give sixteen different
      // spellings.
      if ((i >> k) & 1) name[k] = static_cast<char>(name[k] - 'a' + 'A');
    }
    // From 16 on the four low bits begin again at 0, so these requests take names of another kind:
    // capitals throughout for an odd i, and a trailing dot for an even one.
    if (i >= 16) name = i % 2 ? "RACE.EXAMPLE" : "Race.Example.";
    return AsRoot(*servers[i % 2], "POST", "/api/v1/domains", {{"domain", name}});
  });
  EXPECT_EQ(WithStatus(domains, 201), 1);
  EXPECT_EQ(WithStatus(domains, 409), 19);
  for (const Reply& r : domains) {
    if (r.status != 201) {
      EXPECT_EQ(Error(r), "the domain \"race.example\" exists already");
    }
  }
  // LOWER finds a second row stored in another case, which a comparison with the stored form could
  // miss.
  EXPECT_EQ(Count(first, "SELECT COUNT(*) FROM domains WHERE LOWER(domain) = 'race.example'"), 1);
  EXPECT_EQ(Count(first,
                  "SELECT COUNT(*) FROM logentries WHERE action = 'domain.create' AND "
                  "data LIKE '%race.example%'"),
            1);
}

// While an import holds a domain's turn (which it takes on a cluster when other changes keep
// it from committing), the domain's other changes step back with 503 and Retry-After, and
// change nothing; a turn left behind by a holder that died lapses. Other domains go on.
TEST(ManageDomains, ChangesOfADomainStepBackWhileAnImportHoldsItsTurn) {
  ManageServer s("domains_turn");
  s.SetUp();
  const std::int64_t id = MakeDomain(s, {{"domain", "turn.example"}});
  MakeDomain(s, {{"domain", "other.example"}});
  // Used twice: to prepare turn.example, and later to show that the same create passes in
  // other.example while the turn is held.
  const nlohmann::json mailbox{{"local_part", "ann"}, {"password", "mailbox-pass-1"}};
  ASSERT_EQ(AsRoot(s, "POST", "/api/v1/domains/turn.example/mailboxes", mailbox).status, 201);
  ASSERT_EQ(AsRoot(s, "POST", "/api/v1/domains/turn.example/aliases",
                   {{"local_part", "sales"}, {"goto", {"ann@turn.example"}}})
                .status,
            201);
  // The name of the lock row, already in SQL quotes. It is built from the domain's id, which is
  // why the id returned by MakeDomain is kept.
  const std::string turn = "'domain-turn:" + std::to_string(id) + "'";
  // Lists the columns that the refused changes below would alter or the rows they would add or
  // remove, so that equal text before and after means that nothing was done.
  const auto state = [&] {
    return s.Sql(
        "SELECT domain, description, max_mailboxes FROM domains ORDER BY id; SELECT username, "
        "quota FROM mailboxes ORDER BY id; SELECT address FROM alias ORDER BY id");
  };
  // The test takes the part of the importing holder by writing the row itself. `version` holds the
  // time at which the turn was taken, in seconds and by the database's clock; the age of a turn is
  // judged from it.
  s.Sql("INSERT INTO change_locks (name, version) VALUES (" + turn + ", UNIX_TIMESTAMP())");
  const std::string before = state();
  // One change of each kind: create, change and delete for a mailbox and an alias, and a change of
  // the domain itself. The create of bob must stay first, since the end of the test sends the body
  // of changes[0] again.
  const struct {
    std::string method, path;
    nlohmann::json body;
  } changes[] = {
      {"POST", "/api/v1/domains/turn.example/mailboxes",
       {{"local_part", "bob"}, {"password", "mailbox-pass-1"}}},
      {"PATCH", "/api/v1/mailboxes/ann@turn.example", {{"quota", 1000}}},
      {"DELETE", "/api/v1/mailboxes/ann@turn.example", nullptr},
      {"POST", "/api/v1/domains/turn.example/aliases",
       {{"local_part", "info"}, {"goto", {"ann@turn.example"}}}},
      {"PATCH", "/api/v1/aliases/sales@turn.example", {{"goto", {"bob@elsewhere.test"}}}},
      {"DELETE", "/api/v1/aliases/sales@turn.example", nullptr},
      {"PATCH", "/api/v1/domains/turn.example", {{"max_mailboxes", 5}}},
  };
  for (const auto& c : changes) {
    const Reply r = AsRoot(s, c.method, c.path, c.body);
    EXPECT_EQ(r.status, 503) << c.method << " " << c.path << ": " << r.body;
    EXPECT_EQ(r.header("retry-after"), "2") << c.method << " " << c.path;
    EXPECT_EQ(r.json().value("error", ""),
              "an import into the domain is under way; try again in a moment")
        << c.method << " " << c.path;
  }
  EXPECT_EQ(state(), before);
  // Reads do not wait for the turn, and a mailbox can be created in a domain whose turn is free.
  EXPECT_EQ(AsRoot(s, "GET", "/api/v1/mailboxes/ann@turn.example").status, 200);
  EXPECT_EQ(AsRoot(s, "POST", "/api/v1/domains/other.example/mailboxes", mailbox).status, 201);

  // A turn older than its holder could have needed is no one's.
  s.Sql("UPDATE change_locks SET version = UNIX_TIMESTAMP() - 301 WHERE name = " + turn);
  // With the turn 301 seconds old, the create of bob that was answered with 503 above now passes,
  // although the lock row was not deleted by the test.
  EXPECT_EQ(AsRoot(s, "POST", "/api/v1/domains/turn.example/mailboxes", changes[0].body).status,
            201);
  EXPECT_EQ(AsRoot(s, "PATCH", "/api/v1/domains/turn.example", {{"max_mailboxes", 5}}).status, 200);
}

// Prepares four domains, one without mailboxes, and deletes three of them in different ways: by
// the API with the mailboxes, by the API when there are none, and by the page. kept.example is
// there to show that a delete reaches no further than its own domain.
TEST(ManageDomains, ADomainWithMailboxesIsDeletedOnlyWithThemAndAtOnce) {
  ManageServer s("domains_delete");
  s.SetUp();
  const std::int64_t full = MakeDomain(s, {{"domain", "full.example"}});
  MakeDomain(s, {{"domain", "empty.example"}});
  MakeDomain(s, {{"domain", "paged.example"}});
  MakeDomain(s, {{"domain", "kept.example"}});
  for (const char* address : {"a@full", "b@full", "c@full", "p@paged", "k@kept"}) {
    const std::string a(address);
    // The list above uses a short form: "a@full" stands for the local part a in full.example.
    const std::string domain = a.substr(a.find('@') + 1) + ".example";
    ASSERT_EQ(AsRoot(s, "POST", "/api/v1/domains/" + domain + "/mailboxes",
                     {{"local_part", a.substr(0, a.find('@'))}, {"password", "mailbox-pass-1"}})
                  .status,
              201)
        << address;
  }
  Browser b = s.SignIn("root", kRootPassword);
  const std::string csrf = "csrf=" + FormValue(b.csrf);
  // Holds the domains, the mailboxes and the number of audit rows. Rows about sign-ins are left
  // out, because they tell nothing of a change and may come between two snapshots.
  const auto state = [&] {
    return s.Sql(
        "SELECT id, domain, modified FROM domains ORDER BY id; "
        "SELECT id, username, domain_id FROM mailboxes ORDER BY id; "
        "SELECT COUNT(*) FROM logentries WHERE action NOT LIKE 'account.signin%'");
  };
  const std::string before = state();

  // Not asked to take the mailboxes: refused, by the API and by the page, and nothing changes.
  for (const char* path :
       {"/api/v1/domains/full.example", "/api/v1/domains/full.example?mailboxes=keep"}) {
    // Leaving the parameter out and giving it a value other than `delete` are answered alike: the
    // delete of the mailboxes must be asked for in so many words.
    const Reply r = AsRoot(s, "DELETE", path);
    EXPECT_EQ(r.status, 409) << path;
    EXPECT_EQ(Error(r), "the domain still has 3 mailboxes; delete them with it, or first") << path;
  }
  // The page's form without the field for the mailboxes gets the same refusal as the API, its
  // message beginning with a capital.
  const Reply page = s.Page(b, "POST", "/domains/full.example/delete", csrf);
  EXPECT_EQ(page.status, 409);
  EXPECT_NE(page.body.find("The domain still has 3 mailboxes"), std::string::npos);
  EXPECT_EQ(state(), before);

  // The mailboxes and the domain go in one transaction: when the domain's delete fails (here a
  // trigger refuses it) after its mailboxes went, they are all still there.
  s.Sql(
      "CREATE TRIGGER refuse_domain_delete BEFORE DELETE ON domains FOR EACH ROW "
      "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'refused by the test'");
  // The trigger raises its error when the domain's row is to go. The API passes this on as a 500
  // with the database's message, and the snapshot compared after it shows that mailboxes, domain
  // and audit rows are as they were.
  const Reply refused = AsRoot(s, "DELETE", "/api/v1/domains/full.example?mailboxes=delete");
  EXPECT_EQ(refused.status, 500) << refused.body;
  EXPECT_NE(Error(refused).find("refused by the test"), std::string::npos) << refused.body;
  EXPECT_EQ(state(), before);
  // The trigger has to go before the next step, which deletes the same domain and expects to
  // succeed.
  s.Sql("DROP TRIGGER refuse_domain_delete");

  // Asked: the domain and its mailboxes are gone, nothing else, and one audit row says so.
  const Reply gone = AsRoot(s, "DELETE", "/api/v1/domains/full.example?mailboxes=delete");
  ASSERT_EQ(gone.status, 200) << gone.body;
  // The extra parentheses are needed because the preprocessor does not treat braces as grouping:
  // without them the comma inside the braces would split the macro's argument in two.
  EXPECT_EQ(gone.json(), (nlohmann::json{{"mailboxes_deleted", 3}}));
  EXPECT_EQ(Count(s, "SELECT COUNT(*) FROM domains WHERE id = " + std::to_string(full)), 0);
  // Mailboxes without a domain are counted too: one that was cut loose instead of deleted would
  // have its domain_id set to NULL and stay in the table.
  EXPECT_EQ(Count(s,
                  "SELECT COUNT(*) FROM mailboxes WHERE username LIKE '%@full.example' OR "
                  "domain_id IS NULL"),
            0);
  EXPECT_EQ(One(s, "SELECT username FROM mailboxes ORDER BY username"),
            "k@kept.example\np@paged.example");
  EXPECT_EQ(AsRoot(s, "GET", "/api/v1/domains/full.example").status, 404);
  EXPECT_EQ(AsRoot(s, "GET", "/api/v1/mailboxes/a%40full.example").status, 404);
  // The audit row names the domain in its data, while its domain_id is NULL, since the row it
  // could refer to no longer exists. Account 1 is root, the first account created.
  EXPECT_EQ(One(s,
                "SELECT data, account_id, domain_id IS NULL FROM logentries WHERE action = "
                "'domain.delete'"),
            "{\"domain\":\"full.example\",\"mailboxes_deleted\":3}\t1\t1");

  // A domain without mailboxes needs no asking; the page that asks once more before a delete
  // says what goes and offers the box for the mailboxes, and sends nothing itself.
  EXPECT_EQ(AsRoot(s, "DELETE", "/api/v1/domains/empty.example").json(),
            (nlohmann::json{{"mailboxes_deleted", 0}}));
  // A GET shows the question alone. The count of paged.example after the loop proves that opening
  // this page deletes nothing.
  const Reply confirm = s.Page(b, "GET", "/domains/paged.example/delete");
  ASSERT_EQ(confirm.status, 200);
  for (const char* text : {"Delete the domain paged.example?",
                           "It has 1 mailbox:", "name=\"mailboxes\" value=\"delete\"",
                           "action=\"/domains/paged.example/delete\""}) {
    EXPECT_NE(confirm.body.find(text), std::string::npos) << text;
  }
  EXPECT_EQ(One(s, "SELECT COUNT(*) FROM domains WHERE domain = 'paged.example'"), "1");
  const Reply mailbox_confirm = s.Page(b, "GET", "/mailboxes/p%40paged.example/delete");
  ASSERT_EQ(mailbox_confirm.status, 200);
  EXPECT_NE(mailbox_confirm.body.find("Its mail stays on disk in /"), std::string::npos)
      << mailbox_confirm.body;
  const Reply paged =
      s.Page(b, "POST", "/domains/paged.example/delete", csrf + "&mailboxes=delete");
  EXPECT_EQ(paged.status, 303);
  EXPECT_EQ(paged.header("location"), "/domains?deleted=paged.example");
  EXPECT_EQ(One(s, "SELECT domain FROM domains"), "kept.example");
  EXPECT_EQ(One(s, "SELECT username FROM mailboxes"), "k@kept.example");
  // The three deletes, by the API and by the page, write rows of the same form, also when there
  // were no mailboxes to count.
  EXPECT_EQ(One(s, "SELECT data FROM logentries WHERE action = 'domain.delete' ORDER BY id"),
            "{\"domain\":\"full.example\",\"mailboxes_deleted\":3}\n"
            "{\"domain\":\"empty.example\",\"mailboxes_deleted\":0}\n"
            "{\"domain\":\"paged.example\",\"mailboxes_deleted\":1}");
}

// ann administers own.example and nothing else. The test first tries the routes of a domain that
// is not hers, then the lists and the log, then her own domain's fields and mailboxes.
// other.example holds texts that are easy to search for, so that a leak in any answer can be
// noticed.
TEST(ManageDomains, ADomainAdministratorReachesOnlyItsOwnDomains) {
  ManageServer s("domains_rights");
  s.SetUp();
  MakeDomain(s, {{"domain", "own.example"}, {"max_mailboxes", 3}, {"max_quota", 1000}});
  MakeDomain(s, {{"domain", "other.example"}, {"description", "Other's secret plans"}});
  ASSERT_EQ(AsRoot(s, "POST", "/api/v1/domains/own.example/mailboxes",
                   {{"local_part", "a"}, {"password", "mailbox-pass-1"}})
                .status,
            201);
  ASSERT_EQ(AsRoot(s, "POST", "/api/v1/domains/other.example/mailboxes",
                   {{"local_part", "b"}, {"password", "mailbox-pass-1"}, {"name", "Bob Hidden"}})
                .status,
            201);
  ASSERT_EQ(
      AsRoot(s, "POST", "/api/v1/accounts",
             {{"username", "ann"}, {"password", "ann-pass-123"}, {"domains", {"own.example"}}})
          .status,
      201);
  const auto ann = [&](const std::string& method, const std::string& path,
                       const nlohmann::json& body = nullptr) {
    return s.Api(method, path, "ann", "ann-pass-123", body);
  };
  // For the calls that go through Send because they need headers or a body other than JSON.
  const std::string basic = BasicAuthorization("ann", "ann-pass-123");
  Browser b = s.SignIn("ann", "ann-pass-123");
  const std::string csrf = "csrf=" + FormValue(b.csrf);
  // Takes whole rows, so that a change of any column shows. Sign-ins are left out of the audit
  // rows, as they are not changes of domains or mailboxes.
  const auto state = [&] {
    return s.Sql(
        "SELECT * FROM domains ORDER BY id; SELECT * FROM mailboxes ORDER BY id; "
        "SELECT id FROM logentries WHERE action NOT LIKE 'account.signin%' ORDER BY id");
  };
  const std::string before = state();
  // A valid file, so a 404 for it comes from the rights and not from its content. The same text is
  // imported into ann's own domain further down and passes there.
  const std::string csv = "local_part,password\r\nmine,mailbox-pass-1\r\n";
  const std::string boundary = "corvale-test-boundary";
  // The body of a file upload as a browser builds it: a part with the CSRF token, a part with the
  // file, and the boundary closed by two hyphens. The token is that of ann's session, so the
  // request is not turned away for lacking one.
  const std::string upload = "--" + boundary +
                             "\r\nContent-Disposition: form-data; name=\"csrf\"\r\n\r\n" + b.csrf +
                             "\r\n--" + boundary +
                             "\r\nContent-Disposition: form-data; name=\"csv\"; "
                             "filename=\"m.csv\"\r\nContent-Type: text/csv\r\n\r\n" +
                             csv + "\r\n--" + boundary + "--\r\n";

  // Every route of another domain answers as that of a domain that does not exist: 404, the same
  // body, nothing of it shown, nothing changed.
  for (const std::string domain : {"other.example", "OTHER.Example", "nowhere.example"}) {
    const std::string mailbox = "/api/v1/mailboxes/b%40" + domain;
    // The rows cover reading, changing and deleting the domain and a mailbox in it, plus the list
    // and the create. The spelling OTHER.Example is the same stored domain and must not open a way
    // round the check.
    const struct {
      std::string method, path;
      nlohmann::json body;
    } api[] = {
        {"GET", "/api/v1/domains/" + domain, nullptr},
        {"PATCH", "/api/v1/domains/" + domain, {{"description", "mine now"}}},
        {"PATCH", "/api/v1/domains/" + domain, {{"max_mailboxes", 100}}},
        {"DELETE", "/api/v1/domains/" + domain, nullptr},
        {"DELETE", "/api/v1/domains/" + domain + "?mailboxes=delete", nullptr},
        {"GET", "/api/v1/domains/" + domain + "/mailboxes", nullptr},
        {"POST",
         "/api/v1/domains/" + domain + "/mailboxes",
         {{"local_part", "x"}, {"password", "mailbox-pass-1"}}},
        {"GET", mailbox, nullptr},
        {"PATCH", mailbox, {{"password", "taken-over-1"}}},
        {"PATCH", mailbox, {{"quota", 5}}},
        {"DELETE", mailbox, nullptr},
    };
    for (const auto& c : api) {
      const Reply r = ann(c.method, c.path, c.body);
      EXPECT_EQ(r.status, 404) << c.method << " " << c.path;
      // The whole body is compared, not just the status, so that a domain that exists cannot be
      // told from nowhere.example by its answer.
      EXPECT_EQ(r.body, "{\"error\":\"not found\"}") << c.method << " " << c.path;
    }
    const Reply export_csv = s.Send("GET", "/api/v1/domains/" + domain + "/mailboxes",
                                    {{"Authorization", basic}, {"Accept", "text/csv"}});
    EXPECT_EQ(export_csv.status, 404) << domain;
    EXPECT_EQ(export_csv.body, "{\"error\":\"not found\"}") << domain;
    const Reply import_csv = s.Send("POST", "/api/v1/domains/" + domain + "/mailboxes",
                                    {{"Authorization", basic}, {"Content-Type", "text/csv"}}, csv);
    EXPECT_EQ(import_csv.status, 404) << domain;
    EXPECT_EQ(import_csv.body, "{\"error\":\"not found\"}") << domain;

    // The same address for the page routes, which have no API prefix and work with the session's
    // cookie and the token instead of Basic credentials.
    const std::string page_mailbox = "/mailboxes/b%40" + domain;
    const struct {
      std::string method, path, form;
    } pages[] = {
        {"GET", "/domains/" + domain, ""},
        {"POST", "/domains/" + domain, "&description=mine+now&active=0"},
        {"POST", "/domains/" + domain + "/delete", "&mailboxes=delete"},
        {"GET", "/domains/" + domain + "/mailboxes", ""},
        {"GET", "/domains/" + domain + "/mailboxes?format=csv", ""},
        {"GET", "/domains/" + domain + "/mailboxes/new", ""},
        {"POST", "/domains/" + domain + "/mailboxes", "&local_part=x&password=mailbox-pass-1"},
        {"GET", page_mailbox, ""},
        {"POST", page_mailbox, "&password=taken-over-1&name=Mine"},
        {"POST", page_mailbox + "/delete", ""},
    };
    for (const auto& c : pages) {
      // The token is put before the fields of a POST. A GET gets an empty form, for which Page
      // sends no body.
      const Reply r = s.Page(b, c.method, c.path, c.method == "GET" ? "" : csrf + c.form);
      EXPECT_EQ(r.status, 404) << c.method << " " << c.path;
      // The description, the mailbox's name and the start of its address stand in the other
      // domain's rows; none of them may appear in the page that reports the 404.
      for (const char* secret : {"Other's secret", "Bob Hidden", "b@other"}) {
        EXPECT_EQ(r.body.find(secret), std::string::npos) << c.method << " " << c.path;
      }
    }
    // Page sends form-encoded bodies, so the upload goes through Send with the session's cookies
    // added by hand.
    const Reply uploaded = s.Send("POST", "/domains/" + domain + "/mailboxes",
                                  {{"Cookie", b.CookieHeader()},
                                   {"Content-Type", "multipart/form-data; boundary=" + boundary}},
                                  upload);
    EXPECT_EQ(uploaded.status, 404) << domain;
  }
  // No domain of its own to make, nor any other to delete.
  const Reply create = ann("POST", "/api/v1/domains", {{"domain", "new.example"}});
  // Here the answer is 403 and gives its reason: a create says nothing about a domain that exists,
  // so there is nothing to conceal.
  EXPECT_EQ(create.status, 403);
  EXPECT_EQ(Error(create), "only a super administrator may create domains");
  EXPECT_EQ(s.Page(b, "GET", "/domains/new").status, 404);
  EXPECT_EQ(s.Page(b, "POST", "/domains", csrf + "&domain=new.example").status, 403);
  EXPECT_EQ(state(), before);

  // The lists and the log show its own domain alone.
  const nlohmann::json list = ann("GET", "/api/v1/domains").json();
  ASSERT_EQ(list["items"].size(), 1u) << list.dump();
  EXPECT_EQ(list["items"][0]["domain"], "own.example");
  // A search for the other domain comes back empty and without an error, as for a name that does
  // not exist.
  EXPECT_EQ(ann("GET", "/api/v1/domains?q=other").json()["items"].size(), 0u);
  const Reply domains_page = s.Page(b, "GET", "/domains");
  EXPECT_NE(domains_page.body.find("own.example"), std::string::npos);
  EXPECT_EQ(domains_page.body.find("other.example"), std::string::npos);
  const std::string log = ann("GET", "/api/v1/log?limit=500").body;
  // The first check proves that the log has something to show to ann; without it an empty answer
  // would pass the check after it.
  EXPECT_NE(log.find("a@own.example"), std::string::npos) << log;
  EXPECT_EQ(log.find("other.example"), std::string::npos) << log;
  EXPECT_EQ(s.Page(b, "GET", "/log").body.find("other.example"), std::string::npos);

  // Its own domain: the description and the active flag are its to change; the limits, the
  // transport and the backup-MX flag are not, nor the delete.
  const Reply described =
      ann("PATCH", "/api/v1/domains/own.example", {{"description", "Ann's"}, {"active", false}});
  ASSERT_EQ(described.status, 200) << described.body;
  EXPECT_EQ(One(s, "SELECT description, active FROM domains WHERE domain = 'own.example'"),
            "Ann's\t0");
  // The whole row is kept, so that the loop can prove that neither the forbidden field nor the
  // description sent with it was stored.
  const std::string own_before = One(s, "SELECT * FROM domains WHERE domain = 'own.example'");
  for (const auto& [field, value] :
       std::vector<std::pair<std::string, nlohmann::json>>{{"max_mailboxes", 0},
                                                           {"max_aliases", 100},
                                                           {"max_quota", 0},
                                                           {"quota", 0},
                                                           {"transport", "smtp:[relay.example]"},
                                                           {"backup_mx", false}}) {
    // Each forbidden field travels with a description, which ann may change. The request must be
    // refused as a whole, so "sneaked in" may not be stored. Some values, such as a quota of 0 or
    // a backup_mx of false, equal what the domain has already: naming the field is enough for the
    // refusal.
    const Reply r = ann("PATCH", "/api/v1/domains/own.example",
                        {{field, value}, {"description", "sneaked in"}});
    EXPECT_EQ(r.status, 403) << field;
    EXPECT_EQ(Error(r), "only a super administrator may change field \"" + field + "\"");
    const Reply form =
        s.Page(b, "POST", "/domains/own.example",
               csrf + "&description=sneaked+in&" + field + "=" + FormValue(value.dump()));
    EXPECT_EQ(form.status, 403) << field;
  }
  EXPECT_EQ(One(s, "SELECT * FROM domains WHERE domain = 'own.example'"), own_before);
  const Reply delete_own = ann("DELETE", "/api/v1/domains/own.example?mailboxes=delete");
  EXPECT_EQ(delete_own.status, 403);
  EXPECT_EQ(Error(delete_own), "only a super administrator may delete domains");
  // In her own domain the answer is 403 and not 404, for the delete as well as for the page that
  // would ask about it, since ann may know that the domain exists.
  EXPECT_EQ(s.Page(b, "POST", "/domains/own.example/delete", csrf + "&mailboxes=delete").status,
            403);
  EXPECT_EQ(s.Page(b, "GET", "/domains/own.example/delete").status, 403);
  // The page's form as it is shown to it: no limits to send, and no delete button.
  const Reply own_page = s.Page(b, "GET", "/domains/own.example");
  EXPECT_EQ(own_page.status, 200);
  EXPECT_EQ(own_page.body.find("name=\"max_mailboxes\""), std::string::npos);
  EXPECT_EQ(own_page.body.find("/delete\""), std::string::npos);
  // It switched the domain off above: the box to switch it on is not its to tick (a super
  // administrator switches it on again), and the form as shown keeps it off.
  EXPECT_NE(own_page.body.find("name=\"active\" value=\"1\" disabled>"), std::string::npos);
  // A browser does not send a disabled checkbox, so the form carries the hidden active=0 alone.
  // That matches the stored value and passes, and the description is saved.
  const Reply saved =
      s.Page(b, "POST", "/domains/own.example", csrf + "&description=From+the+page&active=0");
  EXPECT_EQ(saved.status, 303) << saved.body.substr(0, 2000);
  EXPECT_EQ(One(s, "SELECT description, active FROM domains WHERE domain = 'own.example'"),
            "From the page\t0");
  ASSERT_EQ(AsRoot(s, "PATCH", "/api/v1/domains/own.example", {{"active", true}}).status, 200);
  EXPECT_EQ(One(s, "SELECT description, active FROM domains WHERE domain = 'own.example'"),
            "From the page\t1");
  EXPECT_EQ(Count(s, "SELECT COUNT(*) FROM domains"), 2);

  // Its own domain's mailboxes: all of it, within the limits.
  EXPECT_EQ(ann("POST", "/api/v1/domains/own.example/mailboxes",
                {{"local_part", "c"}, {"password", "mailbox-pass-1"}, {"quota", 1001}})
                .status,
            409);
  // Without a quota the mailbox takes the domain's max_quota of 1000, which the export further
  // down shows for Carol.
  EXPECT_EQ(ann("POST", "/api/v1/domains/own.example/mailboxes",
                {{"local_part", "c"}, {"password", "mailbox-pass-1"}})
                .status,
            201);
  EXPECT_EQ(ann("PATCH", "/api/v1/mailboxes/c%40own.example", {{"name", "Carol"}}).status, 200);
  EXPECT_EQ(ann("PATCH", "/api/v1/mailboxes/c%40own.example", {{"quota", 1001}}).status, 409);
  // The domain holds a and c at this point, so the two rows of this file would make four mailboxes
  // against a limit of three, and neither is stored. The file with one row sent after it makes
  // three and passes.
  const Reply imported = s.Send("POST", "/api/v1/domains/own.example/mailboxes",
                                {{"Authorization", basic}, {"Content-Type", "text/csv"}},
                                "local_part,password\r\nd,mailbox-pass-1\r\ne,mailbox-pass-1\r\n");
  EXPECT_EQ(imported.status, 409);  // 3 + 2 is past max_mailboxes (3)
  EXPECT_EQ(Error(imported), "the domain's max_mailboxes (3) is reached");
  EXPECT_EQ(s.Send("POST", "/api/v1/domains/own.example/mailboxes",
                   {{"Authorization", basic}, {"Content-Type", "text/csv"}}, csv)
                .status,
            201);
  const Reply exported = s.Send("GET", "/api/v1/domains/own.example/mailboxes",
                                {{"Authorization", basic}, {"Accept", "text/csv"}});
  EXPECT_EQ(exported.status, 200);
  // The line end before the address makes sure that it begins a line of the CSV. 1000 is the quota
  // taken from the domain's max_quota, since the attempt to raise it to 1001 was refused.
  EXPECT_NE(exported.body.find("\r\nc@own.example,c,Carol,1000,"), std::string::npos)
      << exported.body;
  EXPECT_EQ(exported.body.find("other"), std::string::npos);
  EXPECT_EQ(ann("DELETE", "/api/v1/mailboxes/c%40own.example").status, 204);
  EXPECT_EQ(s.Page(b, "POST", "/mailboxes/mine%40own.example/delete", csrf).status, 303);
  // c and mine are deleted again, one by the API and one by the page, and d and e were not stored,
  // so what remains is the mailbox each domain began with.
  EXPECT_EQ(One(s, "SELECT username FROM mailboxes ORDER BY username"),
            "a@own.example\nb@other.example");
  EXPECT_EQ(One(s, "SELECT name FROM mailboxes WHERE username = 'b@other.example'"), "Bob Hidden");

  // Where a mailbox's mail lies on disk, and whose it is there, are not its to say: a mailbox of
  // its own could be pointed at another domain's mail.
  const std::string a_before = One(s, "SELECT * FROM mailboxes WHERE username = 'a@own.example'");
  for (const auto& [field, value] : std::vector<std::pair<std::string, nlohmann::json>>{
           {"maildir", "other.example/b/"},
           {"maildir", nullptr},
           {"homedir", "/var/vmail/other.example/b"},
           {"uid", 0},
           {"gid", 0}}) {
    // Each field is tried on an existing mailbox and on a new one, as either would decide where
    // mail is read from. The values differ from what is stored or ask for one of ann's own choice,
    // and null for the maildir is refused like a path.
    const Reply patch = ann("PATCH", "/api/v1/mailboxes/a%40own.example", {{field, value}});
    EXPECT_EQ(patch.status, 403) << field << " " << value.dump();
    EXPECT_EQ(Error(patch), "only a super administrator may set field \"" + field + "\"");
    const Reply made = ann("POST", "/api/v1/domains/own.example/mailboxes",
                           {{"local_part", "spy"}, {"password", "mailbox-pass-1"}, {field, value}});
    EXPECT_EQ(made.status, 403) << field << " " << value.dump();
    EXPECT_EQ(Error(made), "only a super administrator may set field \"" + field + "\"");
  }
  EXPECT_EQ(One(s, "SELECT * FROM mailboxes WHERE username = 'a@own.example'"), a_before);
  EXPECT_EQ(Count(s, "SELECT COUNT(*) FROM mailboxes WHERE local_part = 'spy'"), 0);
  // Sent back as they are, as the page's form does, they pass; and a super administrator sets
  // them.
  // The page shows them as they are, not to be changed.
  const Reply shown = s.Page(b, "GET", "/mailboxes/a%40own.example");
  EXPECT_EQ(shown.status, 200);
  // Counts the input fields whose tag ends in the readonly attribute.
  const auto readonly = [](const std::string& page) {
    std::size_t n = 0;
    for (auto at = page.find(" readonly>"); at != std::string::npos;
         at = page.find(" readonly>", at + 1))
      ++n;
    return n;
  };
  // The four are as many as the fields refused above: maildir, homedir, uid and gid. Root gets the
  // same page with none of them locked.
  EXPECT_EQ(readonly(shown.body), 4u);
  Browser root = s.SignIn("root", kRootPassword);
  EXPECT_EQ(readonly(s.Page(root, "GET", "/mailboxes/a%40own.example").body), 0u);
  // The form sends the maildir own.example/a/ back exactly as it is stored and the other three
  // empty, as they are. A value that changes nothing passes the restriction, so ann can save the
  // name.
  const Reply as_shown = s.Page(b, "POST", "/mailboxes/a%40own.example",
                                csrf +
                                    "&password=&name=Alice&quota=1000&maildir=own.example%2Fa%2F"
                                    "&homedir=&uid=&gid=&active=0&active=1");
  EXPECT_EQ(as_shown.status, 303) << as_shown.body.substr(0, 3000);
  // Empty fields choose nothing and leave the defaults in place, so the form for a new mailbox
  // passes as well.
  const Reply page_new = s.Page(b, "POST", "/domains/own.example/mailboxes",
                                csrf +
                                    "&local_part=f&password=mailbox-pass-1&name=&quota=&maildir="
                                    "&homedir=&uid=&gid=&active=0&active=1");
  EXPECT_EQ(page_new.status, 303) << page_new.body.substr(0, 3000);
  EXPECT_EQ(AsRoot(s, "PATCH", "/api/v1/mailboxes/a%40own.example",
                   {{"maildir", "own.example/alice/"}, {"uid", 5000}})
                .status,
            200);
  EXPECT_EQ(One(s, "SELECT name, maildir, uid FROM mailboxes WHERE username = 'a@own.example'"),
            "Alice\town.example/alice/\t5000");
}

// Builds files around one wrong row and checks that the whole file is refused, that the row is
// named by its number, and that no password comes back in the answer. Afterwards the same good
// rows are imported without the wrong one, which proves that they were not the reason for the
// refusals.
TEST(ManageDomains, AnImportWithABadRowStoresNothingAndNamesTheRow) {
  ManageServer s("domains_import_rows");
  s.SetUp();
  MakeDomain(s, {{"domain", "imp.example"}, {"max_quota", 5000}});
  // This mailbox serves twice: its hash is used for carol's row, and its address for the row that
  // clashes with a stored mailbox.
  ASSERT_EQ(AsRoot(s, "POST", "/api/v1/domains/imp.example/mailboxes",
                   {{"local_part", "kept"}, {"password", "mailbox-pass-1"}})
                .status,
            201);
  const std::string header = "local_part,password,name,quota\r\n";
  // Without a WHERE the query reads the hash of kept, the single mailbox at this point. SUBSTRING
  // from 11 leaves out the ten characters of {ARGON2ID}, which are written in front again. In
  // Bob's row the doubled quotes inside a quoted field stand for one quote each.
  const std::vector<std::string> good = {
      "alice,alice-pass-123,Alice,100",
      "Bob,bob-pass-1234,\"Doe, Bob \"\"the builder\"\"\",",
      // A hash holds commas ("m=19456,t=2,p=1"): quoted.
      "carol,\"{ARGON2ID}" + One(s, "SELECT SUBSTRING(password, 11) FROM mailboxes") + "\",,",
      "dave,dave-pass-1234,,5000",
  };
  // `bad` goes in as the third row, among the good ones.
  const auto file = [&](const std::string& bad) {
    std::string out = header;
    for (std::size_t i = 0; i < good.size(); ++i) {
      if (i == 2) out += bad + "\r\n";
      out += good[i] + "\r\n";
    }
    return out;
  };
  const struct {
    std::string row, why;
    // The default for a row that is wrong in itself. The last case alone replaces status and
    // error, since a clash with a stored mailbox is a 409.
    int status = 400;
    std::string error = "some rows are wrong; nothing was stored";
  } bad[] = {
      {"eve,short,,", "field \"password\" must have at least 8 characters"},
      // A hash cut short is no password of eight characters or more that anyone knows.
      {"eve,\"{ARGON2ID}" + One(s, "SELECT SUBSTRING(password, 11, 40) FROM mailboxes") + "\",,",
       "password: starts like a stored hash, but it is truncated or malformed"},
      {"e ve,eve-pass-1234,,",
       "local_part: a local part may hold only letters, digits, dots and !#$%&'*+-=?^_`{|}~"},
      {"..,eve-pass-1234,,", "local_part: dots in a local part stand alone and inside it"},
      {"eve,eve-pass-1234,,ten", "quota: must be a whole number of bytes, 0 or more"},
      {"eve,eve-pass-1234,,-1", "quota: must be a whole number of bytes, 0 or more"},
      {"eve,eve-pass-1234,,99999999999999999999",
       "quota: must be a whole number of bytes, 0 or more"},
      {"eve,eve-pass-1234", "has 2 fields where the header names 4"},
      {"eve,eve-pass-1234,,,", "has 5 fields where the header names 4"},
      {"eve,eve-pass-1234," + std::string(256, 'n') + ",",
       "field \"name\" must be UTF-8 text of at most 255 bytes"},
      {"eve,eve-pass-1234,\xff,", "field \"name\" must be UTF-8 text of at most 255 bytes"},
      {"ALICE,eve-pass-1234,,", "the address \"alice@imp.example\" comes twice"},
      {"Kept,eve-pass-1234,,", "the mailbox \"kept@imp.example\" exists already", 409,
       "some mailboxes exist already; nothing was stored"},
  };
  // All audit rows are counted here, so a refused import may not leave a row of any kind.
  const auto state = [&] {
    return s.Sql("SELECT * FROM mailboxes ORDER BY id; SELECT COUNT(*) FROM logentries");
  };
  const std::string before = state();
  for (const auto& c : bad) {
    const Reply r = Import(s, "imp.example", file(c.row));
    EXPECT_EQ(r.status, c.status) << c.row << ": " << r.body;
    EXPECT_EQ(Error(r), c.error) << c.row;
    // Rows are counted from 1 after the header line; the bad one alone is named.
    EXPECT_EQ(r.json().value("rows", nlohmann::json()),
              (nlohmann::json{{{"row", 3}, {"error", c.why}}}))
        << c.row;
    // The values are pieces of the passwords and the hash sent in the file, the wrong row's own
    // among them; the error has to describe a value without repeating it.
    for (const char* secret : {"alice-pass", "bob-pass", "eve-pass", "short", "ARGON2ID"}) {
      EXPECT_EQ(r.body.find(secret), std::string::npos) << c.row << ": " << secret;
    }
  }
  EXPECT_EQ(state(), before);

  // Two bad rows are both named.
  const Reply two = Import(s, "imp.example", file("eve,short,,") + "frank,frank-pass-1,,x\r\n");
  EXPECT_EQ(two.status, 400);
  // The wrong row is number 3, carol and dave follow as 4 and 5, and the row added at the end of
  // the file is number 6. The check therefore goes on after the first wrong row and reports all of
  // them together.
  EXPECT_EQ(two.json().value("rows", nlohmann::json()),
            (nlohmann::json{
                {{"row", 3}, {"error", "field \"password\" must have at least 8 characters"}},
                {{"row", 6}, {"error", "quota: must be a whole number of bytes, 0 or more"}}}));
  EXPECT_EQ(state(), before);

  // A file whose header or framing is wrong is refused as a whole, naming what is wrong.
  const struct {
    std::string csv, error;
  } broken[] = {
      {"", "the CSV has no header line"},
      {header, "the CSV has no rows"},
      {"local_part,password,shell\r\neve,eve-pass-1234,sh\r\n",
       "unknown column \"shell\" in the header line"},
      {"local_part,password,name,name\r\neve,eve-pass-1234,a,b\r\n",
       "the column \"name\" is named twice"},
      {"local_part,name\r\neve,Eve\r\n",
       "the header line must name password, and local_part or username"},
      {header + "eve,\"eve-pass-1234,,\r\n", "line 2: a quoted field does not end"},
      {header + "eve,\"eve-pass\"1234,,\r\n", "line 2: text after a closing quote"},
      {header + "eve,eve-pass-1234" + std::string(1 << 20, ',') + "\r\n",
       "line 2: more than 64 fields"},
  };
  for (const auto& c : broken) {
    const Reply r = Import(s, "imp.example", c.csv);
    EXPECT_EQ(r.status, 400) << c.csv << ": " << r.body;
    EXPECT_EQ(Error(r), c.error) << c.csv;
    EXPECT_EQ(r.body.find("eve-pass"), std::string::npos) << c.csv;
  }
  EXPECT_EQ(state(), before);

  // The good rows alone are stored, each as the row says (an empty quota is the domain's
  // max_quota, a quoted field keeps its commas and quotes), with one audit row.
  const Reply done =
      Import(s, "imp.example",
             header + good[0] + "\r\n" + good[1] + "\r\n" + good[2] + "\r\n" + good[3] + "\r\n");
  ASSERT_EQ(done.status, 201) << done.body;
  EXPECT_EQ(done.json(), (nlohmann::json{{"created", 4}}));
  // Bob comes out in lower case and with his commas and quotes intact. His quota and carol's were
  // empty and became the max_quota of 5000, and the empty names are NULL.
  EXPECT_EQ(One(s,
                "SELECT username, IFNULL(name, 'NULL'), quota, maildir FROM mailboxes WHERE "
                "username <> 'kept@imp.example' ORDER BY username"),
            "alice@imp.example\tAlice\t100\timp.example/alice/\n"
            "bob@imp.example\tDoe, Bob \"the builder\"\t5000\timp.example/bob/\n"
            "carol@imp.example\tNULL\t5000\timp.example/carol/\n"
            "dave@imp.example\tNULL\t5000\timp.example/dave/");
  const auth::Hasher hasher;
  const auto hash_of = [&](const std::string& address) {
    return One(s, "SELECT password FROM mailboxes WHERE username = '" + address + "'");
  };
  EXPECT_EQ(hasher.Verify("alice-pass-123", hash_of("alice@imp.example")), auth::Verdict::kMatch);
  EXPECT_EQ(hasher.Verify("dave-pass-1234", hash_of("dave@imp.example")), auth::Verdict::kMatch);
  // The hash brought along is stored as it came: carol's password is kept's.
  EXPECT_EQ(hash_of("carol@imp.example"), hash_of("kept@imp.example"));
  // The import writes a single row for the whole file and not one for each mailbox.
  EXPECT_EQ(Count(s, "SELECT COUNT(*) FROM logentries WHERE action = 'mailbox.import'"), 1);
}

// Uses real hashes made exactly at the cost bounds, which must be stored, and copies with a raised
// cost, which must be refused. The raised ones go in as the fourth row after the three good ones,
// so the refusals also show that nothing of such a file is kept.
TEST(ManageDomains, AnImportTakesStoredHashesOnlyUpToTheirCostBounds) {
  ManageServer s("domains_import_costs");
  s.SetUp();
  MakeDomain(s, {{"domain", "cost.example"}});
  // Hashes of "correct horse" made here at the bounds (Argon2 64 MiB and 4 passes, bcrypt 12,
  // SHA-crypt 100,000 rounds); past them, the same texts with the cost raised (never computed).
  ASSERT_GE(sodium_init(), 0);
  char argon[crypto_pwhash_STRBYTES];
  // 13 is the length of the password, 4 the number of passes. The library takes the memory in
  // bytes while the hash states it in KiB, so 65536 * 1024 here appears as m=65536 in the text.
  ASSERT_EQ(crypto_pwhash_str_alg(argon, "correct horse", 13, 4, std::size_t{65536} * 1024,
                                  crypto_pwhash_ALG_ARGON2ID13),
            0);
  // crypt_data is a large struct, so it lives on the heap; make_unique also sets it to zero, as
  // crypt_rn needs on first use.
  const auto crypt_of = [](const std::string& setting) {
    const auto data = std::make_unique<crypt_data>();
    const char* out = crypt_rn("correct horse", setting.c_str(), data.get(), sizeof *data);
    // crypt_rn returns null when it cannot use the setting. A std::string may not be built from a
    // null pointer, so "*" stands for the failure, which is no valid hash and would be refused by
    // the import.
    return std::string(out != nullptr ? out : "*");
  };
  const std::string at_argon = "{ARGON2ID}" + std::string(argon);
  const std::string at_bcrypt = "{BLF-CRYPT}" + crypt_of("$2b$12$abcdefghijklmnopqrstuu");
  const std::string at_sha = "{SHA512-CRYPT}" + crypt_of("$6$rounds=100000$saltsalt");
  // Changes the cost in a hash's text without computing anything. If `from` does not occur, find
  // gives npos and replace throws, so a hash in an unexpected form stops the test.
  const auto raised = [](std::string stored, const std::string& from, const std::string& to) {
    return stored.replace(stored.find(from), from.size(), to);
  };
  // The changed texts no longer belong to their password, which does not matter: the cost is read
  // from the text and refused before any hashing. In the first row both memory and passes are too
  // high, and the message names the memory.
  const struct {
    std::string hash, why;
  } past[] = {
      {raised(at_argon, "m=65536,t=4", "m=262144,t=10"),
       "password: starts like a stored hash, but its Argon2 memory m=262144 KiB is above the "
       "bound of 65536 KiB"},
      {raised(at_argon, "t=4", "t=5"),
       "password: starts like a stored hash, but its Argon2 passes t=5 are above the bound of 4"},
      {raised(at_bcrypt, "$12$", "$13$"),
       "password: starts like a stored hash, but its bcrypt cost 13 is above the bound of 12"},
      {raised(at_sha, "rounds=100000", "rounds=5000000"),
       "password: starts like a stored hash, but its SHA-crypt rounds=5000000 are above the "
       "bound of 100000"},
  };
  const std::string header = "local_part,password\r\n";
  // The Argon2 hash is quoted because its parameters are separated by commas; the other two hold
  // none and can stand as they are.
  const std::string good = "a,\"" + at_argon + "\"\r\nb," + at_bcrypt + "\r\nc," + at_sha + "\r\n";
  for (const auto& c : past) {
    const Reply r = Import(s, "cost.example", header + good + "d,\"" + c.hash + "\"\r\n");
    EXPECT_EQ(r.status, 400) << c.why << ": " << r.body;
    EXPECT_EQ(r.json().value("rows", nlohmann::json()),
              (nlohmann::json{{{"row", 4}, {"error", c.why}}}))
        << r.body;
    // The text from the last `$` on holds the digest. It must not come back in the answer, though
    // the message may quote the cost.
    EXPECT_EQ(r.body.find(c.hash.substr(c.hash.rfind('$'))), std::string::npos) << r.body;
  }
  EXPECT_EQ(Count(s, "SELECT COUNT(*) FROM mailboxes"), 0);
  // At the bounds, every hash is stored as it came.
  const Reply done = Import(s, "cost.example", header + good);
  ASSERT_EQ(done.status, 201) << done.body;
  // The users a, b and c come back in the order of the file. Sql keeps the last line end, which
  // One would drop, so the expected text ends with one.
  EXPECT_EQ(s.Sql("SELECT password FROM mailboxes ORDER BY username"),
            at_argon + "\n" + at_bcrypt + "\n" + at_sha + "\n");
}

// While one import hashes four hundred passwords, four clients sign in again and again, and every
// attempt must succeed. Each sign-in needs the hasher too, so an import that took all of it would
// make some of them fail.
TEST(ManageDomains, SignInsDuringALargeImportAreAllServed) {
  ManageServer s("domains_import_signins");
  s.SetUp();
  MakeDomain(s, {{"domain", "busy.example"}});
  constexpr int kClients = 4;
  std::vector<std::pair<Browser, std::string>> clients;  // each with its sign-in form
  for (int c = 0; c < kClients; ++c) {
    const std::string user = "signer" + std::to_string(c);
    ASSERT_EQ(
        AsRoot(s, "POST", "/api/v1/accounts", {{"username", user}, {"password", user + "-pass"}})
            .status,
        201);
    Browser b;
    const Reply form = s.Page(b, "GET", "/login");
    // The form's token goes with the cookie that the same page set, so both are stored together
    // and each attempt can begin from them.
    clients.emplace_back(b, "csrf=" + FormValue(CsrfField(form.body)) + "&username=" + user +
                                "&password=" + user + "-pass");
  }
  // Every password to be hashed here: the import takes what bulk work may have of the hasher
  // for as long as it runs.
  std::string csv = "local_part,password\r\n";
  for (int i = 0; i < 400; ++i) csv += fmt::format("user{:03},import-pass-{:03}\r\n", i, i);
  // Written by the import's thread and read by the others, hence atomic. `imported` needs no such
  // care: it is set before the flag and read after the thread has been joined.
  std::atomic<bool> importing{true};
  Reply imported;
  std::thread importer([&] {
    imported = Import(s, "busy.example", csv);
    importing = false;
  });
  // One list for each client, all made before the threads start, so that no two threads write to
  // the same vector and the outer one does not move.
  std::vector<std::vector<int>> statuses(kClients);
  {
    // A jthread joins when it is destroyed, so at the end of this block all clients are done and
    // their statuses can be read. `importing` is false by then, which is what lets them finish.
    std::vector<std::jthread> signing;
    for (int c = 0; c < kClients; ++c) {
      // c is captured by value because the loop changes it while the threads run.
      signing.emplace_back([&, c] {
        auto& [browser, form] = clients[static_cast<std::size_t>(c)];
        // The condition comes last, so each client signs in at least once even if the import is
        // over before its thread begins.
        do {
          Browser fresh = browser;  // without the session of the last sign-in
          statuses[static_cast<std::size_t>(c)].push_back(
              s.Page(fresh, "POST", "/login", form).status);
        } while (importing);
      });
    }
    // The server's access log is read meanwhile: a full pipe would stop the server.
    while (importing) s.process().wait_for_output("\"/api/v1/domains/busy.example/mailboxes\"", 1);
    importer.join();
  }
  // Checked after the threads have ended: a failed ASSERT leaves the function, and leaving it with
  // `importer` still joinable would end the program.
  ASSERT_EQ(imported.status, 201) << imported.body;
  EXPECT_EQ(imported.json(), (nlohmann::json{{"created", 400}}));
  for (int c = 0; c < kClients; ++c) {
    const auto& got = statuses[static_cast<std::size_t>(c)];
    std::vector<int> not_in;
    // A successful sign-in answers 303; any other status is kept and printed, so that a failure
    // shows what the client got instead.
    std::copy_if(got.begin(), got.end(), std::back_inserter(not_in),
                 [](int st) { return st != 303; });
    EXPECT_TRUE(not_in.empty()) << "client " << c << " of " << got.size()
                                << " sign-ins: " << ::testing::PrintToString(not_in);
  }
}

// Imports the same file twice: first with a constraint that makes the last row fail, which must
// leave nothing behind, then without it. The size matters, since by the time of the failure
// thousands of rows have been written in the open transaction.
TEST(ManageDomains, TenThousandRowsAreImportedInOneTransaction) {
  ManageServer s("domains_import_bulk");
  s.SetUp();
  MakeDomain(s, {{"domain", "bulk.example"}});
  const auth::Hasher hasher;
  // One hash shared by nearly all rows keeps the test from computing ten thousand of them.
  const auto shared = hasher.Hash("bulk-pass-123");
  ASSERT_TRUE(shared.has_value());
  // Most rows bring a hash made elsewhere; every 2500th a password to be hashed here.
  constexpr int kRows = 10000;
  const auto local = [](int i) { return fmt::format("user{:05}", i); };
  const auto plain = [](int i) { return fmt::format("plain-pass-{}", i); };
  std::string csv = "local_part,password,name,quota\r\n";
  // The rows 2500, 5000, 7500 and 10000 carry a plain password and the other 9996 the shared hash.
  // The field is quoted for the commas in the hash, and each row's quota is its own number, so
  // that a mixed-up row can be noticed.
  for (int i = 1; i <= kRows; ++i) {
    csv +=
        fmt::format("{},\"{}\",User {},{}\r\n", local(i), i % 2500 == 0 ? plain(i) : *shared, i, i);
  }

  // The last row's insert fails (a check the test adds to the table): the 9,999 before it, each
  // written already, are all gone again with it.
  s.Sql("ALTER TABLE mailboxes ADD CONSTRAINT refuse_last CHECK (local_part <> '" + local(kRows) +
        "')");
  const Reply refused = Import(s, "bulk.example", csv);
  // The error comes from the database and not from the file's content, hence 500; the constraint's
  // name in the message proves that it was this check that stopped the import.
  EXPECT_EQ(refused.status, 500) << refused.body.substr(0, 2000);
  EXPECT_NE(Error(refused).find("refuse_last"), std::string::npos) << refused.body.substr(0, 2000);
  EXPECT_EQ(Count(s, "SELECT COUNT(*) FROM mailboxes"), 0);
  EXPECT_EQ(Count(s, "SELECT COUNT(*) FROM logentries WHERE action = 'mailbox.import'"), 0);
  // Without this the second import would fail at the same last row.
  s.Sql("ALTER TABLE mailboxes DROP CONSTRAINT refuse_last");

  const Reply done = Import(s, "bulk.example", csv);
  ASSERT_EQ(done.status, 201) << done.body.substr(0, 2000);
  EXPECT_EQ(done.json(), (nlohmann::json{{"created", kRows}}));
  // The quotas run from 1 to 10000, so their sum is 10000 * 10001 / 2 = 50005000. With the count
  // and the number of different addresses, a lost or doubled row would show.
  EXPECT_EQ(One(s, "SELECT COUNT(*), SUM(quota), COUNT(DISTINCT username) FROM mailboxes"),
            fmt::format("{}\t{}\t{}", kRows, std::int64_t{kRows} * (kRows + 1) / 2, kRows));
  EXPECT_EQ(One(s, "SELECT username, name, quota, maildir FROM mailboxes WHERE username = '" +
                       local(4321) + "@bulk.example'"),
            local(4321) + "@bulk.example\tUser 4321\t4321\tbulk.example/" + local(4321) + "/");
  // The hashes as they came; the passwords hashed, each verifying with its own password.
  EXPECT_EQ(Count(s, "SELECT COUNT(*) FROM mailboxes WHERE password = '" + *shared + "'"),
            kRows - kRows / 2500);
  // Visits the four rows that brought a plain password. Each hash must verify with its own row's
  // password and not with the shared one, so hashes given to the wrong rows would be found.
  for (int i = 2500; i <= kRows; i += 2500) {
    const std::string stored =
        One(s, "SELECT password FROM mailboxes WHERE local_part = '" + local(i) + "'");
    EXPECT_TRUE(stored.starts_with("{ARGON2ID}$argon2id$")) << i;
    EXPECT_EQ(hasher.Verify(plain(i), stored), auth::Verdict::kMatch) << i;
    EXPECT_EQ(hasher.Verify("bulk-pass-123", stored), auth::Verdict::kMismatch) << i;
  }
  // The leading 1 means a single audit row, whose data lists all ten thousand addresses; the
  // refused first import has added none.
  EXPECT_EQ(One(s,
                "SELECT COUNT(*), JSON_LENGTH(data, '$.mailboxes') FROM logentries WHERE "
                "action = 'mailbox.import'"),
            fmt::format("1\t{}", kRows));
}

// Works on two domains: one whose quota must hold against sums beyond a 64-bit number, and one
// without limits whose total itself goes beyond it. The first must refuse, and the second must
// store the mailboxes and show the largest number.
TEST(ManageDomains, QuotasNearTheLargestNumberNeitherWrapNorSlipPastTheDomainsQuota) {
  ManageServer s("domains_quota_overflow");
  s.SetUp();
  MakeDomain(s, {{"domain", "capped.example"}, {"quota", 1000}});
  ASSERT_EQ(AsRoot(s, "POST", "/api/v1/domains/capped.example/mailboxes",
                   {{"local_part", "half"}, {"password", "mailbox-pass-1"}, {"quota", 500}})
                .status,
            201);
  ASSERT_EQ(AsRoot(s, "POST", "/api/v1/domains/capped.example/mailboxes",
                   {{"local_part", "small"}, {"password", "mailbox-pass-1"}, {"quota", 1}})
                .status,
            201);
  // half and small together have 500 + 1 = 501 of the 1000, so 499 are left. The figure in the
  // message is the sum already given out, without the quota asked for.
  const std::string passed = "the domain's quota (1000 bytes) would be passed: 501 are given out";
  const auto state = [&] { return s.Sql("SELECT * FROM mailboxes ORDER BY id"); };
  const std::string before = state();
  // 501 given out plus any of these passes INT64_MAX: a sum that wrapped would look small.
  for (const std::int64_t quota :
       {INT64_MAX - 100, INT64_MAX - 500, INT64_MAX - 499, INT64_MAX, std::int64_t{501}}) {
    // INT64_MAX - 500 is the smallest of the huge values: with the 501 given out the sum is
    // INT64_MAX + 1, which would wrap to the most negative number and look far below 1000. The 501
    // at the end of the list is the ordinary case, where 501 + 501 = 1002 is simply too much.
    const Reply made =
        AsRoot(s, "POST", "/api/v1/domains/capped.example/mailboxes",
               {{"local_part", "big"}, {"password", "mailbox-pass-1"}, {"quota", quota}});
    EXPECT_EQ(made.status, 409) << quota << ": " << made.body;
    EXPECT_EQ(Error(made), passed) << quota;
    // Raising a stored mailbox has to meet the same limit: with half's 500, even the smallest
    // value of the list makes 1001, one above the domain's quota.
    const Reply raised =
        AsRoot(s, "PATCH", "/api/v1/mailboxes/small%40capped.example", {{"quota", quota}});
    EXPECT_EQ(raised.status, 409) << quota << ": " << raised.body;
    // An import of one such row must give the same message as the create, so both ways apply the
    // same rule.
    const Reply imported =
        Import(s, "capped.example",
               fmt::format("local_part,password,quota\r\nbig,mailbox-pass-1,{}\r\n", quota));
    EXPECT_EQ(imported.status, 409) << quota << ": " << imported.body;
    EXPECT_EQ(Error(imported), passed) << quota;
  }
  // Rows whose sum alone passes the largest number, in one import.
  const Reply pair = Import(s, "capped.example",
                            fmt::format("local_part,password,quota\r\nx,mailbox-pass-1,{0}\r\n"
                                        "y,mailbox-pass-1,{0}\r\n",
                                        INT64_MAX));
  EXPECT_EQ(pair.status, 409) << pair.body;
  EXPECT_EQ(state(), before);
  // What is left fits.
  EXPECT_EQ(AsRoot(s, "POST", "/api/v1/domains/capped.example/mailboxes",
                   {{"local_part", "rest"}, {"password", "mailbox-pass-1"}, {"quota", 499}})
                .status,
            201);

  // Without limits, two mailboxes of the largest quota give out more than a number holds: the
  // domain shows the largest number, by the API, its list and its page.
  MakeDomain(s, {{"domain", "open.example"}});
  for (const char* local : {"one", "two"}) {
    ASSERT_EQ(AsRoot(s, "POST", "/api/v1/domains/open.example/mailboxes",
                     {{"local_part", local}, {"password", "mailbox-pass-1"}, {"quota", INT64_MAX}})
                  .status,
              201)
        << local;
  }
  // The third mailbox comes by an import, so that this path too adds to a total that is already
  // beyond the largest number.
  ASSERT_EQ(
      Import(s, "open.example",
             fmt::format("local_part,password,quota\r\nthree,mailbox-pass-1,{}\r\n", INT64_MAX))
          .status,
      201);
  const Reply got = AsRoot(s, "GET", "/api/v1/domains/open.example");
  ASSERT_EQ(got.status, 200) << got.body;
  // The true sum is three times INT64_MAX. The answer holds the largest number instead of a
  // wrapped one, and the count of mailboxes beside it stays exact.
  EXPECT_EQ(got.json()["quota_used"], INT64_MAX) << got.body;
  EXPECT_EQ(got.json()["mailboxes"], 3) << got.body;
  const Reply list = AsRoot(s, "GET", "/api/v1/domains?q=open");
  ASSERT_EQ(list.status, 200) << list.body;
  ASSERT_EQ(list.json()["items"].size(), 1u) << list.body;
  EXPECT_EQ(list.json()["items"][0]["quota_used"], INT64_MAX) << list.body;
  // The raw text is compared as well: a total written as a floating-point number could still equal
  // INT64_MAX in the comparison before, but would not show these digits.
  EXPECT_NE(list.body.find("\"quota_used\":9223372036854775807"), std::string::npos) << list.body;
  Browser b = s.SignIn("root", kRootPassword);
  for (const char* page : {"/domains", "/domains/open.example"}) {
    const Reply r = s.Page(b, "GET", page);
    EXPECT_EQ(r.status, 200) << page;
    // These are the leading digits of the most negative 64-bit numbers, so a total that wrapped
    // would be found in the page.
    EXPECT_EQ(r.body.find("-92233720368547"), std::string::npos) << page;
  }
  // And a change of one of them is still counted right.
  EXPECT_EQ(AsRoot(s, "PATCH", "/api/v1/mailboxes/one%40open.example", {{"quota", 1}}).status, 200);
  // 1 plus twice INT64_MAX is still beyond the largest number, so the same figure is shown. Had
  // the stored total been cut to INT64_MAX, taking off the old quota and adding 1 would leave 1
  // here.
  EXPECT_EQ(AsRoot(s, "GET", "/api/v1/domains/open.example").json()["quota_used"], INT64_MAX);
}

// Exports a hundred thousand mailboxes while it checks each line as it arrives and samples the
// server's memory. The content shows that the rows are complete, and the growth of the memory
// shows that the CSV was not built as a whole before it was sent.
TEST(ManageDomains, AnExportOfAHundredThousandMailboxesIsStreamed) {
  ManageServer s("domains_export");
  s.SetUp();
  const std::int64_t big = MakeDomain(s, {{"domain", "big.example"}});
  MakeDomain(s, {{"domain", "other.example"}});
  ASSERT_EQ(AsRoot(s, "POST", "/api/v1/domains/other.example/mailboxes",
                   {{"local_part", "hidden"}, {"password", "mailbox-pass-1"}})
                .status,
            201);
  const auth::Hasher hasher;
  const auto hash = hasher.Hash("export-pass-1");
  ASSERT_TRUE(hash.has_value());
  constexpr int kMailboxes = 100000;
  // The rows are written by SQL, as that many API calls would take far too long. seq_1_to_N is
  // MariaDB's generated table of numbers. Padding to six digits makes the order by address the
  // same as that by number, so the first and last lines of the export are known.
  s.Sql(fmt::format(
      "INSERT INTO mailboxes (active, created, modified, domain_id, username, password, name, "
      "quota, local_part, maildir) SELECT seq % 2, '2026-01-02 03:04:05', NULL, {0}, "
      "CONCAT('user', LPAD(seq, 6, '0'), '@big.example'), '{1}', CONCAT('User ', seq), seq, "
      "CONCAT('user', LPAD(seq, 6, '0')), CONCAT('big.example/user', LPAD(seq, 6, '0'), '/') "
      "FROM seq_1_to_{2}",
      big, *hash, kMailboxes));
  // Signed in with a session, so that no password is hashed (19 MiB) while the export runs.
  const Browser b = s.SignIn("root", kRootPassword);
  const std::vector<std::pair<std::string, std::string>> headers = {{"Cookie", b.CookieHeader()},
                                                                    {"Accept", "text/csv"}};
  // A small export runs before the measurement, so that what the server allocates once on a first
  // export is part of `rss_before` and not counted as growth.
  const Reply small = s.Send("GET", "/api/v1/domains/other.example/mailboxes", headers);
  ASSERT_EQ(small.status, 200) << small.body;

  // The server's memory from here on: its resident size now, and its peak (reset to now).
  const int pid = s.process().pid();
  const std::int64_t rss_before = StatusKiB(pid, "VmRSS");
  // StatusKiB gives -1 when the figure cannot be read, and a growth counted from that would mean
  // nothing.
  ASSERT_GT(rss_before, 0);
  { std::ofstream(fmt::format("/proc/{}/clear_refs", pid)) << "5"; }
  std::int64_t rss_peak = rss_before;
  // Wrong lines are counted and judged after the stream has ended. Expectations inside the
  // callback could print a message for each of the hundred thousand lines.
  std::size_t bytes = 0, lines = 0, next_sample = 0, misshapen = 0, secrets = 0, others = 0;
  std::string partial, header, first, last;
  const auto take = [&](std::string_view piece) {
    bytes += piece.size();
    // A piece may end anywhere, even between the two bytes of a line end. What is left after the
    // last complete line stays in `partial`, and the next piece is added to it: after "ab\r\ncd"
    // the line ab is taken and cd waits.
    partial.append(piece);
    std::size_t start = 0;
    for (auto end = partial.find("\r\n"); end != std::string::npos;
         end = partial.find("\r\n", start)) {
      // A view into `partial`, valid until the erase after the loop; header, first and last are
      // strings and so keep copies.
      const std::string_view line(partial.data() + start, end - start);
      if (++lines == 1) header = line;
      if (lines == 2) first = line;
      last = line;
      // The header names eleven columns, so each line has ten commas. Counting them is enough
      // here, because none of the generated values holds a comma and so no field is quoted.
      if (std::count(line.begin(), line.end(), ',') != 10) ++misshapen;
      if (line.find("ARGON2ID") != std::string_view::npos ||
          line.find("argon2") != std::string_view::npos) {
        ++secrets;
      }
      if (line.find("other.example") != std::string_view::npos) ++others;
      start = end + 2;
    }
    // The finished lines are removed in one step after the loop. Erasing after each line would
    // move the rest of the buffer every time.
    partial.erase(0, start);
    // Reads the server's memory at the first piece and then about every 256 KiB, since opening the
    // file in /proc for each piece would slow down the reader.
    if (bytes >= next_sample) {
      rss_peak = std::max(rss_peak, StatusKiB(pid, "VmRSS"));
      next_sample += 256 << 10;
    }
  };
  const Reply r = s.Stream("GET", "/api/v1/domains/big.example/mailboxes", headers, take, 120);
  // Read at once after the stream, so that no later request can add to the peak.
  const std::int64_t hwm = StatusKiB(pid, "VmHWM");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "text/csv; charset=utf-8");
  EXPECT_EQ(r.header("transfer-encoding"), "chunked");
  EXPECT_EQ(partial, "");  // the last line ends as the others do
  // One line for each mailbox and one for the header; the mailbox in other.example must not add
  // another.
  EXPECT_EQ(lines, kMailboxes + 1u);
  EXPECT_EQ(header,
            "username,local_part,name,quota,maildir,homedir,uid,gid,active,created,modified");
  // The three empty fields after the maildir are homedir, uid and gid. The flag is seq % 2, so 1
  // for the first row and 0 for row 100000. `modified` was inserted as NULL and leaves the last
  // field empty.
  EXPECT_EQ(first,
            "user000001@big.example,user000001,User 1,1,big.example/user000001/,,,,1,"
            "2026-01-02T03:04:05Z,");
  EXPECT_EQ(last,
            "user100000@big.example,user100000,User 100000,100000,big.example/user100000/,,,,0,"
            "2026-01-02T03:04:05Z,");
  EXPECT_EQ(misshapen, 0u);
  EXPECT_EQ(secrets, 0u);
  EXPECT_EQ(others, 0u);

  // Never the whole CSV in memory: the server's peak grows by well under its size.
  const std::int64_t csv_kib = static_cast<std::int64_t>(bytes / 1024);
  // Takes the higher of the kernel's peak and the test's own samples. If the peak was not reset,
  // VmHWM also covers the time before the export, which can make the growth look larger but not
  // smaller.
  const std::int64_t growth = std::max(hwm, rss_peak) - rss_before;
  std::cout << "export: " << bytes << " bytes of CSV (" << csv_kib << " kB); server VmRSS before "
            << rss_before << " kB, highest sampled " << rss_peak << " kB, VmHWM after " << hwm
            << " kB: growth " << growth << " kB\n";
  RecordProperty("csv_kib", std::to_string(csv_kib));
  RecordProperty("growth_kib", std::to_string(growth));
  // The comparison below says little about a small file, so the CSV must be larger than 8 MiB.
  EXPECT_GT(csv_kib, 8 * 1024);
  // AddressSanitizer holds freed memory back for a while and adds its own, so the process's size
  // does not tell how much the export needed.
  if (!kAddressSanitizer) {
    EXPECT_LT(growth, csv_kib);
  }
}

// Runs through each kind of change once or twice and compares the data of the audit row that it
// wrote. The counts at the end depend on exactly these steps, so a change added here must be added
// there as well.
TEST(ManageDomains, AuditRowsListWhatChangedAndNeverAPassword) {
  ManageServer s("domains_audit");
  s.SetUp();
  // Reads the newest row of the action, since an action such as mailbox.update occurs more than
  // once. If there is no row, the text is empty and the parser throws, which fails the test.
  const auto data = [&](const std::string& action) {
    return nlohmann::json::parse(One(
        s, "SELECT data FROM logentries WHERE action = '" + action + "' ORDER BY id DESC LIMIT 1"));
  };
  MakeDomain(s, {{"domain", "Audit.Example"}, {"description", "First"}, {"max_mailboxes", 10}});
  const nlohmann::json created = data("domain.create");
  EXPECT_EQ(created.value("domain", ""), "audit.example") << created.dump();
  EXPECT_EQ(created.value("description", ""), "First") << created.dump();
  EXPECT_EQ(created.value("max_mailboxes", 0), 10) << created.dump();

  // Only what differs is listed, with its old and new value.
  ASSERT_EQ(AsRoot(s, "PATCH", "/api/v1/domains/audit.example",
                   {{"description", "Second"},
                    {"max_mailboxes", 20},
                    {"transport", "virtual"},
                    {"active", true}})
                .status,
            200);
  // The request also sent a transport and an active flag, but with the values the domain had
  // already, so neither is listed.
  EXPECT_EQ(data("domain.update"),
            (nlohmann::json{{"domain", "audit.example"},
                            {"changes",
                             {{"description", {{"old", "First"}, {"new", "Second"}}},
                              {"max_mailboxes", {{"old", 10}, {"new", 20}}}}}}));

  ASSERT_EQ(AsRoot(s, "POST", "/api/v1/domains/audit.example/mailboxes",
                   {{"local_part", "mia"},
                    {"password", "mia-secret-pass-1"},
                    {"name", "Mia"},
                    {"quota", 100}})
                .status,
            201);
  const nlohmann::json mia = data("mailbox.create");
  EXPECT_EQ(mia.value("username", ""), "mia@audit.example") << mia.dump();
  EXPECT_EQ(mia.value("name", ""), "Mia") << mia.dump();
  EXPECT_EQ(mia.value("quota", 0), 100) << mia.dump();
  // The field is missing from the row altogether; not even a mark tells that a password was set,
  // as a create implies one.
  EXPECT_FALSE(mia.contains("password")) << mia.dump();

  // A new password is told as changed, nothing more.
  ASSERT_EQ(AsRoot(s, "PATCH", "/api/v1/mailboxes/mia%40audit.example",
                   {{"password", "mia-secret-pass-2"},
                    {"name", "Mia M."},
                    {"quota", 200},
                    {"active", true},
                    {"maildir", "audit.example/mia/"}})
                .status,
            200);
  // The active flag and the maildir were sent unchanged and do not appear. The password has no old
  // and new value, just a note that it changed.
  EXPECT_EQ(data("mailbox.update"), (nlohmann::json{{"username", "mia@audit.example"},
                                                    {"changes",
                                                     {{"name", {{"old", "Mia"}, {"new", "Mia M."}}},
                                                      {"quota", {{"old", 100}, {"new", 200}}},
                                                      {"password", {{"changed", true}}}}}}));
  // The page's form sends every field: still only what differs.
  Browser b = s.SignIn("root", kRootPassword);
  ASSERT_EQ(s.Page(b, "POST", "/mailboxes/mia%40audit.example",
                   "csrf=" + FormValue(b.csrf) +
                       "&password=&name=Mia+Miller&quota=200&maildir=audit.example%2Fmia%2F"
                       "&homedir=&uid=&gid=&active=0&active=1")
                .status,
            303);
  // The empty password field of the form means that the password stays, so no change of it is
  // listed; the name is the one value that differs.
  EXPECT_EQ(data("mailbox.update"),
            (nlohmann::json{{"username", "mia@audit.example"},
                            {"changes", {{"name", {{"old", "Mia M."}, {"new", "Mia Miller"}}}}}}));

  // mia is the single mailbox here, so the query needs no WHERE. Her hash is imported as jon's,
  // which puts a real hash into an import whose audit row is then searched for it.
  const std::string hash = One(s, "SELECT password FROM mailboxes");
  ASSERT_EQ(Import(s, "audit.example",
                   "local_part,password\r\nivy,imp-secret-pass-1\r\njon,\"" + hash + "\"\r\n")
                .status,
            201);
  // The lists run side by side: the first maildir and the first homedir belong to the first
  // address. A mailbox without a homedir has a null in its place, which keeps the positions
  // aligned.
  EXPECT_EQ(data("mailbox.import"),
            (nlohmann::json{{"domain", "audit.example"},
                            {"mailboxes", {"ivy@audit.example", "jon@audit.example"}},
                            {"maildirs", {"audit.example/ivy/", "audit.example/jon/"}},
                            {"homedirs", {nullptr, nullptr}}}));

  ASSERT_EQ(AsRoot(s, "DELETE", "/api/v1/mailboxes/mia%40audit.example").status, 204);
  // The row keeps the paths of the deleted mailbox, since its record no longer exists to look them
  // up in.
  EXPECT_EQ(data("mailbox.delete"), (nlohmann::json{{"username", "mia@audit.example"},
                                                    {"maildir", "audit.example/mia/"},
                                                    {"homedir", nullptr}}));
  // mia is gone already, so the domain takes two mailboxes with it, ivy and jon.
  ASSERT_EQ(AsRoot(s, "DELETE", "/api/v1/domains/audit.example?mailboxes=delete").status, 200);
  EXPECT_EQ(data("domain.delete"),
            (nlohmann::json{{"domain", "audit.example"}, {"mailboxes_deleted", 2}}));

  // Each change has its one row, by root; none holds a password or a hash, in the table or as
  // the log shows it.
  EXPECT_EQ(One(s,
                "SELECT action, COUNT(*), MIN(account_id = (SELECT id FROM accounts WHERE "
                "username = 'root')) FROM logentries WHERE action LIKE 'domain.%' OR action LIKE "
                "'mailbox.%' GROUP BY action ORDER BY action"),
            "domain.create\t1\t1\ndomain.delete\t1\t1\ndomain.update\t1\t1\n"
            "mailbox.create\t1\t1\nmailbox.delete\t1\t1\nmailbox.import\t1\t1\n"
            "mailbox.update\t2\t1");
  const std::string rows = s.Sql("SELECT action, data FROM logentries");
  const std::string shown = AsRoot(s, "GET", "/api/v1/log?limit=500").body;
  // An encoded Argon2 hash ends in its salt, a `$` and the digest. The salt of 16 bytes takes 22
  // characters in base64 without padding, so it is cut out just before the last `$`. Searching for
  // it would find the hash even if its scheme and parameters had been removed.
  const std::string salt = hash.substr(hash.rfind('$') - 22, 22);
  // "secret-pass" occurs in each plain password that this test sends for a mailbox, so one search
  // covers them all.
  for (const std::string& secret :
       {std::string("ARGON2ID"), std::string("argon2"), std::string("secret-pass"), salt}) {
    EXPECT_EQ(rows.find(secret), std::string::npos) << secret << ": " << rows;
    EXPECT_EQ(shown.find(secret), std::string::npos) << secret << ": " << shown;
  }
}

}  // namespace
}  // namespace corvale::testing

namespace corvale::testing {
namespace {

// The names of an answer's fields.
std::set<std::string> Keys(const Reply& r) {
  std::set<std::string> keys;
  // The parsed answer needs a variable of its own: items() refers to the object it is called on,
  // and a temporary would be gone while the loop runs. The set makes the comparison independent of
  // the order of the fields.
  const nlohmann::json j = r.json();
  for (const auto& [k, v] : j.items()) keys.insert(k);
  return keys;
}

// A record's answer has the same fields whether it was made, read or changed.
TEST(ManageDomains, AChangeAnswersTheFieldsThatAReadAnswers) {
  ManageServer s("domains_patch_fields");
  s.SetUp();
  // Kept until the end of the test, where its fields are compared with those of a later read.
  const Reply made = AsRoot(s, "POST", "/api/v1/domains", {{"domain", "f.example"}});
  ASSERT_EQ(made.status, 201) << made.body;
  ASSERT_EQ(AsRoot(s, "POST", "/api/v1/domains/f.example/mailboxes",
                   {{"local_part", "ann"}, {"password", "ann-pass-123"}, {"quota", 1000}})
                .status,
            201);
  struct Case {
    std::string path;
    nlohmann::json change;
  };
  // The domain and the mailbox get a new value, while root is a super administrator already. A
  // change that alters nothing must therefore answer with the full record too.
  for (const Case& c : std::vector<Case>{{"/api/v1/domains/f.example", {{"description", "Eff"}}},
                                         {"/api/v1/mailboxes/ann@f.example", {{"name", "Ann"}}},
                                         {"/api/v1/accounts/root", {{"super", true}}}}) {
    const Reply changed = AsRoot(s, "PATCH", c.path, c.change);
    const Reply read = AsRoot(s, "GET", c.path);
    ASSERT_EQ(changed.status, 200) << c.path << ": " << changed.body;
    // The names are compared before the whole answers, so that a failure tells whether a field is
    // missing or just its value differs.
    EXPECT_EQ(Keys(changed), Keys(read)) << c.path << ": " << changed.body << " / " << read.body;
    EXPECT_EQ(changed.json(), read.json()) << c.path;
  }
  const Reply domain = AsRoot(s, "GET", "/api/v1/domains/f.example");
  // The mailbox was created after the domain, and the domain's counts follow it: one mailbox with
  // a quota of 1000.
  EXPECT_EQ(domain.json()["mailboxes"], 1) << domain.body;
  EXPECT_EQ(domain.json()["quota_used"], 1000) << domain.body;
  // A create answers the same fields (its counts were those of a new domain).
  EXPECT_EQ(Keys(made), Keys(domain));
}

}  // namespace
}  // namespace corvale::testing

namespace corvale::testing {
namespace {

// The lists' paging over HTTP: totals, the page before, a jump by prefix, the page sizes, the
// search of every domain's mailboxes with the rights of the one who asks, and counts kept
// through corvale's own changes and through direct SQL.
TEST(ManageLists, PageTotalsJumpsAndTheSearchOfEveryDomain) {
  ManageServer s("manage_lists");
  s.SetUp();
  MakeDomain(s, {{"domain", "big.example"}, {"max_aliases", 5}});
  MakeDomain(s, {{"domain", "small.example"}});
  // The rows go in by SQL and not through the server, so the counts checked below must be right
  // without its help. The password is no real hash, since none of these mailboxes signs in. Each
  // has a quota of 10.
  s.Sql(
      "INSERT INTO mailboxes (active, created, username, password, name, quota, local_part, "
      "domain_id) SELECT 1, NOW(), CONCAT('user', LPAD(seq, 3, '0'), '@big.example'), 'x', "
      "CONCAT('User ', seq), 10, CONCAT('user', LPAD(seq, 3, '0')), (SELECT id FROM domains "
      "WHERE domain = 'big.example') FROM seq_1_to_120");
  s.Sql(
      "INSERT INTO alias (created, goto, active, address, domain_id) SELECT NOW(), "
      "'x@y.example', 1, 'info@big.example', id FROM domains WHERE domain = 'big.example'");
  // The same local part as one of the mailboxes in big.example, so that a search over every domain
  // has something to find in both.
  ASSERT_EQ(AsRoot(s, "POST", "/api/v1/domains/small.example/mailboxes",
                   {{"local_part", "user001"}, {"password", "user-pass-123"}})
                .status,
            201);

  // With a limit of 1 the page holds one domain while the total still counts both. big.example
  // comes first, and its 120 mailboxes of 10 bytes each give out 1200.
  const Reply domains = AsRoot(s, "GET", "/api/v1/domains?limit=1");
  ASSERT_EQ(domains.status, 200) << domains.body;
  EXPECT_EQ(domains.json()["total"], 2);
  EXPECT_EQ(domains.json()["total_more"], false);
  EXPECT_EQ(domains.json()["previous"], nullptr);
  EXPECT_EQ(domains.json()["items"][0]["mailboxes"], 120);
  EXPECT_EQ(domains.json()["items"][0]["aliases"], 1);
  EXPECT_EQ(domains.json()["items"][0]["quota_used"], 1200);

  // Forward, back, and a jump.
  const std::string big = "/api/v1/domains/big.example/mailboxes";
  const Reply first = AsRoot(s, "GET", big + "?limit=50");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.json()["total"], 120);
  // The text in `next` goes back to the server as it came. FormValue encodes it, because it may
  // hold characters that have a meaning in a query string.
  const Reply second = AsRoot(
      s, "GET", big + "?limit=50&after=" + FormValue(first.json()["next"].get<std::string>()));
  EXPECT_EQ(second.json()["items"][0]["username"], "user051@big.example");
  // Going back from the second page must give the first one again with the same rows in the same
  // order, and nothing before it.
  const Reply back =
      AsRoot(s, "GET",
             big + "?limit=50&before=" + FormValue(second.json()["previous"].get<std::string>()));
  EXPECT_EQ(back.json()["items"], first.json()["items"]);
  EXPECT_EQ(back.json()["previous"], nullptr);
  // The prefix is folded to lower case, and the list starts at the first address that does not
  // sort before "user11": user110, since user109 comes earlier. It is a jump and not a filter, so
  // there is a page before it.
  const Reply jump = AsRoot(s, "GET", big + "?limit=5&from=USER11");
  ASSERT_EQ(jump.json()["items"].size(), 5u) << jump.body;
  EXPECT_EQ(jump.json()["items"][0]["username"], "user110@big.example");
  EXPECT_NE(jump.json()["previous"], nullptr);
  const Reply named = AsRoot(s, "GET", big + "?name=User%2011");
  EXPECT_EQ(named.json()["total"], 11);  // "User 11", "User 110" to "User 119"
  EXPECT_EQ(named.json()["items"][0]["name"], "User 11");
  // Both marks in one request contradict each other and are refused rather than one of them being
  // ignored.
  EXPECT_EQ(AsRoot(s, "GET", big + "?after=x&before=y").status, 400);

  // Every domain's mailboxes, for root; a domain administrator finds only its own.
  const Reply all = AsRoot(s, "GET", "/api/v1/mailboxes?q=user001");
  ASSERT_EQ(all.status, 200) << all.body;
  ASSERT_EQ(all.json()["total"], 2);
  ASSERT_EQ(
      AsRoot(s, "POST", "/api/v1/accounts",
             {{"username", "ann"}, {"password", "ann-pass-123"}, {"domains", {"small.example"}}})
          .status,
      201);
  // 121 mailboxes match "user" on the server. ann administers small.example, so both the total and
  // the items cover its one mailbox.
  const Reply own = s.Api("GET", "/api/v1/mailboxes?q=user", "ann", "ann-pass-123");
  ASSERT_EQ(own.status, 200) << own.body;
  EXPECT_EQ(own.json()["total"], 1);
  EXPECT_EQ(own.json()["items"][0]["username"], "user001@small.example");

  // The pages: the total, the sizes, the jump's field (its text escaped), and 400 for a size
  // the pages do not offer.
  Browser b = s.SignIn("root", kRootPassword);
  // The text to jump to decodes to "<x, which must come back escaped in the field. The total stays
  // at 120, because a jump moves the start of the page and leaves out no rows.
  const Reply page = s.Page(b, "GET", "/domains/big.example/mailboxes?limit=25&from=%22%3Cx");
  ASSERT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("120 in all"), std::string::npos);
  EXPECT_NE(page.body.find("value=\"&quot;&lt;x\""), std::string::npos) << page.body;
  // The page offers fixed sizes and refuses others, while the API calls above were free to ask for
  // 1 or 5.
  EXPECT_EQ(s.Page(b, "GET", "/domains/big.example/mailboxes?limit=30").status, 400);
  const Reply search = s.Page(b, "GET", "/mailboxes?q=user12");
  ASSERT_EQ(search.status, 200);
  EXPECT_NE(search.body.find("user120@big.example"), std::string::npos);

  // Mailboxes deleted directly leave the kept counts right.
  s.Sql("DELETE FROM mailboxes WHERE username LIKE 'user1%@big.example'");
  // The pattern matches user100 to user120, which is 21 mailboxes, so 99 of the 120 are left with
  // 99 * 10 = 990 bytes. user001 to user099 have a 0 after "user" and stay.
  EXPECT_EQ(AsRoot(s, "GET", "/api/v1/domains/big.example").json()["mailboxes"], 99);
  EXPECT_EQ(AsRoot(s, "GET", "/api/v1/domains/big.example").json()["quota_used"], 990);
}

// The home page adds up what the administrator may see, from the kept counts: domains, mailboxes
// (active and not), the quota given out and used, and the domains nearest their limits, the
// fullest first; a domain administrator's page holds its own domains only.
TEST(ManageDomains, HomeAddsUpTheHostAndNamesTheDomainsNearestTheirLimits) {
  ManageServer s("manage_home");
  s.SetUp();
  // A 0 means no limit. The figures put the domains at known levels: 1 of 10 mailboxes, 3 of 4, 2
  // of 2, three quarters of a quota of 1 GiB, and one domain without limits. Together they hold 1
  // + 3 + 2 + 1 + 2 = 9 mailboxes.
  const struct {
    std::string domain;
    int max_mailboxes;
    std::int64_t quota;
    int mailboxes;
  } domains[] = {{"roomy.example", 10, 0, 1},
                 {"tight.example", 4, 0, 3},
                 {"full.example", 2, 0, 2},
                 {"quota.example", 0, 1LL << 30, 1},
                 {"free.example", 0, 0, 2}};
  for (const auto& d : domains) {
    nlohmann::json body{{"domain", d.domain}, {"max_mailboxes", d.max_mailboxes}};
    // Left out for the domains without a quota, which then take the default of 0.
    if (d.quota > 0) body["quota"] = d.quota;
    ASSERT_EQ(AsRoot(s, "POST", "/api/v1/domains", body).status, 201) << d.domain;
    for (int i = 0; i < d.mailboxes; ++i) {
      nlohmann::json m{{"local_part", "m" + std::to_string(i)}, {"password", "mail-pass-123"}};
      // (2^30 / 4) * 3 is 805306368 bytes, the 768 MiB expected on the page. The mailboxes of the
      // other domains have no quota and add nothing to that figure.
      if (d.quota > 0) m["quota"] = (d.quota / 4) * 3;  // three quarters of it
      ASSERT_EQ(AsRoot(s, "POST", "/api/v1/domains/" + d.domain + "/mailboxes", m).status, 201);
    }
  }
  // One mailbox and one domain are switched off, so that the page has both kinds to count: 8
  // active and 1 inactive mailbox, 4 active and 1 inactive domain.
  ASSERT_EQ(AsRoot(s, "PATCH", "/api/v1/mailboxes/m0%40free.example", {{"active", false}}).status,
            200);
  ASSERT_EQ(AsRoot(s, "PATCH", "/api/v1/domains/free.example", {{"active", false}}).status, 200);
  // The use of the mailboxes is written straight into the table: 3072 + 1024 bytes are 4 KiB and 2
  // + 1 messages are 3. roomy.example alone accounts for 3 KiB in 2 messages, the figures expected
  // on the page of its administrator.
  s.Sql(
      "INSERT INTO quota_usage (username, bytes, messages) VALUES ('m0@roomy.example', 3072, 2), "
      "('m1@tight.example', 1024, 1)");
  ASSERT_EQ(
      AsRoot(s, "POST", "/api/v1/accounts",
             {{"username", "ops"}, {"password", "ops-pass-123"}, {"domains", {"roomy.example"}}})
          .status,
      201);

  Browser root = s.SignIn("root", kRootPassword);
  const Reply page = s.Page(root, "GET", "/home");
  ASSERT_EQ(page.status, 200);
  const auto text = [](std::string html) {  // the page's text, tags dropped, spaces joined
    std::string out;
    bool tag = false, space = false;
    for (const char ch : html) {
      // A tag begins before the character is looked at and ends after it, so the angle brackets
      // themselves are dropped along with what is between them.
      if (ch == '<') tag = true;
      if (!tag) {
        const bool blank = ch == ' ' || ch == '\n';
        // `space` is not reset by a tag, so blanks on both sides of one are joined too: "5</b> <i>
        // 4" becomes "5 4". This lets the expected texts ignore how the page is laid out.
        if (!(blank && space)) out += blank ? ' ' : ch;
        space = blank;
      }
      if (ch == '>') tag = false;
    }
    return out;
  };
  const std::string shown = text(page.body);
  for (const char* want :
       {"Domains 5 4 active, 1 inactive", "Mailboxes 9 8 active, 1 inactive", "Aliases 0 0 active",
        "768 MiB given out to mailboxes; 4 KiB in use in 3 messages"}) {
    EXPECT_NE(shown.find(want), std::string::npos) << want << "\n" << shown;
  }
  // Fullest first: full (2 of 2), quota (3/4 of its quota), tight (3 of 4), roomy (1 of 10).
  const auto at = [&](const std::string& domain) { return page.body.find(">" + domain + "</a>"); };
  // The positions in the page are compared, a smaller one standing higher in the list. The domains
  // quota and tight are both at three quarters, and the one limited by its quota is expected
  // first.
  EXPECT_LT(at("full.example"), at("quota.example"));
  EXPECT_LT(at("quota.example"), at("tight.example"));
  EXPECT_LT(at("tight.example"), at("roomy.example"));
  EXPECT_EQ(at("free.example"), std::string::npos);  // no limit
  // Shown to root; the same text must be missing from the page of ops, which is checked at the
  // end.
  EXPECT_NE(page.body.find("look-up indexes are in place"), std::string::npos);

  Browser ops = s.SignIn("ops", "ops-pass-123");
  const Reply own = s.Page(ops, "GET", "/home");
  ASSERT_EQ(own.status, 200);
  const std::string own_shown = text(own.body);
  // ops sees the sums of roomy.example alone. The other four domains must not show in the counts,
  // in the quota used, or by name.
  EXPECT_NE(own_shown.find("Domains 1 1 active"), std::string::npos) << own_shown;
  EXPECT_NE(own_shown.find("Mailboxes 1 1 active"), std::string::npos) << own_shown;
  EXPECT_NE(own_shown.find("3 KiB in use in 2 messages"), std::string::npos) << own_shown;
  EXPECT_EQ(own.body.find("tight.example"), std::string::npos);
  EXPECT_EQ(own.body.find("look-up indexes"), std::string::npos);
}

}  // namespace
}  // namespace corvale::testing
