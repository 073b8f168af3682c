// A connection to a sound server (PulseAudio protocol) on libpulse's threaded main loop, keeping a
// snapshot of the server's plain facts current through its subscription events.
//
// Threads: libpulse runs its own main-loop thread. Callbacks given here never run on it and never
// with the libpulse lock held: a small dispatch thread of the session's delivers them, one at a
// time, in order.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "kestrune_pulse/facts.h"

struct pa_context;

namespace kestrune::platform::live {

class MainLoop;

class Session {
 public:
  struct Callbacks {
    // Which kinds of facts changed (Change bits or'ed); the snapshot already holds the new facts.
    std::function<void(unsigned changes)> changed;
    // The server went away after the session was up: called once, with a one-line reason.
    std::function<void(const std::string& reason)> gone;
  };

  // Connects to `server` ("" = the server libpulse finds by itself; no server is ever started) and
  // loads the first snapshot, all within `timeout`. Returns null with a one-line `error` when the
  // server cannot be reached or does not answer in time.
  static std::unique_ptr<Session> Connect(const std::string& server,
                                          std::chrono::milliseconds timeout, Callbacks callbacks,
                                          std::string& error);
  // Disconnects; no callback runs after this returns. Streams must be gone first, and a session is
  // not destroyed from inside its own callbacks (that would wait for the thread running them).
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  Snapshot CurrentSnapshot() const;
  bool Gone() const;
  // Once Gone: the one line `gone` reports ("sound server "..." went away: ...").
  std::string GoneReason() const;
  const std::string& Server() const;

  struct State;

 private:
  explicit Session(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;

  friend class RecordStream;
  friend class PlaybackStream;
  friend class StreamCore;
  friend class TapMixer;
  friend class ServerControl;
  MainLoop& Loop() const;
  pa_context* Context() const;
};

}  // namespace kestrune::platform::live
