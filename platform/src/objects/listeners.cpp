/*
 * Queues property changes and delivers them on one detached thread, which the first Add or Fire
 * starts. Run takes one change at a time and calls its matching listeners one after another with
 * mutex_ released, so a listener may itself add, remove or fire. delivering_ and current_ show
 * which call is running, and Remove, RemoveObject and Flush wait on that state. These waits and
 * the thread's own wait for work share wake_, hence NotifyAll.
 */
#include "objects/listeners.h"

#include <algorithm>

namespace kestrune::platform {
namespace {

bool Matches(UInt32 wanted, UInt32 changed, UInt32 wildcard) {
  return wanted == changed || wanted == wildcard || changed == wildcard;
}

bool SameAddress(const AudioObjectPropertyAddress& a, const AudioObjectPropertyAddress& b) {
  return a.mSelector == b.mSelector && a.mScope == b.mScope && a.mElement == b.mElement;
}

}  // namespace

bool Listeners::Registration::Same(const Registration& other) const {
  return object == other.object && SameAddress(address, other.address) && proc == other.proc &&
         client_data == other.client_data;
}

void Listeners::Add(AudioObjectID object, const AudioObjectPropertyAddress& address,
                    AudioObjectPropertyListenerProc proc, void* client_data) {
  LockGuard lock(mutex_);
  // The last field takes the number of the last change queued so far: at 5, a still queued change
  // 5 is skipped and change 6 is delivered.
  Registration added{object, address, proc, client_data, sequence_};
  for (const Registration& r : registrations_)
    if (r.Same(added)) return;
  registrations_.push_back(added);
  StartLocked();
}

void Listeners::StartLocked() {
  if (started_) return;
  started_ = true;
  std::thread(&Listeners::Run, this).detach();  // lives as long as the process
}

bool Listeners::Remove(AudioObjectID object, const AudioObjectPropertyAddress& address,
                       AudioObjectPropertyListenerProc proc, void* client_data) {
  LockGuard lock(mutex_);
  Registration removed{object, address, proc, client_data, 0};
  auto found = std::find_if(registrations_.begin(), registrations_.end(),
                            [&](const Registration& r) { return r.Same(removed); });
  if (found == registrations_.end()) return false;
  registrations_.erase(found);
  // On the notification thread the running call is the one making this removal, so a wait for it
  // to end would never finish. Before Run sets thread_id_, the id matches no thread and nothing is
  // being delivered.
  if (std::this_thread::get_id() != thread_id_)
    wake_.Wait(mutex_, [&]() REQUIRES(mutex_) { return !delivering_ || !current_.Same(removed); });
  return true;
}

void Listeners::RemoveObject(AudioObjectID object) {
  LockGuard lock(mutex_);
  std::erase_if(registrations_, [&](const Registration& r) { return r.object == object; });
  if (std::this_thread::get_id() != thread_id_)
    wake_.Wait(mutex_,
               [&]() REQUIRES(mutex_) { return !delivering_ || current_.object != object; });
}

void Listeners::Fire(AudioObjectID object, const AudioObjectPropertyAddress& changed) {
  LockGuard lock(mutex_);
  queue_.push_back(Pending{object, changed, ++sequence_});
  StartLocked();
  wake_.NotifyAll();
}

void Listeners::Flush() {
  LockGuard lock(mutex_);
  // A listener calling this would wait for its own call to end.
  if (std::this_thread::get_id() == thread_id_) return;
  wake_.Wait(mutex_, [&]() REQUIRES(mutex_) { return queue_.empty() && !delivering_; });
}

void Listeners::Run() {
  UniqueLock lock(mutex_);
  thread_id_ = std::this_thread::get_id();
  while (true) {
    wake_.Wait(mutex_, [&]() REQUIRES(mutex_) { return !queue_.empty(); });
    Pending next = queue_.front();
    queue_.pop_front();
    // Call each matching listener that is still registered at the moment of its call.
    std::vector<Registration> targets;
    for (const Registration& r : registrations_) {
      if (r.object == next.object && r.since < next.sequence &&
          Matches(r.address.mSelector, next.changed.mSelector,
                  kAudioObjectPropertySelectorWildcard) &&
          Matches(r.address.mScope, next.changed.mScope, kAudioObjectPropertyScopeWildcard) &&
          Matches(r.address.mElement, next.changed.mElement, kAudioObjectPropertyElementWildcard))
        targets.push_back(r);
    }
    for (const Registration& target : targets) {
      // An earlier listener, or another thread during its call, may have removed this one since
      // targets was filled.
      bool still = std::any_of(registrations_.begin(), registrations_.end(),
                               [&](const Registration& r) { return r.Same(target); });
      if (!still) continue;
      // Set before unlocking, so a Remove that gets the mutex during the call sees it and waits.
      delivering_ = true;
      current_ = target;
      lock.unlock();
      target.proc(next.object, 1, &next.changed, target.client_data);
      lock.lock();
      delivering_ = false;
      wake_.NotifyAll();
    }
    // Wakes Flush even when the change had no listener to call.
    wake_.NotifyAll();
  }
}

Listeners& TheListeners() {
  static auto* listeners = new Listeners();  // never destroyed: its thread outlives main
  return *listeners;
}

}  // namespace kestrune::platform
