// The audio a bridge carries while somebody records from its published source: what the host
// plays into the published sink (recorded from the sink's monitor) becomes what the hosted
// device's writing client plays, and what the device's input gives a recording client is played
// into the feed sink whose monitor the published source presents.
//
// Each direction is a ring of whole 10 ms cycles between two clocks (the server's streams and the
// device's IO thread): it starts once four cycles wait, plays silence when it runs dry, and drops
// a backlog above twelve (see RenderedCycles). Neither side ever waits.
#pragma once

#include <memory>
#include <string>

#include "kestrune_plugin_host/client_audio.h"
#include "kestrune_pulse/rendered_cycles.h"
#include "kestrune_pulse/session.h"
#include "kestrune_pulse/streams.h"

namespace kestrune::plugin_host_tool {

class BridgeAudio {
 public:
  // Records stereo at `rate` from `monitor` and plays into `feed_sink`. Null with a one-line
  // `error` when a stream cannot be opened.
  static std::unique_ptr<BridgeAudio> Open(platform::live::Session& session,
                                           const std::string& monitor, const std::string& feed_sink,
                                           uint32_t rate, std::string& error);
  ~BridgeAudio();  // closes both streams
  BridgeAudio(const BridgeAudio&) = delete;
  BridgeAudio& operator=(const BridgeAudio&) = delete;

  // What the writing client plays: the host's sound, a cycle at each call.
  std::shared_ptr<platform::PlaySource> Heard() const { return heard_source_; }
  // Where one recording client's reads go: into the published source.
  std::shared_ptr<platform::ReadSink> Said() const { return said_sink_; }

 private:
  class HeardSource;
  class SaidSink;
  explicit BridgeAudio(uint32_t rate);

  const platform::live::StreamParams format_;
  const std::shared_ptr<platform::live::RenderedCycles> heard_;  // monitor -> device output
  const std::shared_ptr<platform::live::RenderedCycles> said_;   // device input -> feed sink
  std::shared_ptr<platform::PlaySource> heard_source_;
  std::shared_ptr<platform::ReadSink> said_sink_;
  std::unique_ptr<platform::live::PlaybackStream> playback_;
  std::unique_ptr<platform::live::RecordStream> record_;
};

}  // namespace kestrune::plugin_host_tool
