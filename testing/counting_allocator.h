// For tests that show a path allocates nothing: linking counting_allocator.cpp into a test program
// replaces the global allocation functions with ones that count every allocation.
#pragma once

namespace kestrune::testing {

// Allocations made through operator new (every form) since the program started.
long Allocations();

}  // namespace kestrune::testing
