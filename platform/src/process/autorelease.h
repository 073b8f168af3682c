// What the calls that hand out autoreleased objects on the target tell the autorelease scopes.
#pragma once

#include <cstdint>

namespace kestrune::platform {

// `count` objects were autoreleased on the calling thread.
void NoteAutoreleased(uint64_t count = 1);

}  // namespace kestrune::platform
