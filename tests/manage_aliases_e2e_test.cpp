// Aliases under management, end to end over HTTP against the real binary and the real MariaDB:
// the fields and their stored form, the rules of targets, forwarding, catch-alls and alias
// domains, max_aliases under concurrent creates from two servers, what a domain administrator
// reaches, the pages and their forms, CSV import and export, and the audit rows.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <thread>

#include "tests/manage_client.hpp"

namespace corvale::testing {
namespace {

// Goes with the account name root wherever a test authenticates as it: in AsRoot, in the raw Send
// calls that set their own headers, and in the browser sign-ins.
constexpr const char* kRootPassword = "root-pass-123";

// Returns the reply unchecked, so a test can expect a refusal as easily as a success. The null
// default body serves requests that carry none, such as GET and DELETE.
Reply AsRoot(const ManageServer& s, const std::string& method, const std::string& path,
             const nlohmann::json& body = nullptr) {
  return s.Api(method, path, "root", kRootPassword, body);
}

// Throws instead of using ASSERT_*, which would only return from this helper and let the test run
// on with half its setup. The exception ends the test, and its text carries the status and body of
// the reply.
void Must(const Reply& r, int status, const std::string& what) {
  if (r.status != status)
    throw std::runtime_error(what + ": " + std::to_string(r.status) + " " + r.body);
}

// Takes the whole request body, so a test can add a setting such as max_aliases next to the domain
// name.
void MakeDomain(const ManageServer& s, nlohmann::json body) {
  Must(AsRoot(s, "POST", "/api/v1/domains", body), 201, "create domain " + body.dump());
}

void MakeMailbox(const ManageServer& s, const std::string& address) {
  const auto at = address.find('@');
  Must(AsRoot(s, "POST", "/api/v1/domains/" + address.substr(at + 1) + "/mailboxes",
              {{"local_part", address.substr(0, at)}, {"password", "mailbox-pass-1"}}),
       201, "create mailbox " + address);
}

// Leaves the status to the caller, unlike MakeDomain and MakeMailbox, because many tests want the
// refusal. An empty local makes the address "@domain", which is the catch-all or, with a target of
// the same form, an alias domain.
Reply MakeAlias(const ManageServer& s, const std::string& domain, const std::string& local,
                const nlohmann::json& go_to, std::optional<bool> active = std::nullopt) {
  nlohmann::json body = {{"local_part", local}, {"goto", go_to}};
  // Sent only when the caller gives it; otherwise the field is absent and the server's own default
  // applies, which the first test expects to be true.
  if (active) body["active"] = *active;
  return AsRoot(s, "POST", "/api/v1/domains/" + domain + "/aliases", body);
}

// example.com with ann (active) and bob (switched off), and remote.example with nothing.
void MakeExample(const ManageServer& s) {
  MakeDomain(s, {{"domain", "example.com"}});
  // Gets no mailbox here, so any address in it is an unknown target until a test makes an alias
  // there.
  MakeDomain(s, {{"domain", "other.example"}});
  MakeMailbox(s, "ann@example.com");
  MakeMailbox(s, "bob@example.com");
  // Switched off by a second request after the create. This leaves a mailbox that exists but must
  // be refused as a target, which is a different case from an unknown address.
  Must(AsRoot(s, "PATCH", "/api/v1/mailboxes/bob@example.com", {{"active", false}}), 200, "bob");
}

// One alias, sales.team, goes through create, read, change and delete, and the refusals are tried
// in between. The order matters: the refusal count expects exactly that one row, and a later check
// needs it switched off.
TEST(ManageAliases, AnAliasIsStoredAsPostfixReadsItAndAnsweredAsAList) {
  ManageServer s("aliases_fields");
  s.SetUp();
  MakeExample(s);
  const Reply made =
      MakeAlias(s, "Example.COM", "Sales.Team", {"Ann@Example.com", "someone@Elsewhere.test"});
  ASSERT_EQ(made.status, 201) << made.body;
  // Kept for the read further down. The mixed case of the request must come back in lower case in
  // the domain, the local part and both targets, the one outside this host included.
  const nlohmann::json j = made.json();
  EXPECT_EQ(j["address"], "sales.team@example.com");
  EXPECT_EQ(j["local_part"], "sales.team");
  EXPECT_EQ(j["domain"], "example.com");
  EXPECT_EQ(j["goto"], (nlohmann::json{"ann@example.com", "someone@elsewhere.test"}));
  EXPECT_EQ(j["active"], true);
  EXPECT_EQ(j["kind"], "alias");
  // The '@' is percent-encoded as %40 in the path of the new resource.
  EXPECT_EQ(made.header("location"), "/api/v1/aliases/sales.team%40example.com");
  // The targets sit in one column, joined by commas with no space. One gives the columns of a row
  // separated by tabs.
  EXPECT_EQ(One(s, "SELECT address, goto, active FROM alias"),
            "sales.team@example.com\tann@example.com,someone@elsewhere.test\t1");
  // Read back by any spelling of the address; changed; the address stays.
  const Reply got = AsRoot(s, "GET", "/api/v1/aliases/SALES.team@example.COM");
  ASSERT_EQ(got.status, 200) << got.body;
  // Compares the whole object, so the read must agree with the create's answer in each field, not
  // just in those checked above.
  EXPECT_EQ(got.json(), j);
  // Leaves the alias switched off for the rest of the test. The duplicate create below and the "is
  // an inactive alias" refusal near the end both meet it in this state.
  const Reply changed = AsRoot(s, "PATCH", "/api/v1/aliases/sales.team@example.com",
                               {{"goto", {"someone@elsewhere.test"}}, {"active", false}});
  ASSERT_EQ(changed.status, 200) << changed.body;
  EXPECT_EQ(changed.json()["goto"], (nlohmann::json{"someone@elsewhere.test"}));
  EXPECT_EQ(changed.json()["active"], false);
  // The local part is fixed once the alias is made: a PATCH that names it is refused as a bad
  // request, not ignored.
  EXPECT_EQ(AsRoot(s, "PATCH", "/api/v1/aliases/sales.team@example.com", {{"local_part", "other"}})
                .status,
            400);
  // An inactive alias still holds its address, so a second create is a conflict.
  EXPECT_EQ(MakeAlias(s, "example.com", "sales.team", {"ann@example.com"}).status, 409);

  // What is refused, and why.
  struct Bad {
    // Empty stands for the catch-all address, the only one that may have a whole domain as its
    // target.
    std::string local;
    nlohmann::json go_to;
    int status;
    // A part of the expected message, not the whole of it; it is looked up with find in the loop
    // below.
    std::string error;
  };
  nlohmann::json many = nlohmann::json::array();
  // The loop makes 1001 addresses, one more than the 1000 allowed. The number in each keeps them
  // distinct, so the limit is what refuses the list and not the rule against an address that comes
  // twice.
  for (int i = 0; i < 1001; ++i) many.push_back("far" + std::to_string(i) + "@elsewhere.test");
  // A request that is wrong in itself gets 400; one that clashes with what is stored gets 409. So
  // "@example.com" as its own alias domain is 400, while "@other.example" is 409, because
  // example.com already has the mailboxes ann and bob.
  const std::vector<Bad> bad = {
      {"a b", {"ann@example.com"}, 400, "field \"local_part\""},
      {"x", nlohmann::json::array(), 400, "field \"goto\" needs at least one address"},
      {"x", {"not an address"}, 400, "is not an address"},
      {"x", {"a@b@"}, 400, "is not an address"},
      {"x", {"ann@example.com", "ANN@example.com"}, 400, "comes twice"},
      {"x", {"x@example.com"}, 400, "an alias cannot go to itself"},
      {"x", {"ann@example.com", "x@example.com"}, 400, "an alias cannot go to itself"},
      {"x", {"nobody@example.com"}, 409, "is no mailbox or alias of the domain example.com"},
      {"x", {"bob@example.com"}, 409, "is an inactive mailbox"},
      {"x", {"@other.example"}, 400, "only the catch-all address"},
      {"", {"@other.example", "ann@example.com"}, 400, "an alias domain has one target"},
      {"", {"@example.com"}, 400, "cannot be an alias domain of itself"},
      {"", {"@nowhere.example"}, 409, "is not one of this mail host's that you manage"},
      {"", {"@other.example"}, 409, "a domain with mailboxes cannot become an alias domain"},
      {"x", many, 400, "field \"goto\" has more than 1000 addresses"},
  };
  for (const Bad& b : bad) {
    const Reply r = MakeAlias(s, "example.com", b.local, b.go_to);
    EXPECT_EQ(r.status, b.status) << b.local << " " << b.go_to.dump() << ": " << r.body;
    // Several rows share a status, so only the message shows that the intended rule refused the
    // request and not another one.
    EXPECT_NE(Error(r).find(b.error), std::string::npos) << b.go_to.dump() << ": " << Error(r);
  }
  // The single row is sales.team: neither the duplicate nor a row of the table has stored
  // anything.
  EXPECT_EQ(One(s, "SELECT COUNT(*) FROM alias"), "1");
  // The address of another domain's alias is not one of this mail host's missing ones: it is an
  // alias there.
  ASSERT_EQ(MakeAlias(s, "other.example", "help", {"ann@example.com"}).status, 201);
  // The refused rows above used the local part x too, so this success also shows that none of them
  // took the address.
  EXPECT_EQ(MakeAlias(s, "example.com", "x", {"help@other.example"}).status, 201);
  // A switched-off alias is no target.
  const Reply off = MakeAlias(s, "example.com", "y", {"sales.team@example.com"});
  EXPECT_EQ(off.status, 409) << off.body;
  EXPECT_NE(Error(off).find("is an inactive alias"), std::string::npos) << off.body;

  // Deleted, and gone.
  const Reply gone = AsRoot(s, "DELETE", "/api/v1/aliases/sales.team@example.com");
  EXPECT_EQ(gone.status, 204) << gone.body;
  EXPECT_EQ(AsRoot(s, "GET", "/api/v1/aliases/sales.team@example.com").status, 404);
  // Five rows for the five changes that passed. The failed PATCH, the duplicate, the table of
  // refusals and the create of y leave no audit row, and the LIKE pattern keeps out the rows of
  // domains and mailboxes.
  EXPECT_EQ(One(s,
                "SELECT action, JSON_VALUE(data, '$.address') FROM logentries WHERE action "
                "LIKE 'alias.%' ORDER BY id"),
            "alias.create\tsales.team@example.com\n"
            "alias.update\tsales.team@example.com\n"
            "alias.create\thelp@other.example\n"
            "alias.create\tx@example.com\n"
            "alias.delete\tsales.team@example.com");
}

// The steps build on each other: the catch-all made early is what later lets an unknown address of
// example.com pass as a target, and the alias domain must exist before the refusals that name it.
// A step moved up or down may meet other rules.
TEST(ManageAliases, ForwardingCatchAllsAndAliasDomains) {
  ManageServer s("aliases_kinds");
  s.SetUp();
  MakeExample(s);
  // The limit of 1 is used up by the alias domain row itself. The create of info further down must
  // still be refused for the alias domain and not for the limit.
  MakeDomain(s, {{"domain", "example.com.old"}, {"max_aliases", 1}});
  // Forwarding: a row of the mailbox's own address, which may keep a copy.
  Reply r = MakeAlias(s, "example.com", "ann", {"ann@example.com", "far@elsewhere.test"});
  // The alias's own address is allowed among its targets here because ann is a mailbox, which then
  // keeps its copy. For x, which has no mailbox, the same shape is refused as an alias that goes
  // to itself.
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(r.json()["kind"], "forwarding");
  r = MakeAlias(s, "example.com", "bob", {"bob@example.com"});
  EXPECT_EQ(r.status, 400) << r.body;  // only to itself: no forwarding
  // The catch-all.
  r = MakeAlias(s, "example.com", "", {"ann@example.com"});
  ASSERT_EQ(r.status, 201) << r.body;
  // The empty local part gives an address that begins with the '@'.
  EXPECT_EQ(r.json()["address"], "@example.com");
  EXPECT_EQ(r.json()["kind"], "catch-all");
  EXPECT_EQ(AsRoot(s, "GET", "/api/v1/aliases/@EXAMPLE.com").json()["kind"], "catch-all");
  // Now any address of example.com is taken by the catch-all: a target there is delivered.
  EXPECT_EQ(MakeAlias(s, "other.example", "x", {"whoever@example.com"}).status, 201);
  // An alias domain holds nothing else, and its addresses are those of the other domain.
  r = MakeAlias(s, "example.com.old", "", {"@Example.com"});
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(r.json()["kind"], "alias domain");
  // Stored and answered in lower case, like any other target, though the request said
  // "@Example.com".
  EXPECT_EQ(r.json()["goto"], (nlohmann::json{"@example.com"}));
  r = MakeAlias(s, "example.com.old", "info", {"ann@example.com"});
  EXPECT_EQ(r.status, 409) << r.body;
  EXPECT_NE(Error(r).find("is an alias domain of example.com"), std::string::npos) << r.body;
  // The rule holds for mailboxes as well as for aliases: an alias domain can have neither of its
  // own.
  r = AsRoot(s, "POST", "/api/v1/domains/example.com.old/mailboxes",
             {{"local_part", "carl"}, {"password", "mailbox-pass-1"}});
  EXPECT_EQ(r.status, 409) << r.body;
  EXPECT_NE(Error(r).find("is an alias domain of example.com"), std::string::npos) << r.body;
  // Through it, a target of the alias domain is one of the other domain.
  EXPECT_EQ(MakeAlias(s, "other.example", "y", {"ann@example.com.old"}).status, 201);
  // No chains: an alias domain of an alias domain is refused.
  MakeDomain(s, {{"domain", "older.example"}});
  // example.com.old already points to example.com, so older.example would be the second link of a
  // chain. The target, not the domain being changed, is what fails here.
  r = MakeAlias(s, "older.example", "", {"@example.com.old"});
  EXPECT_EQ(r.status, 409) << r.body;
  EXPECT_NE(Error(r).find("is itself an alias domain"), std::string::npos) << r.body;

  // A mailbox cannot take an alias's address; a mailbox deleted takes its forwarding with it.
  ASSERT_EQ(MakeAlias(s, "example.com", "team", {"ann@example.com"}).status, 201);
  // Nothing else stands in the way of this create: the domain is a plain one and no mailbox has
  // the name, so only the alias made just before can refuse it.
  r = AsRoot(s, "POST", "/api/v1/domains/example.com/mailboxes",
             {{"local_part", "team"}, {"password", "mailbox-pass-1"}});
  EXPECT_EQ(r.status, 409) << r.body;
  EXPECT_EQ(Error(r), "the address \"team@example.com\" is an alias; delete the alias first");
  // The same clash by the other way in: the text/csv content type makes this an import of
  // mailboxes, and it must apply the same check as the single create.
  r = s.Send(
      "POST", "/api/v1/domains/example.com/mailboxes",
      {{"Authorization", BasicAuthorization("root", kRootPassword)}, {"Content-Type", "text/csv"}},
      "local_part,password\r\nteam,mailbox-pass-1\r\n");
  EXPECT_EQ(r.status, 409) << r.body;
  EXPECT_EQ(AsRoot(s, "DELETE", "/api/v1/mailboxes/ann@example.com").status, 204);
  // Only the row with the mailbox's own address is looked for; aliases that merely have ann as a
  // target are a different matter.
  EXPECT_EQ(One(s, "SELECT COUNT(*) FROM alias WHERE address = 'ann@example.com'"), "0");
  // The audit row of the mailbox records that a forwarding went with it. JSON_EXTRACT gives the
  // JSON value, so the expected text is the bare word true.
  EXPECT_EQ(One(s,
                "SELECT JSON_EXTRACT(data, '$.forwarding_deleted') FROM logentries WHERE "
                "action = 'mailbox.delete'"),
            "true");
  // A domain deleted takes its aliases; other domains' rows that name it stay theirs.
  EXPECT_EQ(AsRoot(s, "DELETE", "/api/v1/domains/example.com.old").status, 200);
  EXPECT_EQ(One(s, "SELECT COUNT(*) FROM alias WHERE address LIKE '%example.com.old'"), "0");
  // The row belongs to other.example, so it keeps its target even though the domain that target
  // names is now gone.
  EXPECT_EQ(One(s, "SELECT goto FROM alias WHERE address = 'y@other.example'"),
            "ann@example.com.old");
}

// Checks that reading the count and inserting the row act as one step across servers. If two
// requests could both see six aliases and both insert, more than seven would pass.
TEST(ManageAliases, MaxAliasesHoldsUnderConcurrentCreatesFromTwoServersAndCountsNoForwarding) {
  ManageServer first("aliases_race");
  first.SetUp();
  // Works on the same data as first: the counts read through first below include the rows that
  // were made through second.
  const auto second = ManageServer::Beside(first);
  const ManageServer* servers[] = {&first, second.get()};
  MakeDomain(first, {{"domain", "counted.example"}, {"max_aliases", 7}});
  // The mailboxes must exist before the race, since it is they that make an alias of m0, m1 or m2
  // a forwarding and keep it out of the limit.
  for (const std::string box : {"m0", "m1", "m2"}) MakeMailbox(first, box + "@counted.example");
  // Twenty aliases and three forwardings at once: seven aliases and every forwarding pass.
  const auto replies = AllAtOnce(23, [&](int i) {
    // Requests 0 to 19 become a0 to a19, and 20 to 22 become m0 to m2. The parity of i picks the
    // server, so both kinds go through both servers.
    const std::string local = i < 20 ? "a" + std::to_string(i) : "m" + std::to_string(i - 20);
    return MakeAlias(*servers[i % 2], "counted.example", local, {"far@elsewhere.test"});
  });
  // Seven aliases up to the limit and three forwardings make 10 successes; the other 13 of the 20
  // aliases are refused.
  EXPECT_EQ(WithStatus(replies, 201), 10);
  EXPECT_EQ(WithStatus(replies, 409), 13);
  for (int i = 0; i < 23; ++i) {
    // The replies are in the order of their requests, so the index tells an alias from a
    // forwarding.
    const Reply& r = replies[static_cast<std::size_t>(i)];
    if (i >= 20) {
      EXPECT_EQ(r.status, 201) << r.body;
    } else if (r.status != 201) {
      // A refused alias must name the limit. An error from the race itself, such as a lock that
      // failed, would show up here as another message.
      EXPECT_EQ(Error(r), "the domain's max_aliases (7) is reached");
    }
  }
  EXPECT_EQ(One(first, "SELECT COUNT(*) FROM alias"), "10");
  // A counted alias is a row with an address that no mailbox has; a forwarding row's address
  // is its mailbox's.
  EXPECT_EQ(One(first,
                "SELECT COUNT(*) FROM alias a WHERE a.address IS NOT NULL AND NOT EXISTS "
                "(SELECT 1 FROM mailboxes m WHERE m.username = a.address)"),
            "7");
  // A limit below what the domain has is refused; at it, it passes.
  Reply r = AsRoot(first, "PATCH", "/api/v1/domains/counted.example", {{"max_aliases", 6}});
  // Seven aliases are counted, so 6 is one too few. The three forwarding rows are left out of the
  // number in the message too.
  EXPECT_EQ(r.status, 409) << r.body;
  EXPECT_EQ(Error(r), "field \"max_aliases\" (6) is below what the domain has: 7 aliases");
  EXPECT_EQ(AsRoot(first, "PATCH", "/api/v1/domains/counted.example", {{"max_aliases", 7}}).status,
            200);
  // Rows without an address (as another program writes them) count for nothing and are left
  // alone.
  first.Sql(
      "INSERT INTO alias (created, goto, active, domain_id) SELECT NOW(), 'old@elsewhere.test', 1, "
      "id FROM domains WHERE domain = 'counted.example'");
  // Raises the limit to 8 with seven counted, which leaves room for one. If the row without an
  // address counted, last would be the ninth and fail; instead it passes and past is refused.
  EXPECT_EQ(AsRoot(first, "PATCH", "/api/v1/domains/counted.example", {{"max_aliases", 8}}).status,
            200);
  EXPECT_EQ(MakeAlias(first, "counted.example", "last", {"far@elsewhere.test"}).status, 201);
  EXPECT_EQ(MakeAlias(first, "counted.example", "past", {"far@elsewhere.test"}).status, 409);
  const Reply list = AsRoot(first, "GET", "/api/v1/domains/counted.example/aliases?limit=500");
  ASSERT_EQ(list.status, 200);
  // Ten rows from the race and last make 11. The row without an address is not listed, and
  // limit=500 keeps the whole list on one page.
  EXPECT_EQ(list.json()["items"].size(), 11u);
  EXPECT_EQ(One(first, "SELECT goto FROM alias WHERE address IS NULL"), "old@elsewhere.test");
  Browser b = first.SignIn("root", kRootPassword);
  // The page is where such rows become visible, as a number only.
  const Reply page = first.Page(b, "GET", "/domains/counted.example/aliases");
  EXPECT_NE(page.body.find("without an address of their own (made before management mode, or by "
                           "another program): 1."),
            std::string::npos)
      << page.body;
}

// Two domains made alias domains of each other at the same moment, through two servers: one
// of them becomes the alias domain, the other is refused; mail never loops between them.
TEST(ManageAliases, TwoDomainsNeverBecomeAliasDomainsOfEachOther) {
  // Each request is valid on its own, so only a check that sees the other server's change can
  // refuse one of them.
  ManageServer first("aliases_loop");
  first.SetUp();
  const auto second = ManageServer::Beside(first);
  const ManageServer* servers[] = {&first, second.get()};
  // Whether two requests truly overlap is chance, so the race is run ten times, each time with two
  // fresh domains that are not yet alias domains.
  for (int round = 0; round < 10; ++round) {
    const std::string a = "a" + std::to_string(round) + ".example";
    const std::string b = "b" + std::to_string(round) + ".example";
    MakeDomain(first, {{"domain", a}});
    MakeDomain(first, {{"domain", b}});
    const auto replies = AllAtOnce(2, [&](int i) {
      // Request 0 sends a to b through the first server while request 1 sends b to a through the
      // second.
      return MakeAlias(*servers[i], i == 0 ? a : b, "", {"@" + (i == 0 ? b : a)});
    });
    // Which of the two wins is left open. Whichever comes second finds that its target is itself
    // an alias domain, the refusal that also stops chains.
    EXPECT_EQ(WithStatus(replies, 201), 1) << round << ": " << replies[0].body << " "
                                           << replies[1].body;
    EXPECT_EQ(WithStatus(replies, 409), 1) << round;
    // Looks at the stored rows as well as the replies: with both rows present, each domain would
    // point to the other.
    EXPECT_EQ(One(first, "SELECT COUNT(*) FROM alias WHERE address IN ('@" + a + "', '@" + b +
                             "')"),
              "1")
        << round;
  }
}

TEST(ManageAliases, TheListIsPagedAndSearchedByAddressPrefixAndShowsOnlyTheCallersDomains) {
  ManageServer s("aliases_list");
  s.SetUp();
  MakeExample(s);
  // Made out of order on purpose. The names hold the LIKE wildcards '_' and '%', and some are a
  // prefix of others, so both the sorting and the search have something to get wrong.
  for (const std::string local : {"b", "a_c", "a%c", "abc", "a", "ab", "zed"})
    ASSERT_EQ(MakeAlias(s, "example.com", local, {"far@elsewhere.test"}).status, 201);
  ASSERT_EQ(MakeAlias(s, "example.com", "", {"far@elsewhere.test"}).status, 201);
  // Lies in the other domain, and must not turn up in a list, a search or an answer to the
  // administrator of example.com.
  ASSERT_EQ(MakeAlias(s, "other.example", "secret", {"far@elsewhere.test"}).status, 201);
  // Pages of two, in address order, to the end.
  std::vector<std::string> seen;
  std::string after;
  // Eight aliases in pages of two need four pages. The bound of ten stops the loop if the cursor
  // never comes to an end.
  for (int pages = 0; pages < 10; ++pages) {
    const Reply r = AsRoot(s, "GET",
                           "/api/v1/domains/example.com/aliases?limit=2" +
                               (after.empty() ? "" : "&after=" + FormValue(after)));
    ASSERT_EQ(r.status, 200) << r.body;
    const nlohmann::json j = r.json();
    for (const auto& a : j["items"]) seen.push_back(a["address"]);
    // A null next marks the last page.
    if (j["next"].is_null()) break;
    after = j["next"];
  }
  // The order is that of the whole address, character by character: '%' sorts before '@', '@'
  // before '_', and '_' before the letters. So a%c comes before a, and a_c comes after it.
  EXPECT_EQ(seen, (std::vector<std::string>{"@example.com", "a%c@example.com", "a@example.com",
                                            "a_c@example.com", "ab@example.com", "abc@example.com",
                                            "b@example.com", "zed@example.com"}));
  // Each item of a list is the alias as a read answers it.
  {
    const nlohmann::json j = AsRoot(s, "GET", "/api/v1/domains/example.com/aliases").json();
    for (const auto& item : j["items"]) {
      const std::string address = item["address"];
      // The address has to be encoded for the path, because the '%' in a%c would otherwise be read
      // as the start of an escape.
      EXPECT_EQ(item, AsRoot(s, "GET", "/api/v1/aliases/" + FormValue(address)).json()) << address;
    }
  }
  struct Search {
    std::string q;
    std::vector<std::string> found;
  };
  // The wildcards must be taken literally: as a LIKE pattern, "a_" would find all five addresses
  // that begin with a, not just a_c. "AB" shows that case does not matter, "@" that only the start
  // of the address is compared, and the backslash, LIKE's own escape character, that it finds
  // nothing.
  for (const Search& c : std::vector<Search>{{"a_", {"a_c@example.com"}},
                                             {"a%", {"a%c@example.com"}},
                                             {"AB", {"ab@example.com", "abc@example.com"}},
                                             {"@", {"@example.com"}},
                                             {"\\", {}},
                                             {"secret", {}}}) {
    const Reply r = AsRoot(s, "GET", "/api/v1/domains/example.com/aliases?q=" + FormValue(c.q));
    ASSERT_EQ(r.status, 200) << r.body;
    std::vector<std::string> found;
    const nlohmann::json j = r.json();
    for (const auto& a : j["items"]) found.push_back(a["address"]);
    EXPECT_EQ(found, c.found) << c.q;
  }
  // A cursor of one search is no cursor of another.
  const Reply first = AsRoot(s, "GET", "/api/v1/domains/example.com/aliases?limit=1");
  // With eight aliases and a page of one there is certainly a next page, so the cursor is a string
  // here and not null.
  const std::string cursor = first.json()["next"];
  // The cursor came from a list without q, so it is refused with q=a, and below for another
  // domain, instead of giving a page from the wrong place.
  EXPECT_EQ(
      AsRoot(s, "GET", "/api/v1/domains/example.com/aliases?q=a&after=" + FormValue(cursor)).status,
      400);
  EXPECT_EQ(
      AsRoot(s, "GET", "/api/v1/domains/other.example/aliases?after=" + FormValue(cursor)).status,
      400);

  // A domain administrator of example.com: its aliases, and 404 for the other domain's.
  ASSERT_EQ(
      AsRoot(s, "POST", "/api/v1/accounts",
             {{"username", "dom"}, {"password", "dom-pass-1234"}, {"domains", {"example.com"}}})
          .status,
      201);
  // The counterpart of AsRoot for the account that manages only example.com.
  const auto dom = [&](const std::string& method, const std::string& path,
                       const nlohmann::json& body = nullptr) {
    return s.Api(method, path, "dom", "dom-pass-1234", body);
  };
  EXPECT_EQ(dom("GET", "/api/v1/domains/example.com/aliases").status, 200);
  EXPECT_EQ(dom("GET", "/api/v1/aliases/b@example.com").status, 200);
  // The whole table before the refused requests, compared again after them, so that a PATCH or
  // DELETE that answers 404 but still acts is caught.
  const std::string before = s.Sql("SELECT * FROM alias ORDER BY id");
  for (const auto& [method, path, body] :
       std::vector<std::tuple<std::string, std::string, nlohmann::json>>{
           {"GET", "/api/v1/domains/other.example/aliases", nullptr},
           {"POST",
            "/api/v1/domains/other.example/aliases",
            {{"local_part", "x"}, {"goto", {"far@elsewhere.test"}}}},
           {"GET", "/api/v1/aliases/secret@other.example", nullptr},
           {"PATCH", "/api/v1/aliases/secret@other.example", {{"active", false}}},
           {"DELETE", "/api/v1/aliases/secret@other.example", nullptr},
           {"GET", "/api/v1/aliases/nobody@other.example", nullptr}}) {
    const Reply r = dom(method, path, body);
    EXPECT_EQ(r.status, 404) << method << " " << path << ": " << r.body;
    // The last row of the table asks for an alias that does not exist, and secret does. Both must
    // give the very same body, or the answer would tell the caller which addresses are in use.
    EXPECT_EQ(r.body, "{\"error\":\"not found\"}") << method << " " << path;
  }
  Browser b = s.SignIn("dom", "dom-pass-1234");
  for (const std::string path : {"/domains/other.example/aliases", "/aliases/secret@other.example"})
    EXPECT_EQ(s.Page(b, "GET", path).status, 404) << path;
  // Sent with the session's valid CSRF token, so the 404 comes from the check of the domain and
  // not from the one of the form.
  EXPECT_EQ(
      s.Page(b, "POST", "/aliases/secret@other.example/delete", "csrf=" + FormValue(b.csrf)).status,
      404);
  EXPECT_EQ(s.Sql("SELECT * FROM alias ORDER BY id"), before);
  // Its targets tell it nothing of another administrator's domain: any address there is taken
  // as given, and an alias domain of it is refused as one of a domain that does not exist.
  for (const std::string target : {"nobody@other.example", "secret@other.example"}) {
    const Reply r = dom("POST", "/api/v1/domains/example.com/aliases",
                        {{"local_part", "probe." + target.substr(0, 3)}, {"goto", {target}}});
    // One of the targets exists and the other does not, yet both pass. For a caller who manages
    // other.example, the unknown one would be refused, as the CSV test shows for root.
    EXPECT_EQ(r.status, 201) << target << ": " << r.body;
  }
  // Turns the catch-all made above towards a domain. example.com has mailboxes and could not
  // become an alias domain anyway, but that reason must not come first: it would set the domain
  // that exists apart from the one that does not.
  const Reply other = dom("PATCH", "/api/v1/aliases/@example.com", {{"goto", {"@other.example"}}});
  const Reply none = dom("PATCH", "/api/v1/aliases/@example.com", {{"goto", {"@none.example"}}});
  EXPECT_EQ(other.status, 409);
  EXPECT_EQ(Error(other),
            "field \"goto\": the domain \"other.example\" is not one of this mail "
            "host's that you manage");
  EXPECT_EQ(none.status, 409);
  EXPECT_EQ(Error(none),
            "field \"goto\": the domain \"none.example\" is not one of this mail "
            "host's that you manage");
}

TEST(ManageAliases, ThePagesMakeChangeAndDeleteAliasesAndTheMailboxPageItsForwarding) {
  ManageServer s("aliases_pages");
  s.SetUp();
  MakeExample(s);
  Browser b = s.SignIn("root", kRootPassword);
  // The start of each form body below; a POST without the token is refused with 403.
  const std::string csrf = "csrf=" + FormValue(b.csrf);
  Reply page = s.Page(b, "GET", "/domains/example.com/aliases");
  ASSERT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("No alias to show."), std::string::npos);
  // Made by the form, targets one a line.
  Reply r = s.Page(b, "POST", "/domains/example.com/aliases",
                   csrf + "&local_part=o%27k&goto=" + FormValue("ann@example.com\r\nfar@x.test") +
                       "&active=0&active=1");
  // The apostrophe in the local part runs through the whole test, since it needs different care in
  // a URL, in HTML and in SQL. In the redirect it is %27, next to %40 for the '@'.
  ASSERT_EQ(r.status, 303) << r.body;
  EXPECT_EQ(r.header("location"), "/aliases/o%27k%40example.com?saved=1");
  page = s.Page(b, "GET", "/aliases/o'k@example.com");
  ASSERT_EQ(page.status, 200);
  // The comma-separated targets of the table are shown one a line, the same form in which they
  // were typed.
  EXPECT_NE(page.body.find("ann@example.com\nfar@x.test</textarea>"), std::string::npos)
      << page.body;
  EXPECT_NE(page.body.find("o&#39;k@example.com"), std::string::npos);
  // The raw spelling must appear nowhere on the page, not just be joined by an escaped one.
  EXPECT_EQ(page.body.find("o'k@example.com"), std::string::npos);
  // Without the CSRF token nothing changes.
  EXPECT_EQ(s.Page(b, "POST", "/aliases/o'k@example.com", "goto=far@x.test").status, 403);
  // A refusal shows the form again with the reason.
  r = s.Page(b, "POST", "/aliases/o'k@example.com", csrf + "&goto=nobody@example.com&active=1");
  // The status of the refusal is kept, though the answer is a page and not JSON.
  EXPECT_EQ(r.status, 409);
  EXPECT_NE(r.body.find("is no mailbox or alias of the domain example.com"), std::string::npos);
  // The rejected text stays in the field, so the user can correct it without typing it again.
  EXPECT_NE(r.body.find("nobody@example.com</textarea>"), std::string::npos);
  r = s.Page(b, "POST", "/aliases/o'k@example.com", csrf + "&goto=far@x.test&active=1");
  EXPECT_EQ(r.status, 303);
  // The doubled apostrophe is SQL's way to write one inside a quoted string.
  EXPECT_EQ(One(s, "SELECT goto FROM alias WHERE address = 'o''k@example.com'"), "far@x.test");
  page = s.Page(b, "GET", "/domains/example.com/aliases");
  EXPECT_NE(page.body.find("href=\"/aliases/o%27k%40example.com\""), std::string::npos);
  // A delete is asked once more, on a page that names where its mail went; only its form's
  // button deletes.
  page = s.Page(b, "GET", "/aliases/o'k@example.com/delete");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("its mail no longer goes to far@x.test."), std::string::npos)
      << page.body;
  // Opening the page of the delete with GET must leave the alias in place.
  EXPECT_EQ(One(s, "SELECT COUNT(*) FROM alias"), "1");
  r = s.Page(b, "POST", "/aliases/o'k@example.com/delete", csrf);
  EXPECT_EQ(r.status, 303);
  EXPECT_EQ(One(s, "SELECT COUNT(*) FROM alias"), "0");

