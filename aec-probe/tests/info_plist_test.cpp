// The built probe carries its information property list in its own section, and the bundle's
// settings are the ones the host and the system look for.
#include <elf.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

namespace {

// A file that cannot be opened gives an empty string, which Section then turns away by its size
// check.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The bytes of a named section of a 64-bit ELF file, if it has one.
std::optional<std::string> Section(const std::string& elf, const std::string& name) {
  Elf64_Ehdr header;
  if (elf.size() < sizeof header) return std::nullopt;
  // Headers are copied out rather than cast in place, because the string's bytes carry no
  // alignment promise for the ELF structs.
  std::memcpy(&header, elf.data(), sizeof header);
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64)
    return std::nullopt;
  // Steps by the entry size the file itself declares, not by sizeof.
  auto section = [&](size_t index) {
    Elf64_Shdr s;
    std::memcpy(&s, elf.data() + header.e_shoff + index * header.e_shentsize, sizeof s);
    return s;
  };
  // Section headers hold no names, only offsets (sh_name) into this string table, so it has to be
  // found first.
  const Elf64_Shdr names = section(header.e_shstrndx);
  for (size_t i = 0; i < header.e_shnum; ++i) {
    Elf64_Shdr s = section(i);
    // The comparison runs to the table entry's terminating NUL, so a longer name that merely
    // starts with the wanted one does not match.
    if (elf.c_str() + names.sh_offset + s.sh_name == name)
      return elf.substr(s.sh_offset, s.sh_size);
  }
  return std::nullopt;
}

// The string value of a key in a flat property list.
std::string Value(const std::string& plist, const std::string& key) {
  size_t at = plist.find("<key>" + key + "</key>");
  if (at == std::string::npos) return "<missing>";
  size_t open = plist.find("<string>", at), close = plist.find("</string>", at);
  if (open == std::string::npos || close == std::string::npos) return "<not a string>";
  // 8 is the length of "<string>": with open at 100 and close at 112, the value is the 4
  // characters from 108.
  return plist.substr(open + 8, close - open - 8);
}

TEST(InfoPlist, TheBuiltProgramCarriesItsPropertyList) {
  std::optional<std::string> embedded = Section(ReadFile(KESTRUNE_AEC_PROBE), "__info_plist");
  ASSERT_TRUE(embedded.has_value());
  // Byte for byte, so even a changed line ending in the embedded copy fails.
  EXPECT_EQ(*embedded, ReadFile(KESTRUNE_AEC_PROBE_INFO_PLIST));
  EXPECT_EQ(Value(*embedded, "CFBundleIdentifier"), "app.kestrune.aec-prototype");
  EXPECT_EQ(Value(*embedded, "CFBundleName"), "Kestrune Local AEC Probe");
  EXPECT_EQ(Value(*embedded, "LSMinimumSystemVersion"), "13.0");
  EXPECT_EQ(Value(*embedded, "NSMicrophoneUsageDescription"),
            "Validate local microphone processing without saving or uploading audio.");
  EXPECT_EQ(Value(*embedded, "NSAudioCaptureUsageDescription"),
            "Validate the local playback reference without saving or uploading audio.");
}

TEST(InfoPlist, EntitlementsGrantAudioInputAndTheLibrarysCodePages) {
  std::string entitlements = ReadFile(KESTRUNE_AEC_PROBE_ENTITLEMENTS);
  for (const char* key :
       {"com.apple.security.device.audio-input", "com.apple.security.cs.allow-jit",
        "com.apple.security.cs.allow-unsigned-executable-memory"}) {
    size_t at = entitlements.find(std::string("<key>") + key + "</key>");
    ASSERT_NE(at, std::string::npos) << key;
    // 11 is "<key>" plus "</key>", so the search for '<' begins just past the closing tag: for the
    // 31-character allow-jit key, at + 42. Both finds agree only if the next tag is "<true/>";
    // whitespace between is fine, while "<false/>" makes them differ.
    EXPECT_EQ(entitlements.find("<true/>", at), entitlements.find('<', at + std::strlen(key) + 11))
        << key;
  }
}

}  // namespace
