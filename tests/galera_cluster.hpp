// The three-node Galera cluster that scripts/test starts when the machine has galera-4 (see
// scripts/galera): the nodes' connection strings, fresh databases on it, and a node stopped,
// killed and started again, for the tests of corvale on a cluster.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace corvale::testing {

class Cluster {
 public:
  static constexpr int kNodes = 3;

  // The cluster of this test run, or nullopt when scripts/test started none (the machine has no
  // galera-4 or rsync).
  static std::optional<Cluster> FromEnvironment();

  // Makes the cluster whole again after a test stopped or killed nodes: starts every node that
  // is not running and waits until all three are synced in one cluster. Throws when it cannot.
  void Heal() const;
  // Stops node `n` (1 to 3) in order (SIGTERM), kills it (SIGKILL), or starts it again and
  // waits until it has rejoined and is synced. Each waits until it is done; throws on failure.
  void Stop(int n) const;
  void Kill(int n) const;
  void Start(int n) const;
  // Cuts node `n` off from the others: it keeps running outside the primary component and
  // refuses statements (1047) until Heal() lets it back in. Returns once it says it is not ready.
  void Isolate(int n) const;

  // The client port of node `n`.
  int port(int n) const;
  // The connection string that reaches `database` on node `n` as the test user, with the
  // connection parameters `params` ("a=1&b=2") when given.
  std::string Dsn(int n, const std::string& database, const std::string& params = {}) const;
  // A fresh, empty database (dropped first if it exists), made through node 1; returns once
  // every node has it.
  void FreshDatabase(const std::string& database) const;
  // Runs SQL on node `n` as its administrator, after the node has applied what the cluster
  // committed before (wsrep_sync_wait), and returns the output (tab-separated rows). Throws
  // when it fails.
  std::string Sql(int n, const std::string& sql) const;

 private:
  explicit Cluster(std::string dir) : dir_(std::move(dir)) {}
  void Script(const std::vector<std::string>& words) const;

  std::string dir_;
};

}  // namespace corvale::testing

// Skips the test when no cluster runs (the machine has no galera-4); otherwise the cluster is
// made whole first and `cluster` names it.
#define CORVALE_NEED_CLUSTER(cluster)                                                    \
  const auto cluster##_found = ::corvale::testing::Cluster::FromEnvironment();           \
  if (!cluster##_found) GTEST_SKIP() << "no Galera cluster (galera-4 is not installed)"; \
  const ::corvale::testing::Cluster& cluster = *cluster##_found;                         \
  cluster.Heal()
