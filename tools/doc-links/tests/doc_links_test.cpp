// Every relative link in the Markdown files of the source tree resolves: to a file or folder that
// exists and, when it names an anchor in a Markdown file, to one of that file's headings (as a
// repository host makes anchors of headings). Links to other sites are not followed; links in
// code are not links.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The lines of a Markdown file outside fenced code blocks, inline code removed; numbered from 1.
std::vector<std::pair<int, std::string>> ProseLines(const fs::path& file) {
  std::vector<std::pair<int, std::string>> lines;
  std::ifstream in(file);
  std::string line, fence;
  for (int number = 1; std::getline(in, line); ++number) {
    const size_t indent = line.find_first_not_of(' ');
    const std::string text = indent == std::string::npos ? "" : line.substr(indent);
    if (fence.empty() && (text.starts_with("```") || text.starts_with("~~~"))) {
      fence = text.substr(0, 3);
      continue;
    }
    if (!fence.empty()) {
      if (text.starts_with(fence)) fence.clear();
      continue;
    }
    lines.emplace_back(number, std::regex_replace(line, std::regex("`[^`]*`"), "``"));
  }
  return lines;
}

// The anchors a repository host makes of a file's headings: lower case, punctuation dropped,
// spaces as hyphens, a repeated one numbered.
std::set<std::string> Anchors(const fs::path& file) {
  std::set<std::string> anchors;
  std::map<std::string, int> seen;
  std::ifstream in(file);
  std::string line, fence;
  const std::regex heading(R"(^#{1,6}\s+(.*?)\s*#*\s*$)");
  while (std::getline(in, line)) {
    if (line.starts_with("```") || line.starts_with("~~~")) {
      fence = fence.empty() ? line.substr(0, 3) : "";
      continue;
    }
    std::smatch match;
    if (!fence.empty() || !std::regex_match(line, match, heading)) continue;
    const std::string text = std::regex_replace(match[1].str(), std::regex(R"(\]\([^)]*\))"), "");
    std::string anchor;
    for (const unsigned char c : text) {
      if (std::isalnum(c) || c == '-' || c == '_' || c >= 0x80)
        anchor += static_cast<char>(std::tolower(c));
      else if (c == ' ')
        anchor += '-';
    }
    const int count = seen[anchor]++;
    anchors.insert(count == 0 ? anchor : anchor + "-" + std::to_string(count));
  }
  return anchors;
}

// Every link of the Markdown files under `root` that does not resolve, as "file:line: target".
std::vector<std::string> DanglingLinks(const fs::path& root) {
  std::vector<std::string> dangling;
  const std::regex link(
      R"re(\]\(\s*<?([^)\s>]+)>?(\s+"[^"]*")?\s*\)|^\s*\[[^\]]+\]:\s*<?(\S+?)>?(\s|$))re");
  for (auto entry = fs::recursive_directory_iterator(root);
       entry != fs::recursive_directory_iterator(); ++entry) {
    const std::string name = entry->path().filename().string();
    if (entry->is_directory() &&
        (name.starts_with(".") || name == "build" || name == "node_modules")) {
      entry.disable_recursion_pending();
      continue;
    }
    if (!entry->is_regular_file() || entry->path().extension() != ".md") continue;
    const fs::path& file = entry->path();
    for (const auto& [number, line] : ProseLines(file)) {
      for (std::sregex_iterator at(line.begin(), line.end(), link), end; at != end; ++at) {
        const std::string target = (*at)[1].matched ? (*at)[1].str() : (*at)[3].str();
        if (std::regex_search(target, std::regex("^[a-zA-Z][a-zA-Z0-9+.-]*:"))) continue;
        const size_t hash = target.find('#');
        const std::string path = target.substr(0, hash);
        const fs::path resolved = path.empty() ? file : file.parent_path() / path;
        bool resolves = fs::exists(resolved);
        if (resolves && hash != std::string::npos && resolved.extension() == ".md")
          resolves = Anchors(resolved).contains(target.substr(hash + 1));
        if (!resolves)
          dangling.push_back(fs::relative(file, root).string() + ":" + std::to_string(number) +
                             ": " + target);
      }
    }
  }
  return dangling;
}

TEST(DocLinks, EveryRelativeLinkOfTheSourceTreeResolves) {
  const std::vector<std::string> dangling = DanglingLinks(KESTRUNE_SOURCE_DIR);
  std::string list;
  for (const std::string& link : dangling) list += link + "\n";
  EXPECT_TRUE(dangling.empty()) << "links that lead nowhere:\n" << list;
}

// The checker itself, on a small tree: what it must find and what it must let be.
TEST(DocLinks, FindsMissingFilesAndAnchorsAndLeavesCodeAndOtherSitesAlone) {
  std::string pattern = (fs::temp_directory_path() / "doc-links-XXXXXX").string();
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  const fs::path root = pattern;
  fs::create_directories(root / "docs");
  fs::create_directories(root / "build");
  std::ofstream(root / "docs/guide.md")
      << "# The guide: `tool`\n\n## First steps\n\n## First steps\n"
         "```sh\n# not a heading\n```\n";
  std::ofstream(root / "build/ignored.md") << "[gone](nowhere.md)\n";
  std::ofstream(root / "README.md")
      << "[ok](docs/guide.md) [ok](docs/guide.md#the-guide-tool) "
         "[ok](docs/guide.md#first-steps-1)\n"
         "[ok](docs/) [ok](#top) ![ok](docs/guide.md \"title\") [ok](https://example.org/x.md)\n"
         "`[code](missing.md)`\n"
         "```\n[code](missing.md)\n```\n"
         "# Top\n"
         "[bad](docs/missing.md) [bad](docs/guide.md#not-a-heading)\n"
         "[bad](#nowhere) [ref]: docs/also-missing.md\n"
         "[ref]: docs/also-missing.md\n";
  const std::vector<std::string> dangling = DanglingLinks(root);
  fs::remove_all(root);
  EXPECT_EQ(dangling,
            (std::vector<std::string>{
                "README.md:8: docs/missing.md", "README.md:8: docs/guide.md#not-a-heading",
                "README.md:9: #nowhere", "README.md:10: docs/also-missing.md"}));
}

}  // namespace
