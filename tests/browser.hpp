// A headless Chromium that a test drives as a user would: open a page, fill in and send its
// forms, read what it shows, and keep a screenshot. It speaks the browser's DevTools protocol
// over a pipe (--remote-debugging-pipe: JSON messages ended by a NUL byte on descriptors 3 and
// 4), so nothing else is needed than the browser itself.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace corvale::testing {

// The Chromium found on the PATH (or named by CORVALE_CHROMIUM); empty when there is none.
std::string FindChromium();

// The words that run Chromium headless on the profile directory `profile` and keep it off the
// network (and let it run as root, which it refuses otherwise).
std::vector<std::string> ChromiumFlags(const std::string& profile);

// The path of the screenshot `name` in tests/artefacts/ of the build directory (made when
// missing).
std::string Artefact(const std::string& name);

class HeadlessBrowser {
 public:
  // Starts `program` headless with a fresh profile and the flags that keep it off the network,
  // and opens one empty tab. Throws when it does not start.
  explicit HeadlessBrowser(const std::string& program);
  ~HeadlessBrowser();
  HeadlessBrowser(const HeadlessBrowser&) = delete;
  HeadlessBrowser& operator=(const HeadlessBrowser&) = delete;

  // Loads `url` and waits until the page has loaded.
  void Open(const std::string& url);
  // Runs `script` in the page and returns its value (JSON). Throws on a script error.
  nlohmann::json Eval(const std::string& script);
  // Sets the form field matching the CSS `selector` to `value`.
  void Fill(const std::string& selector, const std::string& value);
  // Clicks the element matching `selector` (a submit button) and waits for the next page.
  void ClickAndWait(const std::string& selector);
  // The text the page shows.
  std::string Text();
  // The page's address now.
  std::string Location();
  // Writes a PNG screenshot of the page to `path`: of the window, or with `whole` of the whole
  // page however long it is.
  void Screenshot(const std::string& path, bool whole = false);
  // Makes the window `width` by `height` CSS pixels, as a screen of that size would show pages
  // (a phone: 390 by 844).
  void SetViewport(int width, int height);

 private:
  nlohmann::json Call(const std::string& method,
                      const nlohmann::json& params = nlohmann::json::object(), bool in_tab = true);
  // Sends a command without waiting for its answer; returns its id.
  int Send(const std::string& method, const nlohmann::json& params, bool in_tab = true);
  // Answers a request the browser was stopped at (Fetch.requestPaused) from the local copy of
  // the file, or fails it as the network would.
  void Serve(const nlohmann::json& paused);
  void WaitForLoad(const std::string& previous_location);

  int pid_ = -1;
  int to_browser_ = -1;
  int from_browser_ = -1;
  std::string profile_;
  std::string pending_;
  std::string session_;
  int next_id_ = 1;
};

}  // namespace corvale::testing
