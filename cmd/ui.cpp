#include "cmd/ui.hpp"

#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <memory>

#include "cmd/root.hpp"
#include "lib/base/quote.hpp"
#include "lib/base/unique_fd.hpp"
#include "lib/http/engine.hpp"
#include "lib/http/mode.hpp"
#include "lib/tmpl/directory_loader.hpp"
#include "lib/tmpl/template_set.hpp"
#include "lib/tmpl/tree_loader.hpp"
#include "render/render.hpp"
#include "store/additions.hpp"
#include "store/client.hpp"
#include "store/mail_tables.hpp"
#include "ui/handler/get_index.hpp"
#include "ui/manage/app.hpp"
#include "ui/manage/names.hpp"
#include "ui/manage/routes.hpp"
#include "ui/manage/settings.hpp"
#include "ui/manage/templates.hpp"
#include "ui/templates.hpp"

namespace corvale::cmd {

bool uiDebug = false;
std::string uiAddr = "tcp:localhost:8080";

namespace {

// An operator's line on standard output, out before anything the server writes.
void say(std::string_view line) { std::cout << line << '\n' << std::flush; }

// "what path: cause" for a failed system call, with its errno kept as the code.
base::Error os_error(std::string_view what, const std::string& path, int err) {
  return base::Error(fmt::format("{} {}: {}", what, path, std::strerror(err)),
                     std::error_code(err, std::generic_category()));
}

// Whether a server is listening on the socket at `path` (which fits a socket address). A
// connection attempt is taken, or waits in a full backlog, when one is, and is refused when the
// socket was left by a process that has gone. Any other failure is returned: such a socket is
// not known to be stale.
std::expected<bool, base::Error> is_listened_on(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  // Non-blocking, so a server too busy to take the connection cannot hold up the start.
  const base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return std::unexpected(os_error("socket for", path, errno));
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return true;
  if (errno == EAGAIN || errno == EINPROGRESS) return true;
  if (errno == ECONNREFUSED) return false;
  return std::unexpected(os_error("connect", path, errno));
}

// Makes room for the socket at `path`: a socket left there by an earlier run is removed; a
// socket that a running server listens on, and anything that is not a socket, stay where they
// are and are reported, since they are not ours to delete.
std::expected<void, base::Error> clear_socket_path(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(os_error("stat", path, errno));
  }
  if (!S_ISSOCK(st.st_mode)) {
    return std::unexpected(
        base::Error(fmt::format("listen unix {}: the path exists and is not a socket; corvale only "
                                "replaces a socket left by an earlier run",
                                path)));
  }
  // The listener cannot bind a path longer than a socket address holds and says so itself; a
  // file there cannot be checked and is left alone.
  if (path.size() >= sizeof(sockaddr_un::sun_path)) return {};
  auto listened = is_listened_on(path);
  if (!listened) return std::unexpected(listened.error());
  if (*listened) {
    return std::unexpected(
        base::Error(fmt::format("listen unix {}: another server is listening on this socket", path),
                    std::error_code(EADDRINUSE, std::generic_category())));
  }
  if (unlink(path.c_str()) != 0) return std::unexpected(os_error("remove", path, errno));
  return {};
}

}  // namespace

