// A helper's one-shot query read into a typed result.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "kestrune_host/voice_audio.h"

namespace kestrune::host {

// Runs the query (see RunQuery) and reads its object with `read`; an object that does not have
// what `read` looks for is a HelperError quoting the answer.
template <typename Result>
Result QueryObject(const std::string& program, const std::string& mode,
                   const std::map<std::string, std::string>& environment,
                   std::chrono::milliseconds limit, const std::string& failure_event,
                   const std::function<Result(const nlohmann::json&)>& read) {
  const std::string out = RunQuery(program, {mode}, environment, limit, failure_event);
  try {
    return read(nlohmann::json::parse(out));
  } catch (const nlohmann::json::exception&) {
    throw HelperError(program + " answered " + mode + " with something else: " + out);
  }
}

}  // namespace kestrune::host