  // The mailbox page's forwarding: with a copy (the default), changed to none kept, removed.
  page = s.Page(b, "GET", "/mailboxes/ann@example.com");
  EXPECT_NE(page.body.find("action=\"/mailboxes/ann%40example.com/forwarding\""), std::string::npos)
      << page.body;
  // ann has no forwarding yet, so the checked box is the default of an empty form.
  EXPECT_NE(page.body.find("id=\"keep_copy\" name=\"keep_copy\" value=\"1\" checked"),
            std::string::npos);
  // A checked box arrives as the pair keep_copy=0 and keep_copy=1, an unchecked one as keep_copy=0
  // alone; where both come, the 1 counts.
  r = s.Page(b, "POST", "/mailboxes/ann@example.com/forwarding",
             csrf + "&goto=far@x.test&keep_copy=0&keep_copy=1");
  EXPECT_EQ(r.status, 303) << r.body;
  // Keeping a copy means that the mailbox's own address is one of the targets; the form adds it
  // after the typed ones.
  EXPECT_EQ(One(s, "SELECT goto FROM alias WHERE address = 'ann@example.com'"),
            "far@x.test,ann@example.com");
  // The '+' is a space in a form body, so targets may be separated by spaces as well as by line
  // ends.
  r = s.Page(b, "POST", "/mailboxes/ann@example.com/forwarding",
             csrf + "&goto=far@x.test+near@x.test&keep_copy=0");
  EXPECT_EQ(r.status, 303) << r.body;
  EXPECT_EQ(One(s, "SELECT goto FROM alias WHERE address = 'ann@example.com'"),
            "far@x.test,near@x.test");
  page = s.Page(b, "GET", "/mailboxes/ann@example.com");
  EXPECT_NE(page.body.find("far@x.test\nnear@x.test</textarea>"), std::string::npos);
  // The tag closes right after the value, which shows that the box is no longer checked.
  EXPECT_NE(page.body.find("id=\"keep_copy\" name=\"keep_copy\" value=\"1\">"), std::string::npos);
  r = s.Page(b, "POST", "/mailboxes/ann@example.com/forwarding", csrf + "&goto=bad&keep_copy=0");
  EXPECT_EQ(r.status, 400);
  // The message is prefixed with the section it belongs to, since the mailbox page has other
  // forms, and its quotes are escaped for HTML.
  EXPECT_NE(r.body.find("Forwarding: field &quot;goto&quot;: &quot;bad&quot; is not an address"),
            std::string::npos)
      << r.body;
  // An empty list of targets removes the forwarding even with the copy box checked: the own
  // address alone would be no forwarding.
  r = s.Page(b, "POST", "/mailboxes/ann@example.com/forwarding", csrf + "&goto=&keep_copy=1");
  EXPECT_EQ(r.status, 303);
  EXPECT_EQ(One(s, "SELECT COUNT(*) FROM alias"), "0");