std::expected<void, base::Error> ui(cli::Command&, std::span<const std::string>) {
  // Management is off unless asked for; then nothing below differs from the plain server but
  // what it adds.
  auto manage = ui::manage::BoolSetting(setting, "ui.manage", false);
  if (!manage) return std::unexpected(manage.error());
  std::shared_ptr<ui::manage::App> app;
  if (*manage) {
    auto settings = ui::manage::LoadSettings(setting, kDefaultDsn);
    if (!settings) return std::unexpected(settings.error());
    // The store connects on first use: a database that is down does not stop the server.
    auto client = store::Open("mysql", settings->dsn);
    if (!client) return std::unexpected(client.error());
    // Management's own tables must be there; when the database cannot be asked now, the pages
    // answer 503 until it can, and a missing table is reported by the request that meets it.
    auto missing = store::MissingAdditions(**client);
    if (missing && !missing->empty()) {
      return std::unexpected(base::Error("ui: " + store::MissingAdvice(*missing)));
    }
    if (!missing) {
      std::cerr << "ui: the database cannot be reached to check its tables: "
                << missing.error().message() << '\n';
    } else if (auto filled = store::FillDomainUnicode(**client, ui::manage::UnicodeDomain);
               !filled) {
      // Domains made by another program get their Unicode form here; without it only mail to
      // their A-label form is taken, as before.
      std::cerr << "ui: " << filled.error().message() << '\n';
    }
    if (settings->random_key) {
      std::cerr << "ui: no ui.session_key is set: sessions are signed with a key made for this "
                   "process and end when it stops\n";
    }
    app = std::make_shared<ui::manage::App>(std::move(*settings), std::move(*client));
  }

  if (!uiDebug) http::SetMode(http::Mode::kRelease);
  auto engine = http::Engine::Default();
  engine->SetSecureJsonPrefix(")]}',\n");
  engine->SetMaxMultipartMemory(8 << 20);

  std::shared_ptr<tmpl::TemplateSet> set;
  if (uiDebug) {
    say("debug mode");
    auto loader = tmpl::DirectoryLoader::Create("ui/templates/");
    if (!loader) return std::unexpected(loader.error());
    std::vector<std::shared_ptr<const tmpl::Loader>> loaders{*loader};
    if (app) {
      auto pages = tmpl::DirectoryLoader::Create("ui/manage/templates/");
      if (!pages) return std::unexpected(pages.error());
      loaders.push_back(*pages);
    }
    set = std::make_shared<tmpl::TemplateSet>("html", std::move(loaders));
    set->SetDebug(true);
  } else {
    say("release mode");
    auto templates = ui::TemplateFiles().Sub("templates");
    if (!templates) return std::unexpected(templates.error());
    std::vector<std::shared_ptr<const tmpl::Loader>> loaders{
        std::make_shared<tmpl::TreeLoader>(*templates)};
    if (app) {
      auto pages = ui::manage::TemplateFiles().Sub("templates");
      if (!pages) return std::unexpected(pages.error());
      loaders.push_back(std::make_shared<tmpl::TreeLoader>(*pages));
    }
    set = std::make_shared<tmpl::TemplateSet>("html", std::move(loaders));
  }
  engine->SetHtmlRenderer(ui::handler::HtmlRenderer(render::TemplateRenderer(set)));

  engine->Static("/assets/", "./assets/");
  // With management on, "/" leads to the management pages instead of the greeting page.
  if (app) {
    ui::manage::Register(*engine, app);
  } else {
    engine->GET("/", {"ui/handler.GETIndex", ui::handler::GETIndex});
  }

  if (uiAddr.size() >= 4 && uiAddr.starts_with("tcp:")) {
    const std::string address = uiAddr.substr(4);
    say("listening on " + address);
    return engine->RunTcp(address);
  }
  if (uiAddr.size() >= 5 && uiAddr.starts_with("unix:")) {
    const std::string path = uiAddr.substr(5);
    if (auto cleared = clear_socket_path(path); !cleared) return cleared;
    say("listening on " + path);
    return engine->RunUnix(path);
  }
  return {};  // neither prefix: nothing to serve
}

void register_ui(cli::Command& root) {
  auto& cmd = root.add_command(
      std::make_unique<cli::Command>("ui", "serves the management ui over http", "", ui));
  cmd.local_flags().add_bool("debug", 0, false, "enable dev mode", &uiDebug);
  cmd.local_flags().add_string("addr", 0, "tcp:localhost:8080",
                               "either tcp: or unix: e.g. tcp:localhost:3030 unix:/tmp/listen.sock",
                               &uiAddr);
}

}  // namespace corvale::cmd
