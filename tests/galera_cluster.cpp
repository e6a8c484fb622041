#include "tests/galera_cluster.hpp"

#include <cstdlib>
#include <stdexcept>
#include <vector>

#include "tests/process.hpp"

namespace corvale::testing {

std::optional<Cluster> Cluster::FromEnvironment() {
  const char* dir = std::getenv("CORVALE_GALERA_DIR");
  if (dir == nullptr || *dir == '\0') return std::nullopt;
  return Cluster(dir);
}

void Cluster::Script(const std::vector<std::string>& words) const {
  std::vector<std::string> args{source_dir() + "/scripts/galera"};
  args.insert(args.end(), words.begin(), words.end());
  const Outcome o = run({.args = args, .program = "/bin/bash"});
  if (o.status != 0) {
    std::string what;
    for (const auto& w : words) what += " " + w;
    throw std::runtime_error("scripts/galera" + what + ": " + o.err);
  }
}

void Cluster::Heal() const { Script({"start", dir_}); }
void Cluster::Stop(int n) const { Script({"stop", dir_, std::to_string(n)}); }
void Cluster::Kill(int n) const { Script({"kill", dir_, std::to_string(n)}); }
void Cluster::Start(int n) const { Script({"start", dir_, std::to_string(n)}); }
void Cluster::Isolate(int n) const { Script({"isolate", dir_, std::to_string(n)}); }

int Cluster::port(int n) const {
  const std::string name = "CORVALE_GALERA_PORT_" + std::to_string(n);
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) throw std::runtime_error(name + " is not set");
  return std::atoi(v);
}

std::string Cluster::Dsn(int n, const std::string& database, const std::string& params) const {
  return "corvale:corvale@tcp(127.0.0.1:" + std::to_string(port(n)) + ")/" + database +
         (params.empty() ? "" : "?" + params);
}

void Cluster::FreshDatabase(const std::string& database) const {
  Sql(1, "DROP DATABASE IF EXISTS `" + database + "`; CREATE DATABASE `" + database + "`");
  // The other nodes apply it a moment later; a read that waits for the cluster's writes
  // returns once they have.
  for (int n = 2; n <= kNodes; ++n) {
    if (Sql(n, "SELECT COUNT(*) FROM INFORMATION_SCHEMA.SCHEMATA WHERE SCHEMA_NAME = '" + database +
                   "'") != "1\n")
      throw std::runtime_error("database " + database + " not made on node " + std::to_string(n));
  }
}

std::string Cluster::Sql(int n, const std::string& sql) const {
  // Every statement waits until the node has applied what the cluster committed before it, so
  // that a test reads on one node what it (or corvale) wrote through another.
  const Outcome o = run(
      {.args = {"--no-defaults", "--socket=" + dir_ + "/node" + std::to_string(n) + "/mysqld.sock",
                "-uroot", "--batch", "--skip-column-names", "-e",
                "SET SESSION wsrep_sync_wait = 15; " + sql},
       .program = "/usr/bin/mariadb"});
  if (o.status != 0) throw std::runtime_error("node " + std::to_string(n) + ": " + o.err);
  return o.out;
}

}  // namespace corvale::testing