  // A new domain's form offers postmaster@ and abuse@, checked, to one address.
  page = s.Page(b, "GET", "/domains/new");
  EXPECT_NE(page.body.find("id=\"postmaster\" name=\"postmaster\" value=\"1\" checked"),
            std::string::npos);
  EXPECT_NE(page.body.find("id=\"abuse\" name=\"abuse\" value=\"1\" checked"), std::string::npos);
  r = s.Page(b, "POST", "/domains",
             csrf +
                 "&domain=new.example&active=1&postmaster=0&postmaster=1&abuse=0&abuse=1"
                 "&role_target=ann@example.com");
  EXPECT_EQ(r.status, 303) << r.body;
  // Both role addresses go to the one target given. Sql ends each row with a line break, which One
  // leaves off.
  EXPECT_EQ(s.Sql("SELECT address, goto FROM alias ORDER BY address"),
            "abuse@new.example\tann@example.com\npostmaster@new.example\tann@example.com\n");
  r = s.Page(b, "POST", "/domains",
             csrf +
                 "&domain=two.example&active=1&postmaster=0&abuse=0&abuse=1"
                 "&role_target=admin@far.test");
  EXPECT_EQ(r.status, 303) << r.body;
  // GROUP_CONCAT would join two addresses with a comma, so this also shows that the unchecked
  // postmaster was not made.
  EXPECT_EQ(One(s, "SELECT GROUP_CONCAT(address) FROM alias WHERE address LIKE '%two.example'"),
            "abuse@two.example");
  r = s.Page(b, "POST", "/domains", csrf + "&domain=three.example&postmaster=1&role_target=x");
  EXPECT_EQ(r.status, 400);
  // The bad target of the role address must stop the domain too; otherwise the failed form would
  // leave a domain behind and a second try would clash with it.
  EXPECT_EQ(One(s, "SELECT COUNT(*) FROM domains WHERE domain = 'three.example'"), "0");
}

