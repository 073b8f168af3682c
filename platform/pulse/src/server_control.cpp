#include "kestrune_pulse/server_control.h"

#include <pulse/pulseaudio.h>

#include <utility>

namespace kestrune::platform::live {
namespace {

// What an operation's callback reports; the waiting thread reads it once the operation ended.
struct Answer {
  pa_threaded_mainloop* loop = nullptr;
  bool success = false;
  uint32_t index = PA_INVALID_INDEX;
};

void OnSuccess(pa_context*, int success, void* user) {
  auto* answer = static_cast<Answer*>(user);
  answer->success = success != 0;
  pa_threaded_mainloop_signal(answer->loop, 0);
}

void OnIndex(pa_context*, uint32_t index, void* user) {
  auto* answer = static_cast<Answer*>(user);
  answer->index = index;
  answer->success = index != PA_INVALID_INDEX;
  pa_threaded_mainloop_signal(answer->loop, 0);
}

void OnSinkInfo(pa_context*, const pa_sink_info* info, int eol, void* user) {
  auto* answer = static_cast<Answer*>(user);
  if (eol == 0 && info != nullptr) {
    answer->index = info->index;
    answer->success = true;
  }
  if (eol != 0) pa_threaded_mainloop_signal(answer->loop, 0);
}

// With the libpulse lock held: waits until the operation has ended (answered, or cancelled by a
// connection that failed: the session signals that too). False when it could not be issued.
bool Await(pa_threaded_mainloop* loop, pa_operation* op) {
  if (op == nullptr) return false;
  while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(loop);
  pa_operation_unref(op);
  return true;
}

// Runs `issue(context, answer)` under the libpulse lock and waits for its answer.
template <typename Issue>
Answer Request(pa_threaded_mainloop* loop, pa_context* context, Issue issue,
               std::string* error = nullptr) {
  pa_threaded_mainloop_lock(loop);
  Answer answer{loop};
  Await(loop, issue(context, &answer));
  if (!answer.success && error) *error = pa_strerror(pa_context_errno(context));
  pa_threaded_mainloop_unlock(loop);
  return answer;
}

// Collects a list query's items until its end.
template <typename Item>
struct Listing {
  pa_threaded_mainloop* loop = nullptr;
  std::vector<Item> items;
};

void OnModule(pa_context*, const pa_module_info* info, int eol, void* user) {
  auto* listing = static_cast<Listing<ModuleInfo>*>(user);
  if (eol == 0 && info != nullptr)
    listing->items.push_back(
        {info->index, info->name ? info->name : "", info->argument ? info->argument : ""});
  if (eol != 0) pa_threaded_mainloop_signal(listing->loop, 0);
}

void OnClientToken(pa_context*, const pa_client_info* info, int eol, void* user) {
  auto* listing = static_cast<Listing<std::string>*>(user);
  if (eol == 0 && info != nullptr) {
    const char* token = pa_proplist_gets(info->proplist, kPublishedByProperty);
    if (token != nullptr && *token != '\0') listing->items.emplace_back(token);
  }
  if (eol != 0) pa_threaded_mainloop_signal(listing->loop, 0);
}

}  // namespace

std::vector<ModuleInfo> ServerControl::Modules(Session& session) {
  pa_threaded_mainloop* loop = session.Mainloop();
  Listing<ModuleInfo> listing{loop, {}};
  pa_threaded_mainloop_lock(loop);
  Await(loop, pa_context_get_module_info_list(session.Context(), OnModule, &listing));
  pa_threaded_mainloop_unlock(loop);
  return listing.items;
}

std::vector<std::string> ServerControl::ClientTokens(Session& session) {
  pa_threaded_mainloop* loop = session.Mainloop();
  Listing<std::string> listing{loop, {}};
  pa_threaded_mainloop_lock(loop);
  Await(loop, pa_context_get_client_info_list(session.Context(), OnClientToken, &listing));
  pa_threaded_mainloop_unlock(loop);
  return listing.items;
}

std::optional<uint32_t> ServerControl::LoadModule(Session& session, const std::string& name,
                                                  const std::string& arguments,
                                                  std::string& error) {
  Answer loaded = Request(
      session.Mainloop(), session.Context(),
      [&](pa_context* c, Answer* a) {
        return pa_context_load_module(c, name.c_str(), arguments.c_str(), OnIndex, a);
      },
      &error);
  if (!loaded.success) return std::nullopt;
  return loaded.index;
}

bool ServerControl::UnloadModule(Session& session, uint32_t module) {
  return Request(session.Mainloop(), session.Context(),
                 [&](pa_context* c, Answer* a) {
                   return pa_context_unload_module(c, module, OnSuccess, a);
                 })
      .success;
}

std::optional<uint32_t> ServerControl::SinkIndex(Session& session, const std::string& name) {
  Answer found = Request(session.Mainloop(), session.Context(), [&](pa_context* c, Answer* a) {
    return pa_context_get_sink_info_by_name(c, name.c_str(), OnSinkInfo, a);
  });
  if (!found.success) return std::nullopt;
  return found.index;
}

bool ServerControl::MoveSinkInput(Session& session, uint32_t stream, uint32_t sink) {
  return Request(session.Mainloop(), session.Context(),
                 [&](pa_context* c, Answer* a) {
                   return pa_context_move_sink_input_by_index(c, stream, sink, OnSuccess, a);
                 })
      .success;
}

bool ServerControl::MoveSinkInput(Session& session, uint32_t stream, const std::string& sink) {
  return Request(session.Mainloop(), session.Context(),
                 [&](pa_context* c, Answer* a) {
                   return pa_context_move_sink_input_by_name(c, stream, sink.c_str(), OnSuccess, a);
                 })
      .success;
}

bool ServerControl::UpdateOwnProperties(Session& session,
                                        const std::map<std::string, std::string>& properties) {
  pa_proplist* list = pa_proplist_new();
  for (const auto& [key, value] : properties) pa_proplist_sets(list, key.c_str(), value.c_str());
  const bool updated =
      Request(session.Mainloop(), session.Context(), [&](pa_context* c, Answer* a) {
        return pa_context_proplist_update(c, PA_UPDATE_REPLACE, list, OnSuccess, a);
      }).success;
  pa_proplist_free(list);
  return updated;
}

}  // namespace kestrune::platform::live
