#include "Stopping.h"

#include <csignal>

std::atomic<bool> stopping{false};

static_assert(std::atomic<bool>::is_always_lock_free, "the handler needs a lock-free flag");

void Interrupt(int) {
  stopping.exchange(true);
}

void InstallStreamSignalHandlers() {
  struct sigaction action {};
  action.sa_handler = Interrupt;
  // Calls the signal interrupts carry on: an event line blocked on a full pipe is written whole
  // once the reader drains it. The waits that must see a stop (poll) return EINTR all the same.
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
}
