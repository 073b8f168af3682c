// Which playback streams of a sound server a tap takes, by its record and the server's facts.
//
// A stream is taken when it plays on the tap's device (a tap made for no device: on any sink)
// and its client's process object is named in the tap's list, or, for a tap that excludes the
// processes it names, is not named there (a stream of no known process is never named). A
// stream a muting tap holds counts as playing on the sink it came from.
#pragma once

#include <vector>

#include "live/facts.h"
#include "live/holding_sink.h"
#include "live/tapped_stream.h"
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
