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
  sigemptyset(&action.sa_mask);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
}