TEST(ManageAliases, AnExportImportsBackAndABadRowStoresNothing) {
  ManageServer s("aliases_csv");
  s.SetUp();
  MakeExample(s);
  MakeDomain(s, {{"domain", "copy.example"}});
  // Posts to the same path as a single create; the text/csv content type is what makes it an
  // import.
  const auto import = [&](const std::string& domain, const std::string& csv) {
    return s.Send("POST", "/api/v1/domains/" + domain + "/aliases",
                  {{"Authorization", BasicAuthorization("root", kRootPassword)},
                   {"Content-Type", "text/csv"}},
                  csv);
  };
  Reply r = import("example.com",
                   "local_part,goto,active\r\n"
                   "team,\"ann@example.com, far@x.test\",1\r\n"
                   ",ann@example.com,\r\n"
                   "=cmd,far@x.test,0\r\n"
                   "ann,\"ann@example.com far@x.test\",1\r\n");
  // The four rows cover an alias with a quoted list of targets, a catch-all with an empty active
  // field, a name that starts like a formula, and the forwarding of ann.
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(r.json()["created"], 4);
  // One audit row for the import, naming every alias.
  EXPECT_EQ(One(s, "SELECT data FROM logentries WHERE action LIKE 'alias.%'"),
            "{\"aliases\":[\"team@example.com\",\"@example.com\",\"=cmd@example.com\","
            "\"ann@example.com\"],\"domain\":\"example.com\"}");
  EXPECT_EQ(One(s, "SELECT action FROM logentries WHERE action LIKE 'alias.%'"), "alias.import");
  // Targets separated by a comma and a space or by a space alone are both stored with a plain
  // comma, and the empty active field is stored as 1.
  EXPECT_EQ(s.Sql("SELECT address, goto, active FROM alias ORDER BY id"),
            "team@example.com\tann@example.com,far@x.test\t1\n"
            "@example.com\tann@example.com\t1\n"
            "=cmd@example.com\tfar@x.test\t0\n"
            "ann@example.com\tann@example.com,far@x.test\t1\n");
  // The Accept header picks the CSV form on the path that otherwise answers with a JSON page.
  const Reply exported = s.Send(
      "GET", "/api/v1/domains/example.com/aliases",
      {{"Authorization", BasicAuthorization("root", kRootPassword)}, {"Accept", "text/csv"}});
  ASSERT_EQ(exported.status, 200);
  EXPECT_EQ(exported.header("content-type"), "text/csv; charset=utf-8");
  const std::string& csv = exported.body;
  // Checked only up to active, because the created and modified times differ from run to run. The
  // first row is team, the first one stored, while address order would begin with =cmd.
  EXPECT_TRUE(
      csv.starts_with("address,local_part,goto,active,created,modified\r\n"
                      "team@example.com,team,\"ann@example.com,far@x.test\",1,"))
      << csv;
  // The catch-all's address and a formula's start are guarded.
  EXPECT_NE(csv.find("\r\n'@example.com,,ann@example.com,1,"), std::string::npos) << csv;
  // A leading apostrophe keeps a spreadsheet from running the cell as a formula. It is put on each
  // cell that needs it, here the address and the local part.
  EXPECT_NE(csv.find("\r\n'=cmd@example.com,'=cmd,far@x.test,0,"), std::string::npos) << csv;

  // A bad row: nothing is stored, and the rows are named.
  const std::string before = s.Sql("SELECT * FROM alias ORDER BY id");
  // Rows are counted from 1 after the header. Row 1 is good, row 2 has a space in its name, row 3
  // has no target, and row 4 repeats row 1, so three are bad and the repeat is blamed on the later
  // row.
  r = import("copy.example",
             "local_part,goto\r\nok,far@x.test\r\nbad one,far@x.test\r\nx,\r\nok,far@x.test\r\n");
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(r.json()["bad_rows"], 3);
  EXPECT_EQ(r.json()["rows"][0]["row"], 2);
  EXPECT_EQ(r.json()["rows"][2]["error"], "the address \"ok@copy.example\" comes twice");
  // Each row is well formed, but row 2 names an address that other.example does not have, so the
  // import gets a conflict and not a bad request.
  r = import("copy.example",
             "local_part,goto\r\nok,far@x.test\r\nmissing,nobody@other.example\r\n");
  EXPECT_EQ(r.status, 409) << r.body;
  EXPECT_EQ(r.json()["rows"][0]["row"], 2);
  // Past max_aliases, counted once for the file (a mailbox's forwarding counts for nothing).
  ASSERT_EQ(AsRoot(s, "PATCH", "/api/v1/domains/copy.example", {{"max_aliases", 2}}).status, 200);
  MakeMailbox(s, "box@copy.example");
  // None of the three is stored, not even the two that would fit under the limit.
  r = import("copy.example", "local_part,goto\r\na,far@x.test\r\nb,far@x.test\r\nc,far@x.test\r\n");
  EXPECT_EQ(r.status, 409) << r.body;
  EXPECT_EQ(Error(r), "the domain's max_aliases (2) would be passed: it has 0, the file adds 3");
  // Also three rows, but box is a mailbox, so its row is a forwarding. Only a and b count, which
  // meets the limit of 2 exactly.
  r = import("copy.example",
             "local_part,goto\r\na,far@x.test\r\nbox,far@x.test\r\nb,far@x.test\r\n");
  EXPECT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(One(s, "SELECT COUNT(*) FROM alias WHERE address LIKE '%@copy.example'"), "3");
  // Empties copy.example, so that the imports below cannot be refused for addresses already taken
  // or a limit already reached.
  s.Sql("DELETE FROM alias WHERE address LIKE '%@copy.example'");
  const std::string cleared = s.Sql("SELECT * FROM alias ORDER BY id");
  // The header alone is enough to refuse the file: there are no data rows to find fault with.
  r = import("copy.example", "address,goto,password\r\n");
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(s.Sql("SELECT * FROM alias ORDER BY id"), cleared);
  // An export of another domain's addresses imports nowhere else.
  r = import("copy.example", csv);
  EXPECT_EQ(r.status, 400) << r.body;
  // The exported file has an address column, and each address is held against the domain in the
  // path. The file's rows are all of example.com, so they cannot slip into copy.example by their
  // local parts.
  EXPECT_NE(r.body.find("address: is not an address of copy.example"), std::string::npos);
}

}  // namespace
}  // namespace corvale::testing
