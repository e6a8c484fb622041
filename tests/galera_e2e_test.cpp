// corvale on a three-node Galera cluster, one `corvale ui` beside each node sharing the session
// key: reads through another node after a write, changes that meet at certification, nodes
// stopped, killed and cut off under a create loop, a large import beside another node's writes,
// and installs through several nodes at once. Skipped where the machine has no galera-4.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "lib/auth/password.hpp"
#include "tests/galera_cluster.hpp"
#include "tests/manage_client.hpp"
#include "tests/process.hpp"

namespace corvale::testing {
namespace {

constexpr const char* kRoot = "root";
constexpr const char* kRootPass = "root-pass-123";

// A database installed through node 1 (management on) and one `corvale ui` per node, the n-th
// reaching node n with the connection parameters params[n-1]; the first administrator set up.
struct Instances {
  Instances(const Cluster& c, const std::string& name, const std::vector<std::string>& params)
      : cluster(c), database(unique_name(name)) {
    cluster.FreshDatabase(database);
    TempDir home;
    const Outcome installed = run(
        {.args = {"install"},
         .env = {{"DSN", cluster.Dsn(1, database)}, {"HOME", home.path()}, {"UI_MANAGE", "true"}}});
    if (installed.status != 0) throw std::runtime_error("install: " + installed.err);
    // The other nodes apply the tables a moment after install returns: an instance started
    // before they have would find them missing. (A read that waits for the cluster's writes,
    // as Sql's do, returns once they have.)
    for (int n = 2; n <= Cluster::kNodes; ++n)
      Sql(n, "SELECT COUNT(*) FROM INFORMATION_SCHEMA.TABLES");
    for (int n = 1; n <= Cluster::kNodes; ++n) {
      ui.push_back(ManageServer::On(database, cluster.Dsn(n, database, params[n - 1])));
    }
    ui[0]->SetUp(kRoot, kRootPass);
  }
  Reply Call(int i, const std::string& method, const std::string& path,
             const nlohmann::json& body = nullptr) const {
    return ui[i]->Api(method, path, kRoot, kRootPass, body);
  }
  // Runs SQL in the database on node `n`.
  std::string Sql(int n, const std::string& sql) const {
    return cluster.Sql(n, "USE `" + database + "`; " + sql);
  }
  // Every instance's standard error so far.
  std::string Errors() const {
    std::string out;
    for (const auto& s : ui) out += s->process().err();
    return out;
  }

