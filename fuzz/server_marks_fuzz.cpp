// What the live layer reads back from any client's or module's text on a sound server: a relayed
// property is taken only from a four-character key and plain decimal digits that fit 32 bits,
// and a module's publishing token is a piece of its arguments holding no space or quote.
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "kestrune_pulse/facts.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  // The first line is a key, the rest its value; the whole text is also a module's arguments.
  const size_t newline = text.find('\n');
  const std::string key = text.substr(0, newline);
  const std::string value = newline == std::string::npos ? "" : text.substr(newline + 1);
  namespace live = kestrune::platform::live;
  if (const auto relayed = live::ParseRelayedProperty(key, value)) {
    FUZZ_CHECK(!value.empty());
    for (char c : value) FUZZ_CHECK(c >= '0' && c <= '9');
    FUZZ_CHECK(relayed->value == std::stoull(value));  // it fits 32 bits: no overflow here
    const std::string code = key.substr(key.size() - 4);
    uint32_t selector = 0;
    for (char c : code) selector = (selector << 8) | static_cast<unsigned char>(c);
    FUZZ_CHECK(relayed->selector == selector);
  }
  const std::string token = live::PublishedByToken(text);
  FUZZ_CHECK(token.find_first_of(" '\"") == std::string::npos);
  if (!token.empty()) FUZZ_CHECK(text.find(token) != std::string::npos);
  return 0;
}
