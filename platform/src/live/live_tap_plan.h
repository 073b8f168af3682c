// Which playback streams of a sound server a tap takes, by its record and the server's facts.
//
// A stream is taken by the rule every machine's taps follow (TapTakes, objects/tap_records.h),
// its player being its client's process object. A stream a muting tap holds counts as playing on
// the sink it came from.
#pragma once

#include <vector>

#include "kestrune_pulse/facts.h"
#include "kestrune_pulse/holding_sink.h"
#include "kestrune_pulse/tapped_stream.h"
#include "objects/object_table.h"
#include "objects/tap_records.h"

namespace kestrune::platform {

struct LiveTapWants {
  live::TapPlan plan;                    // what the tap's mixers mix
  std::vector<live::TappedStream> hold;  // a muting tap's: each with the sink it came from
};

// `table` gives the process objects' ids (a new process gets its id here); `holding`: the
// muting tap's holding sink, or null.
LiveTapWants TapWantsOf(const TapRecord& tap, const live::Snapshot& snapshot, ObjectTable& table,
                        const live::HoldingSink* holding);

}  // namespace kestrune::platform
