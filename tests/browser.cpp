/*
 * Runs a headless Chromium as a child process and drives it through two pipes, one for commands
 * and one for answers. Page actions become a script or a command that Call passes to Send, then
 * Call reads into pending_ until the message with the same id turns up. Requests for CDN files
 * arrive on the same pipe and are answered by Serve only while a Call is reading, so the polling
 * in WaitForLoad also keeps a page's files coming. The constructor must attach to the tab and
 * store session_ before a command can be addressed to that tab.
 */
#include "tests/browser.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/base64.hpp"
#include "tests/process.hpp"

// POSIX leaves this declaration to the program; it hands the test's own environment to the
// browser.
extern char** environ;

namespace corvale::testing {

std::string Artefact(const std::string& name) {
  const auto dir = std::filesystem::path(corvale_binary()).parent_path() / "tests" / "artefacts";
  std::filesystem::create_directories(dir);
  return (dir / name).string();
}

namespace {

// The copy of a CDN file that scripts/page-assets keeps (empty when there is none).
std::string PageAsset(const std::string& url) {
  static constexpr std::string_view kScheme = "https://";
  // The URL becomes a path below the asset directory, so one with ".." in it is refused.
  if (!url.starts_with(kScheme) || url.find("..") != std::string::npos) return {};
  const auto path = std::filesystem::path(source_dir()) / ".deps" / "page-assets" /
                    url.substr(kScheme.size(), url.find_first_of("?#") - kScheme.size());
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

std::string FindChromium() {
  // A variable set to the empty string counts as unset; a value is returned without checking that
  // the program exists.
  if (const char* p = std::getenv("CORVALE_CHROMIUM"); p != nullptr && *p != '\0') return p;
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  for (std::size_t at = 0; at <= dirs.size();) {
    // The last entry has no colon after it, so npos is brought down to the length. For "/a:/b" the
    // entries start at 0 and 3, and then at = 6 exceeds the length 5 and ends the loop.
    const auto next = std::min(dirs.find(':', at), dirs.size());
    for (const char* name : {"chromium", "chromium-browser"}) {
      const std::string candidate = dirs.substr(at, next - at) + "/" + name;
      if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    at = next + 1;
  }
  return {};
}

std::vector<std::string> ChromiumFlags(const std::string& profile) {
  std::vector<std::string> flags{"--headless",
                                 "--disable-gpu",
                                 "--disable-quic",
                                 "--no-first-run",
                                 "--disable-background-networking",
                                 "--disable-component-update",
                                 "--disable-sync",
                                 "--disable-extensions",
                                 "--user-data-dir=" + profile};
  if (geteuid() == 0) flags.insert(flags.begin(), "--no-sandbox");
  return flags;
}

HeadlessBrowser::HeadlessBrowser(const std::string& program) {
  // mkdtemp writes the chosen name over the X's, so this has to be a writable array.
  char pattern[] = "/tmp/corvale-chromium-XXXXXX";
  if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
  profile_ = pattern;
  int commands[2], answers[2];
  if (pipe(commands) != 0 || pipe(answers) != 0) throw std::runtime_error("pipe failed");
  std::vector<std::string> args = ChromiumFlags(profile_);
  args.insert(args.begin(), program);
  args.insert(args.end(), {"--remote-debugging-pipe", "--window-size=1280,900"});
  // These pointers borrow the strings in args, which must not change or go away before posix_spawn
  // has run.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child reads commands on 3 and writes answers on 4, so it gets the opposite ends to those
  // kept here.
  posix_spawn_file_actions_adddup2(&actions, commands[0], 3);
  posix_spawn_file_actions_adddup2(&actions, answers[1], 4);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(commands[0]);
  ::close(answers[1]);
  // With the child's ends closed on this side, a read reports end of file once the browser is
  // gone, and Call can throw instead of waiting for its deadline.
  to_browser_ = commands[1];
  from_browser_ = answers[0];
  if (rc != 0) throw std::runtime_error("cannot start " + program);
  // No tab session exists yet, so these two commands go to the browser itself. "flatten" lets
  // later tab commands share this pipe, told apart by the sessionId that Send adds.
  const nlohmann::json target = Call("Target.createTarget", {{"url", "about:blank"}}, false);
  const nlohmann::json attached =
      Call("Target.attachToTarget", {{"targetId", target["targetId"]}, {"flatten", true}}, false);
  session_ = attached["sessionId"];
  Call("Page.enable");
  Call("Runtime.enable");
  // The pages' stylesheet and script come from a CDN, which the browser cannot reach here: the
  // browser asks for them and is given the local copies (see Serve).
  Call("Fetch.enable", {{"patterns", {{{"urlPattern", "https://cdn.jsdelivr.net/*"}}}}});
}

HeadlessBrowser::~HeadlessBrowser() {
  if (to_browser_ >= 0) ::close(to_browser_);
  if (from_browser_ >= 0) ::close(from_browser_);
  // A pid of -1 passed to kill would signal every process the user may signal.
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  // The wait above comes first because a running browser could still write to its profile. The
  // error code keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(profile_, ec);
}

int HeadlessBrowser::Send(const std::string& method, const nlohmann::json& params, bool in_tab) {
  const int id = next_id_++;
  nlohmann::json message = {{"id", id}, {"method", method}, {"params", params}};
  if (in_tab) message["sessionId"] = session_;
  std::string text = message.dump();
  // NUL ends a message; it cannot occur inside one, since dump writes control characters as
  // escapes.
  text += '\0';
  // A write may take only part of the text, as with a large file body, so the rest is sent in
  // further rounds.
  for (std::size_t sent = 0; sent < text.size();) {
    const ssize_t n = ::write(to_browser_, text.data() + sent, text.size() - sent);
    if (n <= 0) throw std::runtime_error("the browser went away");
    sent += static_cast<std::size_t>(n);
  }
  return id;
}

// Runs inside Call's read loop and therefore uses Send: a nested Call would read and drop the
// answer the outer one is waiting for.
void HeadlessBrowser::Serve(const nlohmann::json& paused) {
  const std::string url = paused["request"].value("url", "");
  const std::string body = PageAsset(url);
  // An empty local file is treated like a missing one.
  if (body.empty()) {
    Send("Fetch.failRequest",
         {{"requestId", paused["requestId"]}, {"errorReason", "InternetDisconnected"}});
    return;
  }
  const std::string type = url.ends_with(".css") ? "text/css" : "text/javascript";
  // The protocol wants the body in base64. The "*" header lets a page from another origin use the
  // file when it requests it with CORS.
  Send("Fetch.fulfillRequest", {{"requestId", paused["requestId"]},
                                {"responseCode", 200},
                                {"responseHeaders",
                                 {{{"name", "Content-Type"}, {"value", type}},
                                  {{"name", "Access-Control-Allow-Origin"}, {"value", "*"}}}},
                                {"body", EncodeBase64(body)}});
}

nlohmann::json HeadlessBrowser::Call(const std::string& method, const nlohmann::json& params,
                                     bool in_tab) {
  const int id = Send(method, params, in_tab);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (true) {
    // Answers and events come as NUL-ended messages; of the events only requests for the
    // CDN's files are acted on (the answers to those acts are passed over like the rest).
    for (auto end = pending_.find('\0'); end != std::string::npos; end = pending_.find('\0')) {
      // Parsing without exceptions yields a discarded value for malformed text, which is not an
      // object and so is skipped below.
      const nlohmann::json got = nlohmann::json::parse(pending_.substr(0, end), nullptr, false);
      pending_.erase(0, end + 1);
      if (got.is_object() && got.value("method", "") == "Fetch.requestPaused") {
        Serve(got["params"]);
        continue;
      }
      // Events carry no id and get -1, which matches no command because ids count up from 1.
      if (got.is_object() && got.value("id", -1) == id) {
        if (got.contains("error")) throw std::runtime_error(method + ": " + got["error"].dump());
        return got.value("result", nlohmann::json::object());
      }
    }
    if (std::chrono::steady_clock::now() > deadline)
      throw std::runtime_error(method + ": no answer");
    pollfd p{from_browser_, POLLIN, 0};
    // A timeout or an interrupted poll goes round again, so the deadline is looked at about once a
    // second while the browser is silent.
    if (::poll(&p, 1, 1000) <= 0) continue;
    char buf[65536];
    const ssize_t n = ::read(from_browser_, buf, sizeof buf);
    if (n <= 0) throw std::runtime_error("the browser went away");
    // One read may hold several messages or end in the middle of one; the unfinished tail stays in
    // pending_, even for the next Call.
    pending_.append(buf, static_cast<std::size_t>(n));
  }
}

nlohmann::json HeadlessBrowser::Eval(const std::string& script) {
  // The result comes back as plain JSON rather than a handle to an object, and a promise is waited
  // for first.
  const nlohmann::json r =
      Call("Runtime.evaluate",
           {{"expression", script}, {"returnByValue", true}, {"awaitPromise", true}});
  if (r.contains("exceptionDetails"))
    throw std::runtime_error("script failed: " + r["exceptionDetails"].dump());
  // A script that yields undefined has no "value" in its result, so the caller gets null.
  return r["result"].value("value", nlohmann::json());
}

std::string HeadlessBrowser::Location() { return Eval("location.href").get<std::string>(); }

// Loading is recognised by a marker on window, which a new document lacks, so going to the same
// address again works too. The empty first tab also lacks it and is complete, hence the test for
// about:blank.
void HeadlessBrowser::WaitForLoad(const std::string& previous_location) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    try {
      const nlohmann::json state =
          Eval("[location.href, document.readyState, window.__corvale_old === true]");
      // A new document has no marker; it is there once it has loaded.
      if (!state[2].get<bool>() && state[1] == "complete" &&
          (previous_location.empty() || state[0] != "about:blank")) {
        // Marks this document as seen, so that the next wait can tell it from its successor.
        Eval("window.__corvale_old = true");
        return;
      }
    } catch (const std::runtime_error&) {
      // The page is between documents.
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  throw std::runtime_error("the page did not load (after " + previous_location + ")");
}

void HeadlessBrowser::Open(const std::string& url) {
  const std::string before = Location();
  Call("Page.navigate", {{"url", url}});
  WaitForLoad(before);
}

void HeadlessBrowser::Fill(const std::string& selector, const std::string& value) {
  // Dumping selector and value as JSON turns them into quoted script strings: a"b becomes "a\"b".
  // Setting e.value this way fires no input or change event.
  const nlohmann::json found = Eval(
      "(() => { const e = document.querySelector(" + nlohmann::json(selector).dump() +
      "); if (!e) return false; e.value = " + nlohmann::json(value).dump() + "; return true; })()");
  if (!found.is_boolean() || !found.get<bool>()) throw std::runtime_error("no field " + selector);
}

void HeadlessBrowser::ClickAndWait(const std::string& selector) {
  const std::string before = Location();
  // The click is put off until the script has returned; otherwise the navigation it starts could
  // cut off the answer to this Eval.
  const nlohmann::json found =
      Eval("(() => { const e = document.querySelector(" + nlohmann::json(selector).dump() +
           "); if (!e) return false; setTimeout(() => e.click(), 0); return true; })()");
  if (!found.is_boolean() || !found.get<bool>())
    throw std::runtime_error("nothing to click at " + selector);
  WaitForLoad(before);
}

std::string HeadlessBrowser::Text() { return Eval("document.body.innerText").get<std::string>(); }

void HeadlessBrowser::Screenshot(const std::string& path, bool whole) {
  const nlohmann::json shot =
      Call("Page.captureScreenshot", {{"format", "png"}, {"captureBeyondViewport", whole}});
  std::ofstream(path, std::ios::binary) << DecodeBase64(shot["data"].get<std::string>());
}

void HeadlessBrowser::SetViewport(int width, int height) {
  // A scale factor of 1 makes one screenshot pixel per CSS pixel. Widths below 600 count as
  // mobile: 390 does, 1280 does not.
  Call("Emulation.setDeviceMetricsOverride",
       {{"width", width}, {"height", height}, {"deviceScaleFactor", 1}, {"mobile", width < 600}});
}

}  // namespace corvale::testing
