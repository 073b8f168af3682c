// For tests that show a path allocates nothing: linking counting_allocator.cpp into a test program
// replaces the global allocation functions with ones that count every allocation.
#pragma once

namespace kestrune::testing {

// Allocations made through operator new (every form) since the program started.
long Allocations();
// Those made by the calling thread: for a path that runs on a thread of its own while the
// program's other threads go on.
long ThreadAllocations();

}  // namespace kestrune::testing
