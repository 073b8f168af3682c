/*
 * Turns the argument list into an Options value or throws a Failure. The argument count picks one
 * of two word tables, so a word that needs a process id is rejected without one, and a word that
 * stands alone is rejected with one. The mode comes from the matching row, the id from
 * ParseProcessId.
 */
#include "options.h"

#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "conventions.h"

namespace kestrune::probe {
namespace {

struct OptionWord {
  const char* word;
  Mode mode;
};

constexpr OptionWord kAlone[] = {
    {"--capabilities", Mode::kCapabilities},
    {"--applications", Mode::kApplications},
    {"--raw-microphone", Mode::kRawMicrophone},
};

constexpr OptionWord kWithProcess[] = {
    {"--observe-pid", Mode::kObservePid},
    {"--capture-app-pid", Mode::kCaptureAppPid},
    {"--source-app-pid", Mode::kSourceAppPid},
    {"--capture-default-output", Mode::kCaptureDefaultOutput},
    {"--route-default-output", Mode::kRouteDefaultOutput},
    {"--source-pid", Mode::kSourcePid},
};

template <size_t N>
const OptionWord* Find(const OptionWord (&table)[N], const char* word) {
  for (const OptionWord& option : table)
    if (std::strcmp(option.word, word) == 0) return &option;
  return nullptr;
}

}  // namespace

pid_t ParseProcessId(const char* text) {
  std::string_view view(text);
  int64_t value = 0;
  auto [end, error] = std::from_chars(view.data(), view.data() + view.size(), value, 10);
  // from_chars accepts no leading space or plus sign and stops at the first foreign character, so
  // the end check rejects "12x". The range is tested on the 64-bit value, before the cast:
  // 4294967298 would otherwise narrow to process 2.
  if (view.empty() || error != std::errc() || end != view.data() + view.size() || value < 2 ||
      value > 2147483647 || value == getpid())
    throw Failure{"invalid-source"};
  return static_cast<pid_t>(value);
}

Options ParseCommandLine(int argc, const char* const* argv) {
  Options options;
  if (argc == 2) {
    const OptionWord* option = Find(kAlone, argv[1]);
    if (option == nullptr) throw Failure{"explicit-source-required"};
    options.mode = option->mode;
    return options;
  }
  if (argc == 3) {
    const OptionWord* option = Find(kWithProcess, argv[1]);
    if (option == nullptr) throw Failure{"explicit-source-required"};
    options.mode = option->mode;
    options.pid = ParseProcessId(argv[2]);
    return options;
  }
  throw Failure{"explicit-source-required"};
}

}  // namespace kestrune::probe
