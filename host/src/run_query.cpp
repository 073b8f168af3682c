#include <nlohmann/json.hpp>

#include "kestrune_host/voice_audio.h"

namespace kestrune::host {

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
  std::vector<std::string> lines;
  HelperProcess process({program, arguments, environment, false},
                        {[&](const char* data, size_t size) {
                           std::lock_guard lock(mutex);
                           if (out.size() < (1u << 20)) out.append(data, size);
                         },
                         [&](const std::string& line) {
                           std::lock_guard lock(mutex);
                           if (lines.size() < 16) lines.push_back(line);
                         },
                         nullptr});
  process.CloseInput();
  const int status = process.Wait(limit);
  if (status < 0) {
    process.Kill();
    throw HelperError(program + " did not answer within " + std::to_string(limit.count()) + " ms");
  }
  std::lock_guard lock(mutex);
  for (const std::string& line : lines) {
    const auto object = EventObject(line);
    if (object && object->second == failure_event && object->first.contains("stage") &&
        object->first["stage"].is_string())
      throw HelperFailure(object->first["stage"].get<std::string>());
  }
  if (status != 0) throw HelperError(program + " exited with status " + std::to_string(status));
  if (out.empty() || out.back() != '\n' || out.find('\n') != out.size() - 1)
    throw HelperError(program + " did not answer with one line");
  return out;
}

}  // namespace kestrune::host
