// Autorelease scopes: a depth per thread, and a count of the objects autoreleased outside any.
#include <kestrune_platform/autorelease_scope.h>

#include <atomic>

#include "process/autorelease.h"

namespace kestrune::platform {
namespace {

thread_local uint32_t open_scopes = 0;
std::atomic<uint64_t> unscoped{0};

}  // namespace

AutoreleaseScope::AutoreleaseScope() {
  ++open_scopes;
}

AutoreleaseScope::~AutoreleaseScope() {
  --open_scopes;
}

uint64_t AutoreleaseScope::UnscopedObjects() {
  return unscoped.load(std::memory_order_relaxed);
}

void NoteAutoreleased(uint64_t count) {
  // Only a total for tests: no other memory is published through it.
  if (open_scopes == 0) unscoped.fetch_add(count, std::memory_order_relaxed);
}

}  // namespace kestrune::platform
