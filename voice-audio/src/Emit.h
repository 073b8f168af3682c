// Event lines: one compact JSON object and one line feed on standard error or standard output.
#pragma once

#include <nlohmann/json.hpp>

// Writes the object, a line feed, and flushes; reports nothing. to_stderr false means standard
// output (the query results).
void Emit(const nlohmann::json& object, bool to_stderr);
