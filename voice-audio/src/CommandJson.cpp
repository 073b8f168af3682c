#include "CommandJson.h"

#include <cmath>
#include <cstdlib>
#include <string>

#include "Failure.h"

using nlohmann::json;

namespace {

constexpr bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

size_t SkipSpace(std::string_view text, size_t at) {
  while (at < text.size() && IsSpace(text[at])) ++at;
  return at;
}

// `at` is on the opening quote; returns the position after the closing one.
size_t SkipString(std::string_view text, size_t at) {
  for (++at; at < text.size() && text[at] != '"'; ++at)
    if (text[at] == '\\') ++at;
  return at + 1;
}

// `at` is on the first character of a value; returns the position after it.
size_t SkipValue(std::string_view text, size_t at) {
  if (text[at] == '"') return SkipString(text, at);
  if (text[at] == '{' || text[at] == '[') {
    size_t depth = 0;
    while (at < text.size()) {
      const char c = text[at];
      if (c == '"') {
        at = SkipString(text, at);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if ((c == '}' || c == ']') && --depth == 0) return at + 1;
      ++at;
    }
    return at;
  }
  // A number or a literal.
  while (at < text.size() && !IsSpace(text[at]) && text[at] != ',' && text[at] != '}' &&
         text[at] != ']')
    ++at;
  return at;
}

constexpr bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// The number grammar: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
bool IsJsonNumber(std::string_view token) {
  size_t at = token.starts_with('-') ? 1 : 0;
  auto digits = [&] {
    const size_t from = at;
    while (at < token.size() && IsDigit(token[at])) ++at;
    return at - from;
  };
  if (at < token.size() && token[at] == '0')
    ++at;
  else if (digits() == 0)
    return false;
  if (at < token.size() && token[at] == '.' && (++at, digits() == 0)) return false;
  if (at < token.size() && (token[at] == 'e' || token[at] == 'E')) {
    ++at;
    if (at < token.size() && (token[at] == '+' || token[at] == '-')) ++at;
    if (digits() == 0) return false;
  }
  return at == token.size();
}

// Numbers beyond a double's range are valid JSON that the parser refuses; each becomes a 0 padded
// with spaces to its length, so the text keeps its shape. Nothing else changes, so text that is
// not JSON stays so.
std::string WithHugeNumbersAsZero(std::string_view text) {
  std::string out(text);
  size_t at = 0;
  while (at < out.size()) {
    if (out[at] == '"') {
      at = SkipString(out, at);
      continue;
    }
    if (out[at] != '-' && !IsDigit(out[at])) {
      ++at;
      continue;
    }
    size_t end = at;
    while (end < out.size() && (IsDigit(out[end]) ||
                                std::string_view("+-.eE").find(out[end]) != std::string_view::npos))
      ++end;
    const std::string token = out.substr(at, end - at);
    if (IsJsonNumber(token) && std::isinf(std::strtod(token.c_str(), nullptr))) {
      out.replace(at, token.size(), token.size(), ' ');
      out[at] = '0';
    }
    at = end;
  }
  return out;
}

}  // namespace

json ParseCommandJson(std::string_view text) {
  try {
    return json::parse(WithHugeNumbersAsZero(text));
  } catch (const json::exception&) {
    throw Failure{"invalid-command"};  // not JSON: malformed, empty, text not UTF-8
  }
}

std::optional<std::string_view> MemberText(std::string_view object_text, std::string_view key) {
  static constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
  size_t at = object_text.starts_with(kByteOrderMark) ? kByteOrderMark.size() : 0;
  at = SkipSpace(object_text, at);
  if (at >= object_text.size() || object_text[at] != '{') return std::nullopt;
  std::optional<std::string_view> found;
  at = SkipSpace(object_text, at + 1);
  while (at < object_text.size() && object_text[at] == '"') {
    const size_t key_end = SkipString(object_text, at);
    const std::string_view quoted = object_text.substr(at, key_end - at);
    // Keys with escapes are compared by what they stand for.
    const bool same = quoted.find('\\') == std::string_view::npos
                          ? quoted.substr(1, quoted.size() - 2) == key
                          : json::parse(quoted).get_ref<const std::string&>() == key;
    at = SkipSpace(object_text, SkipSpace(object_text, key_end) + 1);  // past the colon
    const size_t value_end = SkipValue(object_text, at);
    if (same) found = object_text.substr(at, value_end - at);  // the last one counts, as parsed
    at = SkipSpace(object_text, value_end);
    if (at < object_text.size() && object_text[at] == ',') at = SkipSpace(object_text, at + 1);
  }
  return found;
}
