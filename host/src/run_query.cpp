/*
 * Runs a helper program once and turns what it prints into one answer line or an exception.
 * Standard output collects in one string while the lines of the other channel are sorted into
 * failure events and plain diagnostics. Both callbacks share that state with the caller under one
 * mutex, and the result is judged only after the process has ended.
 */
#include <nlohmann/json.hpp>
#include <optional>

#include "kestrune_host/voice_audio.h"

namespace kestrune::host {

// Parsing with exceptions off turns malformed text into a value that is not an object, so plain
// diagnostics give nullopt instead of throwing.
std::optional<std::pair<nlohmann::json, std::string>> EventObject(const std::string& line) {
  nlohmann::json event = nlohmann::json::parse(line, nullptr, false);
  if (!event.is_object() || !event.contains("event") || !event["event"].is_string())
    return std::nullopt;
  std::string name = event["event"];
  return std::make_pair(std::move(event), std::move(name));
}

std::string RunQuery(const std::string& program, const std::vector<std::string>& arguments,
                     const std::map<std::string, std::string>& environment,
                     std::chrono::milliseconds limit, const std::string& failure_event) {
  std::mutex mutex;
  std::string out;
  std::optional<std::string> failed_stage;
  DiagnosticTail diagnostics;
  HelperProcess process({program, arguments, environment, false},
                        {[&](const char* data, size_t size) {
                           std::lock_guard lock(mutex);
                           // The size is checked before the append, so the chunk that crosses 1
                           // MiB is still kept whole and later ones are dropped.
                           if (out.size() < (1u << 20)) out.append(data, size);
                         },
                         [&](const std::string& line) {
                           const auto object = EventObject(line);
                           std::lock_guard lock(mutex);
                           if (!object) {
                             diagnostics.Add(line);
                           } else if (!failed_stage && object->second == failure_event &&
                                      object->first.contains("stage") &&
                                      object->first["stage"].is_string()) {
                             failed_stage = object->first["stage"].get<std::string>();
                           }
                         },
                         nullptr});
  process.CloseInput();
  const int status = process.Wait(limit);
  if (status < 0) {
    process.Kill();
    throw HelperError(program + " did not answer within " + std::to_string(limit.count()) + " ms");
  }
  std::lock_guard lock(mutex);
  // A reported stage outranks the exit status, since it says more about the cause.
  if (failed_stage) throw HelperFailure(*failed_stage, diagnostics.Lines());
  if (status != 0) {
    std::string message = program + " exited with status " + std::to_string(status);
    for (const std::string& line : diagnostics.Lines()) message += " | " + line;
    throw HelperError(message);
  }
  // The only newline must be the last character: "{}\n" passes, while "{}" and "{}\n{}\n" do not.
  if (out.empty() || out.back() != '\n' || out.find('\n') != out.size() - 1)
    throw HelperError(program + " did not answer with one line");
  return out;
}

}  // namespace kestrune::host