  const Cluster& cluster;
  std::string database;
  std::vector<std::unique_ptr<ManageServer>> ui;
};

// The answers a change may give on a cluster: done, or refused as busy after its retries (503
// with Retry-After); never a fault of corvale.
::testing::AssertionResult DoneOrBusy(const Reply& r, int done) {
  if (r.status == done || r.status == 503) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << r.status << " " << r.body;
}

// Waits until `done()` holds, for at most `seconds` (a bound for a broken run, not a pace).
bool Eventually(const std::function<bool()>& done, double seconds = 120) {
  return WaitUntil(done, seconds);
}

TEST(GaleraCluster, ReadsThroughAnotherNodeSeeEveryWriteWithSyncWait) {
  CORVALE_NEED_CLUSTER(cluster);
  const Instances in(cluster, "galera_reads",
                     {"wsrepSyncWait=1", "wsrepSyncWait=1", "wsrepSyncWait=1"});
  // Each thread creates mailboxes in a domain of its own through one instance and reads each at
  // once through the next, then renames it through one and reads the name through another:
  // 3,000 pairs of a write and a read through two nodes. (Writers into one domain meet at
  // certification, which the test of conflicts covers; here a write answered 503 after its
  // retries has no read to check.)
  constexpr int kThreads = 6;
  constexpr int kMailboxes = 100;
  constexpr int kRenames = 4;
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(in.Call(t % Cluster::kNodes, "POST", "/api/v1/domains",
                      {{"domain", "pairs" + std::to_string(t) + ".example"}})
                  .status,
              201);
  }
  std::mutex mu;
  std::vector<std::string> stale;
  std::vector<std::thread> threads;
  std::atomic<int> pairs{0}, busy{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string domain = "pairs" + std::to_string(t) + ".example";
      for (int k = 0; k < kMailboxes; ++k) {
        const std::string local = "m" + std::to_string(k);
        const std::string path = "/api/v1/mailboxes/" + local + "%40" + domain;
        const int w = (t + k) % Cluster::kNodes;
        std::vector<std::string> seen;
        const Reply made = in.Call(w, "POST", "/api/v1/domains/" + domain + "/mailboxes",
                                   {{"local_part", local}, {"password", "pw-" + local + "-long"}});
        if (made.status == 503) {
          ++busy;
          continue;
        }
        if (made.status != 201)
          seen.push_back("create " + local + ": " + std::to_string(made.status) + " " + made.body);
        const Reply read = in.Call((w + 1) % Cluster::kNodes, "GET", path);
        ++pairs;
        if (read.status != 200)
          seen.push_back("read " + local + "@" + domain + ": " + std::to_string(read.status));
        for (int r = 0; r < kRenames; ++r) {
          const int at = (w + r) % Cluster::kNodes;
          const std::string name = "N" + std::to_string(r) + " " + local;
          const Reply renamed = in.Call(at, "PATCH", path, {{"name", name}});
          if (renamed.status == 503) {
            ++busy;
            continue;
          }
          const Reply got = in.Call((at + 1 + r % 2) % Cluster::kNodes, "GET", path);
          ++pairs;
          const bool named = got.status == 200 && got.json()["name"].is_string() &&
                             got.json()["name"].get<std::string>() == name;
          if (renamed.status != 200 || !named) {
            seen.push_back("rename " + local + "@" + domain + " to " + name + ": " +
                           std::to_string(renamed.status) + " " + renamed.body + ", read back " +
                           std::to_string(got.status) + " " + got.body);
          }
        }
        std::lock_guard lock(mu);
        stale.insert(stale.end(), seen.begin(), seen.end());
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_TRUE(stale.empty()) << stale.size() << " stale or failed, the first: " << stale.front();
  EXPECT_GT(pairs.load(), 0);
  EXPECT_EQ(in.Errors().find("Error 0 (00000)"), std::string::npos) << in.Errors();
  std::cerr << pairs.load() << " pairs of a write and a read checked; " << busy.load()
            << " writes answered 503 after their retries\n";
}

TEST(GaleraCluster, ChangesThatMeetAtCertificationAreRetriedNeverAFault) {
  CORVALE_NEED_CLUSTER(cluster);
  const Instances in(cluster, "galera_conflicts", {"", "", ""});
  ASSERT_EQ(in.Call(0, "POST", "/api/v1/domains", {{"domain", "busy.example"}}).status, 201);
  // Every round, 30 changes of the same domain row at once through the three nodes: they can
  // only certify one after the other.
  constexpr int kRounds = 12;
  constexpr int kPerNode = 10;
  int busy = 0;
  for (int round = 0; round < kRounds; ++round) {
    const std::vector<Reply> answers = AllAtOnce(Cluster::kNodes * kPerNode, [&](int i) {
      return in.Call(
          i % Cluster::kNodes, "PATCH", "/api/v1/domains/busy.example",
          {{"description", "round " + std::to_string(round) + " change " + std::to_string(i)}});
    });
    std::set<std::string> done;
    for (std::size_t i = 0; i < answers.size(); ++i) {
      EXPECT_TRUE(DoneOrBusy(answers[i], 200)) << "round " << round << " change " << i;
      if (answers[i].status == 200)
        done.insert("round " + std::to_string(round) + " change " + std::to_string(i));
      if (answers[i].status == 503) {
        ++busy;
        EXPECT_FALSE(answers[i].header("retry-after").empty()) << answers[i].body;
      }
    }
    // The row holds one of the changes that were answered as done, the same on every node.
    const std::string stored =
        in.Sql(1, "SELECT description FROM domains WHERE domain = 'busy.example'");
    for (int n = 2; n <= Cluster::kNodes; ++n) {
      EXPECT_EQ(in.Sql(n, "SELECT description FROM domains WHERE domain = 'busy.example'"), stored);
    }
    EXPECT_TRUE(done.contains(stored.substr(0, stored.size() - 1))) << stored;
  }
  const std::string errors = in.Errors();
  EXPECT_EQ(errors.find("Error 0 (00000)"), std::string::npos) << errors;
  std::cerr << "changes answered 503 after their retries: " << busy << " of "
            << kRounds * Cluster::kNodes * kPerNode
            << "; lines about retries: " << std::count(errors.begin(), errors.end(), '\n') << "\n";
}

// The same SQL's answer on every node (the first node's), after each has applied what the
// cluster committed; a node that differs fails the test.
std::string OnEveryNode(const Instances& in, const std::string& sql) {
  const std::string first = in.Sql(1, sql);
  for (int n = 2; n <= Cluster::kNodes; ++n) EXPECT_EQ(in.Sql(n, sql), first) << "node " << n;
  return first;
}

// The answers of a race, counted by status; an answer other than 201, 409 and 503 fails the test.
std::map<int, int> Tally(const std::vector<Reply>& answers, const std::string& what) {
  std::map<int, int> by_status;
  for (const Reply& r : answers) {
    ++by_status[r.status];
    EXPECT_TRUE(r.status == 201 || r.status == 409 || r.status == 503)
        << what << ": " << r.status << " " << r.body;
    if (r.status == 503) {
      EXPECT_FALSE(r.header("retry-after").empty()) << what << ": " << r.body;
    }
  }
  return by_status;
}

TEST(GaleraCluster, LimitsHoldUnderCreatesThroughEveryNode) {
  CORVALE_NEED_CLUSTER(cluster);
  const Instances in(cluster, "galera_limits", {"", "", ""});
  // Each round, 40 creates at once through the three instances into a domain that takes 10
  // mailboxes, and 40 into one whose quota takes 10 of theirs: never more is stored, on any
  // node, and what is stored is what was answered 201.
  constexpr int kRounds = 12;
  constexpr int kCreates = 40;
  constexpr std::int64_t kQuota = 1'000'000;
  int created = 0, refused = 0, busy = 0, lowered_first = 0;
  for (int round = 0; round < kRounds; ++round) {
    const std::string count_domain = "count" + std::to_string(round) + ".example";
    const std::string quota_domain = "quota" + std::to_string(round) + ".example";
    ASSERT_EQ(
        in.Call(0, "POST", "/api/v1/domains", {{"domain", count_domain}, {"max_mailboxes", 10}})
            .status,
        201);
    ASSERT_EQ(
        in.Call(1, "POST", "/api/v1/domains", {{"domain", quota_domain}, {"quota", 10 * kQuota}})
            .status,
        201);
    const std::vector<Reply> answers = AllAtOnce(2 * kCreates, [&](int i) {
      const std::string local = "m" + std::to_string(i);
      if (i % 2 == 0) {
        return in.Call(i % Cluster::kNodes, "POST",
                       "/api/v1/domains/" + count_domain + "/mailboxes",
                       {{"local_part", local}, {"password", "pw-" + local + "-long"}});
      }
      return in.Call(
          i % Cluster::kNodes, "POST", "/api/v1/domains/" + quota_domain + "/mailboxes",
          {{"local_part", local}, {"password", "pw-" + local + "-long"}, {"quota", kQuota + i}});
    });
    const std::string where = "round " + std::to_string(round);
    std::map<int, int> made{{0, 0}, {1, 0}};
    std::int64_t quota_given = 0;
    for (int i = 0; i < 2 * kCreates; ++i) {
      if (answers[i].status != 201) continue;
      ++made[i % 2];
      if (i % 2 == 1) quota_given += kQuota + i;
    }
    const std::map<int, int> by_status = Tally(answers, where);
    EXPECT_LE(made[0], 10) << where;
    EXPECT_LE(quota_given, 10 * kQuota) << where;
    const std::string stored = OnEveryNode(
        in,
        "SELECT d.domain, COUNT(m.id), IFNULL(SUM(m.quota), 0) FROM domains d LEFT JOIN "
        "mailboxes m ON m.domain_id = d.id WHERE d.domain IN ('" +
            count_domain + "', '" + quota_domain + "') GROUP BY d.domain ORDER BY d.domain");
    EXPECT_EQ(stored, count_domain + "\t" + std::to_string(made[0]) + "\t0\n" + quota_domain +
                          "\t" + std::to_string(made[1]) + "\t" + std::to_string(quota_given) +
                          "\n")
        << where;
    // Every refusal names the limit it met: none is a stray conflict of names.
    for (const Reply& r : answers) {
      if (r.status == 409) {
        EXPECT_TRUE(r.body.find("max_mailboxes (10) is reached") != std::string::npos ||
                    r.body.find("quota (10000000 bytes) would be passed") != std::string::npos)
            << where << ": " << r.body;
      }
    }
    // A limit lowered through one node while mailboxes are made through the others: whichever
    // comes first, the domain never ends with more than its limit.
    const std::string lowered_domain = "lower" + std::to_string(round) + ".example";
    ASSERT_EQ(in.Call(2, "POST", "/api/v1/domains", {{"domain", lowered_domain}}).status, 201);
    const std::vector<Reply> lowering = AllAtOnce(kCreates, [&](int i) {
      if (i % 10 == 0) {
        return in.Call(i % Cluster::kNodes, "PATCH", "/api/v1/domains/" + lowered_domain,
                       {{"max_mailboxes", 8}});
      }
      const std::string local = "m" + std::to_string(i);
      return in.Call(i % Cluster::kNodes, "POST", "/api/v1/domains/" + lowered_domain + "/mailboxes",
                     {{"local_part", local}, {"password", "pw-" + local + "-long"}});
    });
    for (int i = 0; i < kCreates; ++i) {
      const int s = lowering[i].status;
      EXPECT_TRUE(s == (i % 10 == 0 ? 200 : 201) || s == 409 || s == 503)
          << where << ": " << s << " " << lowering[i].body;
    }
    const std::string lowered = OnEveryNode(
        in, "SELECT d.max_mailboxes, COUNT(m.id) FROM domains d LEFT JOIN mailboxes m ON "
            "m.domain_id = d.id WHERE d.domain = '" +
                lowered_domain + "' GROUP BY d.id");
    const auto tab = lowered.find('\t');
    const long limit = std::stol(lowered.substr(0, tab));
    const long held = std::stol(lowered.substr(tab + 1));
    EXPECT_TRUE(limit == 0 || held <= limit) << where << ": " << lowered;
    if (limit == 8) ++lowered_first;
    created += by_status.contains(201) ? by_status.at(201) : 0;
    refused += by_status.contains(409) ? by_status.at(409) : 0;
    busy += by_status.contains(503) ? by_status.at(503) : 0;
  }
  EXPECT_EQ(in.Errors().find("Error 0 (00000)"), std::string::npos);
  std::cerr << created << " created, " << refused << " refused at a limit, " << busy
            << " answered 503 of " << kRounds * 2 * kCreates << "; the limit was lowered in "
            << lowered_first << " of " << kRounds << " rounds\n";
}

// The first `count` spellings of `name` in letter cases: the letters at the set bits of i are
// upper case (so `name` needs as many letters as `count` needs bits).
std::vector<std::string> LetterCases(const std::string& name, int count) {
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) {
    std::string v = name;
    int bit = 0;
    for (char& c : v) {
      if (c < 'a' || c > 'z') continue;
      if ((i >> bit++) & 1) c = static_cast<char>(c - 32);
    }
    out.push_back(v);
  }
  return out;
}

TEST(GaleraCluster, OneNameInLetterCasesThroughEveryNodeMakesOneRow) {
  CORVALE_NEED_CLUSTER(cluster);
  const Instances in(cluster, "galera_names", {"", "", ""});
  ASSERT_EQ(in.Call(0, "POST", "/api/v1/domains", {{"domain", "names.example"}}).status, 201);
  ASSERT_EQ(in.Call(1, "POST", "/api/v1/domains", {{"domain", "other.example"}}).status, 201);
  // Each round, each kind of name is created in 20 letter cases at once through the three
  // instances: at most one create is answered 201, and every node holds exactly the rows so
  // answered, under the name folded to lower case. A maildir is a name too, of a place on disk
  // (its case counts there): one given to 20 mailboxes of two domains at once goes to one.
  struct Kind {
    std::string what;
    std::function<Reply(int, const std::string&)> create;
    std::function<std::string(const std::string&)> rows;  // SQL counting the name's rows
    bool cases = true;
  };
  const std::vector<Kind> kinds{
      {"maildir",
       [&](int i, const std::string& v) {
         const std::string local = "box" + std::to_string(i) + "-" + v;
         return in.Call(i % Cluster::kNodes, "POST",
                        std::string("/api/v1/domains/") +
                            (i % 2 == 0 ? "names.example" : "other.example") + "/mailboxes",
                        {{"local_part", local},
                         {"password", "pw-" + local + "-long"},
                         {"maildir", "shared/" + v + "/"}});
       },
       [](const std::string& v) {
         return "SELECT COUNT(*) FROM mailboxes WHERE maildir = 'shared/" + v + "/'";
       },
       false},
      {"domain",
       [&](int i, const std::string& v) {
         return in.Call(i, "POST", "/api/v1/domains", {{"domain", v + ".example"}});
       },
       [](const std::string& v) {
         return "SELECT COUNT(*) FROM domains WHERE LOWER(domain) = '" + v + ".example'";
       }},
      {"mailbox",
       [&](int i, const std::string& v) {
         return in.Call(i, "POST", "/api/v1/domains/names.example/mailboxes",
                        {{"local_part", v}, {"password", "pw-" + v + "-long"}});
       },
       [](const std::string& v) {
         return "SELECT COUNT(*) FROM mailboxes WHERE LOWER(username) = '" + v + "@names.example'";
       }},
      {"account",
       [&](int i, const std::string& v) {
         return in.Call(i, "POST", "/api/v1/accounts",
                        {{"username", v}, {"password", "pw-" + v + "-long"}});
       },
       [](const std::string& v) {
         return "SELECT COUNT(*) FROM accounts WHERE LOWER(username) = '" + v + "'";
       }},
      {"alias",
       [&](int i, const std::string& v) {
         return in.Call(i, "POST", "/api/v1/domains/names.example/aliases",
                        {{"local_part", v}, {"goto", {"someone@elsewhere.test"}}});
       },
       [](const std::string& v) {
         return "SELECT COUNT(*) FROM alias WHERE LOWER(address) = '" + v + "@names.example'";
       }},
  };
  constexpr int kRounds = 10;
  constexpr int kCases = 20;
  std::map<std::string, int> busy;
  for (int round = 0; round < kRounds; ++round) {
    for (const Kind& kind : kinds) {
      const std::string name = kind.what + "race" + std::to_string(round);
      const std::vector<std::string> spellings = LetterCases(name, kCases);
      const std::vector<Reply> answers = AllAtOnce(kCases, [&](int i) {
        return kind.create(kind.cases ? i % Cluster::kNodes : i, kind.cases ? spellings[i] : name);
      });
      const std::string where = kind.what + " round " + std::to_string(round);
      std::map<int, int> by_status = Tally(answers, where);
      EXPECT_LE(by_status[201], 1) << where;
      EXPECT_EQ(OnEveryNode(in, kind.rows(name)), std::to_string(by_status[201]) + "\n") << where;
      // A refusal names the name that is taken.
      for (const Reply& r : answers) {
        if (r.status == 409) {
          EXPECT_NE(r.body.find(name), std::string::npos) << where << ": " << r.body;
        }
      }
      busy[kind.what] += by_status[503];
    }
  }
  EXPECT_EQ(in.Errors().find("Error 0 (00000)"), std::string::npos);
  for (const auto& [what, n] : busy) std::cerr << what << ": " << n << " answered 503\n";
}

// The mailboxes of `database` on node `n`, one username a line in order, and the checksums of
// the tables a create writes.
std::string Mailboxes(const Instances& in, int n) {
  return in.Sql(n, "SELECT username FROM mailboxes ORDER BY username");
}
std::string Checksums(const Instances& in, int n) {
  return in.Sql(n, "CHECKSUM TABLE domains, mailboxes, logentries");
}

TEST(GaleraCluster, NodesStoppedKilledAndCutOffUnderACreateLoop) {
  CORVALE_NEED_CLUSTER(cluster);
  // The first and third instance name the other nodes as hosts to fall back on; the second
  // knows its own node only.
  const auto fallback = [&](int a, int b) {
    return "failoverHosts=127.0.0.1:" + std::to_string(cluster.port(a)) +
           ",127.0.0.1:" + std::to_string(cluster.port(b));
  };
  // Lock waits are kept short, so that a change that waits behind one stalled while the
  // cluster leaves a killed node behind is answered well within the client's patience.
  const Instances in(cluster, "galera_loop",
                     {fallback(2, 3) + "&lockWaitTimeout=2s", "lockWaitTimeout=2s",
                      fallback(1, 2) + "&lockWaitTimeout=2s"});
  ASSERT_EQ(in.Call(0, "POST", "/api/v1/domains", {{"domain", "loop.example"}}).status, 201);

  struct Tally {
    std::atomic<int> created{0};
    std::atomic<int> busy{0};
  };
  std::vector<Tally> tally(Cluster::kNodes);
  std::mutex mu;
  std::set<std::string> answered_201, answered_503;
  std::vector<std::string> faults;
  std::atomic<bool> stop{false};
  // Declared after what the loops use, so that on every way out of the test (a failure that
  // throws) they are told to stop and joined before it goes.
  struct Joined {
    std::atomic<bool>& stop;
    std::vector<std::thread> threads;
    ~Joined() {
      stop = true;
      for (auto& th : threads) th.join();
    }
  } joined{stop, {}};
  std::vector<std::thread>& loops = joined.threads;
  for (int i = 0; i < Cluster::kNodes; ++i) {
    for (int t = 0; t < 2; ++t) {
      loops.emplace_back([&, i, t] {
        for (int k = 0; !stop.load() && k < 100000; ++k) {
          const std::string local =
              "l" + std::to_string(i) + std::to_string(t) + "-" + std::to_string(k);
          // A change caught by a node's kill waits for the cluster to leave the node behind,
          // perhaps more than once as it is run again: the answer is awaited long enough for
          // that, since what counts here is what it says.
          const Reply r = in.ui[i]->Send(
              "POST", "/api/v1/domains/loop.example/mailboxes",
              {{"Authorization", BasicAuthorization(kRoot, kRootPass)},
               {"Content-Type", "application/json"}},
              nlohmann::json{{"local_part", local}, {"password", "pw-" + local + "-long"}}.dump(),
              120);
          std::lock_guard lock(mu);
          if (r.status == 201) {
            ++tally[i].created;
            answered_201.insert(local + "@loop.example");
          } else if (r.status == 503) {
            ++tally[i].busy;
            answered_503.insert(local + "@loop.example");
            std::this_thread::sleep_for(std::chrono::milliseconds(10));  // as a client waits
          } else {
            faults.push_back("instance " + std::to_string(i + 1) + ": " + std::to_string(r.status) +
                             " " + r.body);
          }
        }
      });
    }
  }
  // Waits until instance `i` has answered `more` creates more with 201.
  const auto progress = [&](int i, int more) {
    const int from = tally[i].created.load();
    return Eventually([&] { return tally[i].created.load() >= from + more; });
  };
  const auto all_progress = [&](int more) {
    bool ok = true;
    for (int i = 0; i < Cluster::kNodes; ++i) ok = progress(i, more) && ok;
    return ok;
  };
  EXPECT_TRUE(all_progress(10));

  // Node 2 stopped: its own instance answers 503 while it is down, the others go on.
  cluster.Stop(2);
  const int busy_before = tally[1].busy.load();
  EXPECT_TRUE(Eventually([&] { return tally[1].busy.load() > busy_before; }));
  EXPECT_TRUE(progress(0, 10));
  EXPECT_TRUE(progress(2, 10));
  cluster.Start(2);
  EXPECT_TRUE(all_progress(10));

  // Node 3 killed: the third instance goes on through the nodes it falls back on.
  cluster.Kill(3);
  EXPECT_TRUE(progress(2, 10)) << "the third instance kept answering 503 with nodes 1 and 2 up";
  EXPECT_TRUE(progress(0, 10));
  cluster.Start(3);
  EXPECT_TRUE(all_progress(10));

  // Node 1 cut off from the others but still running: the first instance leaves it for the
  // next host.
  cluster.Isolate(1);
  EXPECT_TRUE(progress(0, 10)) << "the first instance kept answering 503 with nodes 2 and 3 up";
  cluster.Heal();
  EXPECT_TRUE(all_progress(10));

  stop = true;
  for (auto& th : loops) th.join();
  loops.clear();
  cluster.Heal();

  EXPECT_TRUE(faults.empty()) << faults.size()
                              << " answers were neither 201 nor 503, the first: " << faults.front();
  // Every create answered 201 is on every node, once; a row whose create was answered 503 may
  // be there too when the node went away after its commit and before the answer; nothing else.
  const std::string first = Mailboxes(in, 1);
  std::istringstream lines(first);
  std::set<std::string> stored;
  std::size_t rows = 0;
  for (std::string line; std::getline(lines, line);) {
    stored.insert(line);
    ++rows;
  }
  EXPECT_EQ(rows, stored.size()) << "a mailbox is stored twice";
  for (const auto& name : answered_201)
    EXPECT_TRUE(stored.contains(name)) << name << " answered 201 is lost";
  for (const auto& name : stored) {
    EXPECT_TRUE(answered_201.contains(name) || answered_503.contains(name))
        << name << " was never asked for";
  }
  for (int n = 2; n <= Cluster::kNodes; ++n) {
    EXPECT_EQ(Mailboxes(in, n), first) << "node " << n;
    EXPECT_EQ(Checksums(in, n), Checksums(in, 1)) << "node " << n;
  }
  const std::string errors = in.Errors();
  EXPECT_EQ(errors.find("Error 0 (00000)"), std::string::npos) << errors;
  std::cerr << "created " << answered_201.size() << ", answered 503 " << answered_503.size() << " ("
            << tally[0].busy << ", " << tally[1].busy << ", " << tally[2].busy
            << " per instance)\n";
}

TEST(GaleraCluster, AnInstanceOnACutOffNodeAnswers503WithTheServersWords) {
  CORVALE_NEED_CLUSTER(cluster);
  const Instances in(cluster, "galera_cut_off", {"", "", ""});
  // Beside the third instance, one on the same node that waits for the cluster's writes and
  // falls back on the other two nodes.
  const auto beside = ManageServer::On(
      in.database,
      cluster.Dsn(3, in.database,
                  "wsrepSyncWait=1&failoverHosts=127.0.0.1:" + std::to_string(cluster.port(1)) +
                      ",127.0.0.1:" + std::to_string(cluster.port(2))));
  ASSERT_EQ(in.Call(0, "POST", "/api/v1/domains", {{"domain", "cut.example"}}).status, 201);
  const auto call = [&](const ManageServer& s, const std::string& method, const std::string& path,
                        const nlohmann::json& body = nullptr) {
    return s.Api(method, path, kRoot, kRootPass, body);
  };
  ASSERT_EQ(call(*in.ui[2], "GET", "/api/v1/domains").status, 200);
  ASSERT_EQ(call(*beside, "GET", "/api/v1/domains").status, 200);
  cluster.Isolate(3);
  // Reads (statements that return rows; every request reads its account first) and changes:
  // 503, with the node's own error.
  for (int i = 0; i < 5; ++i) {
    const Reply list = call(*in.ui[2], "GET", "/api/v1/domains/cut.example/mailboxes");
    EXPECT_EQ(list.status, 503) << list.body;
    EXPECT_NE(list.body.find("not part of its cluster just now: "), std::string::npos) << list.body;
    EXPECT_NE(
        list.body.find(
            ": Error 1047 (08S01): WSREP has not yet prepared node for application use; try again"),
        std::string::npos)
        << list.body;
    const Reply made = call(*in.ui[2], "POST", "/api/v1/domains",
                            {{"domain", "d" + std::to_string(i) + ".example"}});
    EXPECT_EQ(made.status, 503) << made.body;
    EXPECT_FALSE(made.header("retry-after").empty());
  }
  // The instance that knows other nodes leaves this one after the request that met it.
  std::vector<int> statuses;
  for (int i = 0; i < 20; ++i)
    statuses.push_back(call(*beside, "GET", "/api/v1/domains/cut.example").status);
  EXPECT_EQ(std::count(statuses.begin() + 2, statuses.end(), 200), 18)
      << ::testing::PrintToString(statuses);
  cluster.Heal();
  EXPECT_TRUE(Eventually([&] { return call(*in.ui[2], "GET", "/api/v1/domains").status == 200; }));
  const std::string errors = in.ui[2]->process().err() + beside->process().err();
  EXPECT_EQ(errors.find("Error 0 (00000)"), std::string::npos) << errors;
}

TEST(GaleraCluster, LargeImportBesideAnotherNodesWritesEndsCleanly) {
  CORVALE_NEED_CLUSTER(cluster);
  const Instances in(cluster, "galera_import", {"", "", ""});
  ASSERT_EQ(in.Call(0, "POST", "/api/v1/domains", {{"domain", "bulk.example"}}).status, 201);
  // One stored hash for every row, so that the run measures the database, not the hashing.
  const auto hash = auth::Hasher().Hash("imported-pass-1");
  ASSERT_TRUE(hash) << hash.error().message();
  constexpr int kRuns = 3;
  constexpr int kRows = 5000;
  int imports_done = 0;
  for (int run = 0; run < kRuns; ++run) {
    std::string csv = "local_part,password\r\n";
    for (int k = 0; k < kRows; ++k)
      csv += "i" + std::to_string(run) + "-" + std::to_string(k) + ",\"" + *hash + "\"\r\n";
    std::atomic<bool> stop{false};
    std::vector<Reply> beside;
    std::thread writer([&] {
      for (int k = 0; !stop.load(); ++k) {
        const std::string local = "w" + std::to_string(run) + "-" + std::to_string(k);
        beside.push_back(in.Call(1, "POST", "/api/v1/domains/bulk.example/mailboxes",
                                 {{"local_part", local}, {"password", "pw-" + local + "-long"}}));
        in.Call(1, "PATCH", "/api/v1/domains/bulk.example", {{"description", local}});
      }
    });
    const Reply imported = in.ui[0]->Send(
        "POST", "/api/v1/domains/bulk.example/mailboxes",
        {{"Authorization", BasicAuthorization(kRoot, kRootPass)}, {"Content-Type", "text/csv"}},
        csv, 300);
    stop = true;
    writer.join();
    const std::string prefix = "i" + std::to_string(run) + "-%";
    const std::string count = "SELECT COUNT(*) FROM mailboxes WHERE username LIKE '" + prefix + "'";
    // The import takes the domain's turn once the writes beside it have kept it from
    // committing; the writes are then refused until it is done. (A node may still refuse it:
    // one that aborts a statement inside a trigger can keep failing that trigger for a while,
    // "Trigger ... has an error in its body", in new sessions too.)
    EXPECT_TRUE(imported.status == 201 ||
                (imported.status == 503 &&
                 imported.body == R"({"error":"the database is busy with other changes; try again"})"))
        << imported.status << " " << imported.body;
    if (imported.status == 201) ++imports_done;
    for (int n = 1; n <= Cluster::kNodes; ++n) {
      EXPECT_EQ(in.Sql(n, count), imported.status == 201 ? std::to_string(kRows) + "\n" : "0\n")
          << "node " << n;
    }
    for (const Reply& r : beside) EXPECT_TRUE(DoneOrBusy(r, 201));
    EXPECT_EQ(OnEveryNode(in, "SELECT COUNT(*) FROM change_locks WHERE name LIKE 'domain-turn:%'"),
              "0\n")
        << "the import kept the domain's turn";
    std::cerr << "run " << run << ": import " << imported.status
              << (imported.status == 201 ? "" : " " + imported.body) << ", " << beside.size()
              << " creates beside it\n";
  }
  EXPECT_GT(imports_done, 0) << "no import got through beside the other node's writes";
  EXPECT_EQ(in.Errors().find("Error 0 (00000)"), std::string::npos);
}

// The schema of `database` on node `n` as the catalogue describes it, without its name.
std::string Schema(const Cluster& cluster, int n, const std::string& database) {
  const std::string where = "TABLE_SCHEMA = '" + database + "'";
  return cluster.Sql(
             n,
             "SELECT TABLE_NAME, COLUMN_NAME, COLUMN_TYPE, IS_NULLABLE, COLUMN_DEFAULT FROM "
             "INFORMATION_SCHEMA.COLUMNS WHERE " +
                 where + " ORDER BY TABLE_NAME, ORDINAL_POSITION") +
         cluster.Sql(n,
                     "SELECT TABLE_NAME, INDEX_NAME, NON_UNIQUE, SEQ_IN_INDEX, COLUMN_NAME FROM "
                     "INFORMATION_SCHEMA.STATISTICS WHERE " +
                         where + " ORDER BY 1, 2, 4") +
         cluster.Sql(n,
                     "SELECT CONSTRAINT_NAME, TABLE_NAME, REFERENCED_TABLE_NAME, DELETE_RULE FROM "
                     "INFORMATION_SCHEMA.REFERENTIAL_CONSTRAINTS WHERE CONSTRAINT_SCHEMA = '" +
                         database + "' ORDER BY 1");
}

TEST(GaleraCluster, InstallsAtOnceThroughTwoNodesBothMakeTheSchema) {
  CORVALE_NEED_CLUSTER(cluster);
  const auto install = [&](int n, const std::string& database, bool manage) {
    TempDir home;
    return run({.args = {"install"},
                .env = {{"DSN", cluster.Dsn(n, database)},
                        {"HOME", home.path()},
                        {"UI_MANAGE", manage ? "true" : "false"}}});
  };
  for (const bool manage : {false, true}) {
    const std::string reference =
        unique_name(manage ? "galera_install_ref_m" : "galera_install_ref");
    cluster.FreshDatabase(reference);
    const Outcome alone = install(1, reference, manage);
    ASSERT_EQ(alone.status, 0) << alone.err;
    const std::string want = Schema(cluster, 3, reference);
    for (int run = 0; run < 10; ++run) {
      const std::string db = unique_name("galera_install_" + std::to_string(run));
      cluster.FreshDatabase(db);
      Outcome a, b;
      std::thread first([&] { a = install(1, db, manage); });
      std::thread second([&] { b = install(2, db, manage); });
      first.join();
      second.join();
      EXPECT_EQ(a.status, 0) << "manage " << manage << " run " << run << ": " << a.err;
      EXPECT_EQ(b.status, 0) << "manage " << manage << " run " << run << ": " << b.err;
      std::string got = Schema(cluster, 3, db);
      EXPECT_EQ(got, want) << "manage " << manage << " run " << run;
      if (got != want) {
        for (int n = 1; n <= 2; ++n) {
          EXPECT_EQ(Schema(cluster, n, db), want)
              << "node " << n << ": manage " << manage << " run " << run << "\n"
              << a.err << b.err;
        }
      }
      cluster.Sql(1, "DROP DATABASE `" + db + "`");
    }
  }
  // Through a node outside the primary component: refused, saying so.
  const std::string db = unique_name("galera_install_cut_off");
  cluster.FreshDatabase(db);
  cluster.Isolate(3);
  const Outcome refused = install(3, db, true);
  cluster.Heal();
  EXPECT_NE(refused.status, 0);
  EXPECT_NE(refused.err.find("cluster node that is not ready for use"), std::string::npos)
      << refused.err;
  EXPECT_NE(refused.err.find("WSREP has not yet prepared node"), std::string::npos) << refused.err;
}

}  // namespace
}  // namespace corvale::testing
