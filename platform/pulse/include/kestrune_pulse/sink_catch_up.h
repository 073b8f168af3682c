// Making a sink that rendered far ahead start again from now, once a stream of ours is on it.
//
// A sink that no client asks for a short latency may render its whole maximum latency at once:
// PulseAudio's null sink renders two seconds a block and sleeps till that block has played. A
// stream asking for 10 ms shortens the blocks that follow, but the sink neither wakes nor rewinds
// for it: a new record stream on its monitor (or on a source remapped from that monitor) gets
// nothing, and a new playback stream is not heard, until the block rendered before it came has
// played out, up to two seconds. A sink still holding more than its configured latency once our
// stream is on it is suspended and at once resumed, which restarts its clock at now; it then
// renders at the configured latency. A sink already suspended is left alone, so a user's own
// suspension stays.
#pragma once

#include "kestrune_pulse/main_loop.h"

struct pa_context;
struct pa_stream;

namespace kestrune::platform::live {

// Asks the server (without waiting) for the sink `stream` plays on (`playback`) or records from
// through a monitor (directly, or under filter sources naming their master), and catches it up
// when it lags. Call with the libpulse lock `loop` (the session's) held, once `stream` is ready.
void CatchUpSinkBehind(MainLoop& loop, pa_context* context, pa_stream* stream, bool playback)
    REQUIRES(loop);

}  // namespace kestrune::platform::live
