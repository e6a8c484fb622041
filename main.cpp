// corvale: keeps a mail host's database and serves its management UI.
#include "cmd/root.hpp"
#include "store/runtime.hpp"

int main(int argc, char** argv) {
  corvale::store::InitRuntime();
  corvale::cmd::Execute(argc, argv);
  return 0;
}
