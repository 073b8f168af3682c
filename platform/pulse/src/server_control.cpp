/*
 * Sends requests to the sound server and blocks the calling thread until each has ended. A request
 * is issued under the libpulse lock with a pointer to an `Answer` or `Listing` on the caller's
 * stack; a callback on the main-loop thread fills it and signals, and `Await` then sees the
 * operation finished. The lock is let go only inside that wait, so the callback and the caller do
 * not touch the result at once. None of these calls may come from the main-loop thread, which
 * would wait for itself.
 */
#include "kestrune_pulse/server_control.h"

#include <pulse/pulseaudio.h>

#include <utility>

#include "kestrune_pulse/main_loop.h"

namespace kestrune::platform::live {
namespace {

// What an operation's callback reports; the waiting thread reads it once the operation ended.
struct Answer {
  MainLoop* loop = nullptr;
  // Stays false when no callback comes, so an operation that was cancelled or never issued counts
  // as failed.
  bool success = false;
  uint32_t index = PA_INVALID_INDEX;
};

void OnSuccess(pa_context*, int success, void* user) {
  auto* answer = static_cast<Answer*>(user);
  answer->loop->AssertHeld();
  answer->success = success != 0;
  answer->loop->Signal();
}

void OnIndex(pa_context*, uint32_t index, void* user) {
  auto* answer = static_cast<Answer*>(user);
  answer->loop->AssertHeld();
  answer->index = index;
  // libpulse reports a failed load through the index itself, with no separate flag.
  answer->success = index != PA_INVALID_INDEX;
  answer->loop->Signal();
}

void OnSinkInfo(pa_context*, const pa_sink_info* info, int eol, void* user) {
  auto* answer = static_cast<Answer*>(user);
  answer->loop->AssertHeld();
  // Called once for the sink and again with a nonzero `eol` to end the list; for an unknown name
  // only the ending call comes, and `success` stays false.
  if (eol == 0 && info != nullptr) {
    answer->index = info->index;
    answer->success = true;
  }
  if (eol != 0) answer->loop->Signal();
}

// With the libpulse lock held: waits until the operation has ended (answered, or cancelled by a
// connection that failed: the session signals that too). False when it could not be issued.
bool Await(MainLoop& loop, pa_operation* op) REQUIRES(loop) {
  if (op == nullptr) return false;
  while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) loop.Wait();
  pa_operation_unref(op);
  return true;
}

// Runs `issue(context, answer)` under the libpulse lock and waits for its answer.
template <typename Issue>
Answer Request(MainLoop& loop, pa_context* context, Issue issue, std::string* error = nullptr) {
  // Held from issuing the request to reading its answer: the callback needs this lock, so its
  // signal cannot come before the wait begins.
  LockGuard held(loop);
  Answer answer{&loop};
  Await(loop, issue(context, &answer));
  // The context is shared with the main-loop thread, so its error code is read before the lock is
  // released.
  if (!answer.success && error) *error = pa_strerror(pa_context_errno(context));
  return answer;
}

// Collects a list query's items until its end.
template <typename Item>
struct Listing {
  MainLoop* loop = nullptr;
  std::vector<Item> items;
};

void OnModule(pa_context*, const pa_module_info* info, int eol, void* user) {
  auto* listing = static_cast<Listing<ModuleInfo>*>(user);
  listing->loop->AssertHeld();
  if (eol == 0 && info != nullptr)
    listing->items.push_back(
        {info->index, info->name ? info->name : "", info->argument ? info->argument : ""});
  if (eol != 0) listing->loop->Signal();
}

void OnClientToken(pa_context*, const pa_client_info* info, int eol, void* user) {
  auto* listing = static_cast<Listing<std::string>*>(user);
  listing->loop->AssertHeld();
  if (eol == 0 && info != nullptr) {
    const char* token = pa_proplist_gets(info->proplist, kPublishedByProperty);
    // A client without the property, or with an empty one, adds nothing, so the result can be
    // shorter than the server's client list.
    if (token != nullptr && *token != '\0') listing->items.emplace_back(token);
  }
  if (eol != 0) listing->loop->Signal();
}

}  // namespace

std::vector<ModuleInfo> ServerControl::Modules(Session& session) {
  MainLoop& loop = session.Loop();
  Listing<ModuleInfo> listing{&loop, {}};
  LockGuard held(loop);
  // The return value is not needed: a query that could not be issued leaves the list empty.
  Await(loop, pa_context_get_module_info_list(session.Context(), OnModule, &listing));
  return listing.items;
}

std::vector<std::string> ServerControl::ClientTokens(Session& session) {
  MainLoop& loop = session.Loop();
  Listing<std::string> listing{&loop, {}};
  LockGuard held(loop);
  Await(loop, pa_context_get_client_info_list(session.Context(), OnClientToken, &listing));
  return listing.items;
}

std::optional<uint32_t> ServerControl::LoadModule(Session& session, const std::string& name,
                                                  const std::string& arguments,
                                                  std::string& error) {
  Answer loaded = Request(
      session.Loop(), session.Context(),
      [&](pa_context* c, Answer* a) {
        return pa_context_load_module(c, name.c_str(), arguments.c_str(), OnIndex, a);
      },
      &error);
  if (!loaded.success) return std::nullopt;
  return loaded.index;
}

bool ServerControl::UnloadModule(Session& session, uint32_t module) {
  return Request(session.Loop(), session.Context(),
                 [&](pa_context* c, Answer* a) {
                   return pa_context_unload_module(c, module, OnSuccess, a);
                 })
      .success;
}

std::optional<uint32_t> ServerControl::SinkIndex(Session& session, const std::string& name) {
  Answer found = Request(session.Loop(), session.Context(), [&](pa_context* c, Answer* a) {
    return pa_context_get_sink_info_by_name(c, name.c_str(), OnSinkInfo, a);
  });
  if (!found.success) return std::nullopt;
  return found.index;
}

bool ServerControl::MoveSinkInput(Session& session, uint32_t stream, uint32_t sink) {
  return Request(session.Loop(), session.Context(),
                 [&](pa_context* c, Answer* a) {
                   return pa_context_move_sink_input_by_index(c, stream, sink, OnSuccess, a);
                 })
      .success;
}

bool ServerControl::MoveSinkInput(Session& session, uint32_t stream, const std::string& sink) {
  return Request(session.Loop(), session.Context(),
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
      Request(session.Loop(), session.Context(), [&](pa_context* c, Answer* a) {
        // Replaces the values of keys the client already has and adds new ones; keys that are not
        // in `properties` keep their values.
        return pa_context_proplist_update(c, PA_UPDATE_REPLACE, list, OnSuccess, a);
      }).success;
  // Freed only after `Request` returns, since the lambda hands the list to libpulse while the
  // request is issued.
  pa_proplist_free(list);
  return updated;
}

}  // namespace kestrune::platform::live
