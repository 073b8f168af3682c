// JSON command text: parsing a whole line, and the text of a member as it was sent.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

// Parses the text as JSON, at any depth. A number too large for a double is read as 0; the
// command keys it can stand for refuse 0 and infinity alike, and an "id" is echoed from its text
// (MemberText). Throws Failure "invalid-command" for text that is not JSON.
nlohmann::json ParseCommandJson(std::string_view text);

// The text of the value of the last top-level member named `key` in `object_text`, a JSON object
// that ParseCommandJson accepted; nothing when there is no such member.
std::optional<std::string_view> MemberText(std::string_view object_text, std::string_view key);
