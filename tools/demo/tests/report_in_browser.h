// Opening the demo's report.html in headless Chromium: which of its images and recordings loaded,
// the rows of its table, and every message of its console. A copy of the page, beside it so that
// its relative links resolve as its own do, gets a script that writes what loaded into the page;
// Chromium prints the page once it is done, and its console on standard error.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

namespace demo_test {

struct LoadedFile {
  std::string kind, src;  // "img" or "audio", the src attribute
  bool loaded = false;    // an image with pixels, a recording with a duration
};

struct PageInBrowser {
  bool ran = false;  // Chromium printed the page with the script's results
  std::vector<LoadedFile> files;
  std::vector<std::string> rows;     // the first cell of each row of the results table
  std::vector<std::string> console;  // the console's messages, as Chromium logs them
  std::string log;                   // Chromium's standard error, for failure messages
};

inline std::string ReadAll(const std::filesystem::path& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Waits for every image and audio element to load or fail, then appends the results as JSON.
constexpr char kLoadCheck[] = R"(<script>
const settled = (element, loaded, events) => new Promise((resolve) => {
  if (loaded()) return resolve();
  for (const event of events) element.addEventListener(event, () => resolve());
});
const checks = [];
for (const img of document.querySelectorAll("img"))
  checks.push(settled(img, () => img.complete, ["load", "error"]).then(() =>
    ({kind: "img", src: img.getAttribute("src"), loaded: img.naturalWidth > 0})));
for (const audio of document.querySelectorAll("audio"))
  checks.push(settled(audio, () => audio.readyState >= 1, ["loadedmetadata", "error"]).then(() =>
    ({kind: "audio", src: audio.getAttribute("src"), loaded: audio.duration > 0})));
Promise.all(checks).then((files) => {
  const rows = [...document.querySelectorAll("#results tbody tr")].map((tr) => tr.cells[0].textContent);
  const out = document.createElement("pre");
  out.id = "load-check";
  out.textContent = JSON.stringify({files, rows});
  document.body.append(out);
});
</script>
)";

inline PageInBrowser OpenInBrowser(const std::filesystem::path& report) {
  namespace fs = std::filesystem;
  PageInBrowser page;
  std::string html = ReadAll(report);
  const size_t body_end = html.rfind("</body>");
  if (body_end == std::string::npos) return page;
  html.insert(body_end, kLoadCheck);
  const fs::path copy = report.parent_path() / "report-load-check.html";
  std::ofstream(copy) << html;
  std::string scratch = (fs::temp_directory_path() / "report-browser-XXXXXX").string();
  if (mkdtemp(scratch.data()) == nullptr) return page;
  const fs::path dom = fs::path(scratch) / "dom.html", log = fs::path(scratch) / "log.txt";
  const std::string command =
      "timeout 60 chromium --headless --no-sandbox --disable-gpu --disable-quic --no-first-run "
      "--disable-background-networking --disable-component-update --disable-sync "
      "--user-data-dir='" +
      scratch +
      "/profile' --enable-logging=stderr --v=0 "
      "--virtual-time-budget=20000 --dump-dom 'file://" +
      copy.string() + "' >'" + dom.string() + "' 2>'" + log.string() + "'";
  const int status = std::system(command.c_str());
  const std::string printed = ReadAll(dom);
  page.log = ReadAll(log);
  fs::remove(copy);
  fs::remove_all(scratch);
  for (size_t at = page.log.find(":CONSOLE"); at != std::string::npos;
       at = page.log.find(":CONSOLE", at + 1))
    page.console.push_back(page.log.substr(at, page.log.find('\n', at) - at));
  const std::string open = "<pre id=\"load-check\">";
  const size_t from = printed.find(open);
  const size_t to = printed.find("</pre>", from);
  if (status != 0 || from == std::string::npos || to == std::string::npos) return page;
  const nlohmann::json results =
      nlohmann::json::parse(printed.substr(from + open.size(), to - from - open.size()));
  for (const nlohmann::json& file : results["files"])
    page.files.push_back({file["kind"], file["src"], file["loaded"]});
  page.rows = results["rows"].get<std::vector<std::string>>();
  page.ran = true;
  return page;
}

// The demo's report in `folder` shows the run: links only to files of the folder, by name; the two
// spectrograms and every recording load in the browser; its table has a row for each step; its
// console stays empty.
inline void ExpectReportShowsTheRun(const std::filesystem::path& folder,
                                    const std::vector<std::string>& steps,
                                    const std::vector<std::string>& recordings) {
  const std::string html = ReadAll(folder / "report.html");
  const std::regex link(R"re((src|href)="([^"]*)")re");
  for (std::sregex_iterator at(html.begin(), html.end(), link), end; at != end; ++at) {
    const std::string target = (*at)[2];
    EXPECT_EQ(target.find_first_of("/:?#%"), std::string::npos) << target;
    EXPECT_TRUE(std::filesystem::is_regular_file(folder / target)) << target;
  }
  const PageInBrowser page = OpenInBrowser(folder / "report.html");
  ASSERT_TRUE(page.ran) << page.log;
  std::vector<LoadedFile> expected{{"img", "microphone-bypassed.png", true},
                                   {"img", "microphone-processed.png", true}};
  for (const std::string& recording : recordings) expected.push_back({"audio", recording, true});
  EXPECT_EQ(page.files.size(), expected.size());
  for (const LoadedFile& file : expected) {
    const bool found = std::any_of(page.files.begin(), page.files.end(), [&](const LoadedFile& f) {
      return f.kind == file.kind && f.src == file.src && f.loaded;
    });
    EXPECT_TRUE(found) << file.kind << " " << file.src << " did not load";
  }
  EXPECT_EQ(page.rows, steps);
  EXPECT_EQ(page.console, std::vector<std::string>{}) << page.log;
}

}  // namespace demo_test
