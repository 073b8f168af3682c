// The world file parser on any text: it answers with a world or with one printable line, and
// never throws, crashes or recurses past the stack.
#include <cstdint>
#include <string>
#include <variant>

#include "config/world.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto parsed = kestrune::platform::ParseWorld(text, "/fuzz/world.json");
  if (const auto* problem = std::get_if<std::string>(&parsed)) {
    FUZZ_CHECK(!problem->empty());
    for (char c : *problem) FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f);
  }
  return 0;
}
