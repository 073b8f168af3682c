// Property listeners of every object (the machine's and hosted ones), and the notification
// thread that calls them.
#pragma once

#include <CoreAudio/AudioHardware.h>

#include <cstdint>
#include <deque>
#include <thread>
#include <vector>

#include "kestrune_common/annotated_mutex.h"

namespace kestrune::platform {

class Listeners {
 public:
  // Adding the same listener twice for one address keeps one registration.
  void Add(AudioObjectID object, const AudioObjectPropertyAddress& address,
           AudioObjectPropertyListenerProc proc, void* client_data);
  // False when no such registration exists. Once it returns, the listener is not running and
  // will not be called again (unless it is the caller itself, on the notification thread).
  bool Remove(AudioObjectID object, const AudioObjectPropertyAddress& address,
              AudioObjectPropertyListenerProc proc, void* client_data);
  // Drops every registration on an object that no longer exists. As with Remove, a call to one
  // of them that is running has ended when it returns (unless called from that call itself).
  void RemoveObject(AudioObjectID object);
  // Queues one call to every listener whose address matches (wildcards on either side match).
  void Fire(AudioObjectID object, const AudioObjectPropertyAddress& changed);
  // Waits until every queued notification has been delivered (tests and orderly shutdown).
  void Flush();

 private:
  struct Registration {
    AudioObjectID object;
    AudioObjectPropertyAddress address;
    AudioObjectPropertyListenerProc proc;
    void* client_data;
    uint64_t since = 0;  // changes queued before the registration are not delivered to it
    bool Same(const Registration& other) const;
  };
  struct Pending {
    AudioObjectID object;
    AudioObjectPropertyAddress changed;
    uint64_t sequence;
  };
  void StartLocked() REQUIRES(mutex_);
  void Run();

  Mutex mutex_;
  CondVar wake_;
  std::vector<Registration> registrations_ GUARDED_BY(mutex_);
  std::deque<Pending> queue_ GUARDED_BY(mutex_);
  bool delivering_ GUARDED_BY(mutex_) = false;
  // The registration being called, valid while delivering_.
  Registration current_ GUARDED_BY(mutex_){};
  std::thread::id thread_id_ GUARDED_BY(mutex_);
  bool started_ GUARDED_BY(mutex_) = false;
  uint64_t sequence_ GUARDED_BY(mutex_) = 0;
};

Listeners& TheListeners();

}  // namespace kestrune::platform
