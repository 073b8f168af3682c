// The shared object exports the library's C functions and nothing else.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>

namespace {

// Returns an empty set when the pipe cannot be opened or nm prints nothing, which then fails the
// comparison with the expected names.
std::set<std::string> DefinedDynamicSymbols(const std::string& library) {
  std::set<std::string> names;
  const std::string command = "nm -D --defined-only --format=posix '" + library + "'";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return names;
  char line[512];
  while (fgets(line, sizeof line, pipe)) {
    std::string entry(line);
    // The posix format puts the symbol name first on each line, so the text before the first space
    // is the name.
    names.insert(entry.substr(0, entry.find(' ')));
  }
  pclose(pipe);
  return names;
}

TEST(Exports, AreExactlyTheLibraryFunctions) {
  const std::set<std::string> expected = {
      "kestrune_aec_create",
      "kestrune_aec_process",
      "kestrune_aec_reset",
      "kestrune_aec_destroy",
      "kestrune_aec_push_render",
      "kestrune_aec_read_render",
      "kestrune_aec_clear_render",
      "kestrune_aec_process_timed",
      "kestrune_aec_process_unreferenced",
      "kestrune_aec_stats",
      "kestrune_aec_diagnostic_frame",
      "kestrune_aec_bootstrap_ready",
  };
  // Set equality catches both a missing function and an extra exported symbol.
  EXPECT_EQ(DefinedDynamicSymbols(KESTRUNE_AEC_LIBRARY), expected);
}

}  // namespace
