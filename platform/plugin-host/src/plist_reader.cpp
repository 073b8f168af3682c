/*
 * Turns property-list XML into a tree of `PlistValue` by recursive descent, moving one cursor over
 * the caller's text without building a token list. `Document` checks the `<plist>` wrapper,
 * `Value` bounds the depth, and `NestedValue` picks a branch by the literal opening tag and goes
 * back through `Value` for the items of arrays and dictionaries. A failure below `Document`
 * records its message in `problem_` and returns false up the call chain, so the cursor stays where
 * parsing stopped and `Document` can add that byte position.
 */
#include "plist_reader.h"

#include <cctype>
#include <cstring>

namespace kestrune::platform {

namespace {

class PlistParser {
 public:
  explicit PlistParser(const std::string& xml) : xml_(xml) {}

  std::variant<PlistValue, std::string> Document() {
    SkipMisc();
    // Matched without the closing bracket so that attributes, such as a version, are passed over
    // by the next step.
    if (!Consume("<plist")) return Problem("no <plist> element");
    if (!SkipPast(">")) return Problem("unterminated <plist> tag");
    PlistValue root;
    if (!Value(root)) return Problem(problem_);
    SkipMisc();
    // Text after this closing tag is not looked at.
    if (!Consume("</plist>")) return Problem("expected </plist>");
    return root;
  }

 private:
  std::string Problem(const std::string& what) const {
    return "Info.plist: " + what + " (at byte " + std::to_string(pos_) + ")";
  }

  bool Fail(const std::string& what) {
    problem_ = what;
    return false;
  }

  void SkipSpace() {
    while (pos_ < xml_.size() && std::isspace(static_cast<unsigned char>(xml_[pos_]))) ++pos_;
  }

  // Whitespace, the XML declaration, the document type and comments.
  void SkipMisc() {
    for (;;) {
      SkipSpace();
      // The order matters: `<!` is also a prefix of `<!--`, and taking that branch for a comment
      // would stop at the first `>` inside it. An unterminated construct puts the cursor at the
      // end of the text, where no prefix matches, so the loop still ends.
      if (Starts("<?")) {
        SkipPast("?>");
      } else if (Starts("<!--")) {
        SkipPast("-->");
      } else if (Starts("<!")) {
        SkipPast(">");
      } else {
        return;
      }
    }
  }

  // Needs `pos_` to be at most the text's size, since `compare` throws beyond it. `Consume`
  // advances only over matched text and `SkipPast` stops at the size, which keeps this true.
  bool Starts(const char* text) const { return xml_.compare(pos_, std::strlen(text), text) == 0; }

  bool Consume(const char* text) {
    if (!Starts(text)) return false;
    pos_ += std::strlen(text);
    return true;
  }

  bool SkipPast(const char* text) {
    const std::size_t at = xml_.find(text, pos_);
    if (at == std::string::npos) {
      pos_ = xml_.size();
      return false;
    }
    pos_ = at + std::strlen(text);
    return true;
  }

  // The text up to `closing`, with the five predefined entities decoded.
  bool Text(const char* closing, std::string& out) {
    const std::size_t end = xml_.find(closing, pos_);
    if (end == std::string::npos) return Fail(std::string("missing ") + closing);
    out.clear();
    // Decodes in one pass, so a decoded ampersand is not read again: `&amp;lt;` gives `&lt;`, not
    // `<`. On failure the cursor stays at the start of the text.
    for (std::size_t i = pos_; i < end; ++i) {
      if (xml_[i] != '&') {
        out += xml_[i];
        continue;
      }
      static const std::pair<const char*, char> kEntities[] = {
          {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
      bool known = false;
      for (const auto& [name, ch] : kEntities) {
        if (xml_.compare(i, std::strlen(name), name) == 0) {
          out += ch;
          // One less than the entity's length, because the loop's own increment takes the last
          // step.
          i += std::strlen(name) - 1;
          known = true;
          break;
        }
      }
      if (!known) return Fail("unknown character entity");
    }
    pos_ = end + std::strlen(closing);
    return true;
  }

  bool Value(PlistValue& out) {
    // Bounds the recursion, and so the stack, on deeply nested input. The root counts as one
    // level: 64 nested values parse, the 65th is refused.
    if (depth_ >= kMaxDepth) return Fail("values nested too deeply");
    ++depth_;
    const bool ok = NestedValue(out);
    --depth_;
    return ok;
  }

  bool NestedValue(PlistValue& out) {
    SkipMisc();
    std::string text;
    // Tags are compared literally, so one with attributes or inner spaces falls through to the
    // error at the end.
    if (Consume("<string>")) {
      if (!Text("</string>", text)) return false;
      out.value = text;
    } else if (Consume("<string/>")) {
      out.value = std::string();
    } else if (Consume("<integer>")) {
      if (!Text("</integer>", text)) return false;
      out.value = text;
    } else if (Consume("<real>")) {
      if (!Text("</real>", text)) return false;
      out.value = text;
    } else if (Consume("<true/>")) {
      out.value = true;
    } else if (Consume("<false/>")) {
      out.value = false;
    } else if (Consume("<array/>")) {
      out.value = PlistArray();
    } else if (Consume("<dict/>")) {
      out.value = PlistDict();
    } else if (Consume("<array>")) {
      PlistArray array;
      for (;;) {
        SkipMisc();
        if (Consume("</array>")) break;
        // At the end of the text `Value` would fail too, but with a message that does not name the
        // array.
        if (pos_ >= xml_.size()) return Fail("unterminated <array>");
        PlistValue item;
        if (!Value(item)) return false;
        array.push_back(std::move(item));
      }
      out.value = std::move(array);
    } else if (Consume("<dict>")) {
      PlistDict dict;
      for (;;) {
        SkipMisc();
        if (Consume("</dict>")) break;
        if (!Consume("<key>")) return Fail("expected <key> in <dict>");
        std::string key;
        if (!Text("</key>", key)) return false;
        PlistValue item;
        if (!Value(item)) return false;
        // A repeated key replaces the earlier value.
        dict[key] = std::move(item);
      }
      out.value = std::move(dict);
    } else {
      return Fail("unsupported or malformed value");
    }
    return true;
  }

  // Refers to the caller's string, which must outlive the parser.
  const std::string& xml_;
  std::size_t pos_ = 0;
  std::string problem_;
  int depth_ = 0;
  static constexpr int kMaxDepth = 64;
};

}  // namespace

const PlistValue* PlistValue::Find(const std::string& key) const {
  // Null both for a non-dictionary and for an absent key. The result points into this value and
  // lasts no longer than its entry.
  const PlistDict* dict = AsDict();
  if (dict == nullptr) return nullptr;
  const auto it = dict->find(key);
  return it == dict->end() ? nullptr : &it->second;
}

std::variant<PlistValue, std::string> ParsePlist(const std::string& xml) {
  return PlistParser(xml).Document();
}

}  // namespace kestrune::platform
