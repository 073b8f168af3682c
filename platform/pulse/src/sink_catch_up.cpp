#include "kestrune_pulse/sink_catch_up.h"

#include <pulse/pulseaudio.h>

#include <cstdint>

namespace kestrune::platform::live {
namespace {

// A sink holding less than this beyond its configured latency is left as it is: what is left of
// its block plays out within it.
constexpr pa_usec_t kSlackUs = 30'000;
// How many filter sources (each naming its master) are followed to the monitor under them.
constexpr intptr_t kMaxMasters = 4;

void Forget(pa_operation* operation) {
  if (operation != nullptr) pa_operation_unref(operation);
}

void OnSink(pa_context* context, const pa_sink_info* sink, int eol, void*) {
  if (eol != 0 || sink == nullptr) return;
  if (sink->state != PA_SINK_RUNNING && sink->state != PA_SINK_IDLE) return;
  if (sink->latency <= sink->configured_latency + kSlackUs) return;
  // Both requests go out together and the server answers them in order, so the sink is not left
  // suspended while an answer is awaited.
  Forget(pa_context_suspend_sink_by_index(context, sink->index, 1, nullptr, nullptr));
  Forget(pa_context_suspend_sink_by_index(context, sink->index, 0, nullptr, nullptr));
}

void OnSource(pa_context* context, const pa_source_info* source, int eol, void* user) {
  if (eol != 0 || source == nullptr) return;
  if (source->monitor_of_sink != PA_INVALID_INDEX) {
    Forget(pa_context_get_sink_info_by_index(context, source->monitor_of_sink, OnSink, nullptr));
    return;
  }
  const auto followed = reinterpret_cast<intptr_t>(user);
  const char* master = pa_proplist_gets(source->proplist, PA_PROP_DEVICE_MASTER_DEVICE);
  if (master != nullptr && followed < kMaxMasters)
    Forget(pa_context_get_source_info_by_name(context, master, OnSource,
                                              reinterpret_cast<void*>(followed + 1)));
}

}  // namespace

void CatchUpSinkBehind(MainLoop&, pa_context* context, pa_stream* stream, bool playback) {
  const uint32_t device = pa_stream_get_device_index(stream);
  if (device == PA_INVALID_INDEX) return;
  if (playback)
    Forget(pa_context_get_sink_info_by_index(context, device, OnSink, nullptr));
  else
    Forget(pa_context_get_source_info_by_index(context, device, OnSource, nullptr));
}

}  // namespace kestrune::platform::live
