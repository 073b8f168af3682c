// Event lines: one compact JSON object and one line feed on standard error or standard output.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

// Writes the object and a line feed straight to the descriptor; reports nothing. to_stderr
// false means standard output (the query results).
void Emit(const nlohmann::json& object, bool to_stderr);

// The same for a line already serialized (without its line feed).
void EmitLine(std::string line, bool to_stderr);
