#include "kestrune_pulse/streams.h"

#include <pulse/pulseaudio.h>
#include <time.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "kestrune_common/annotated_mutex.h"
#include "kestrune_common/monotonic_clock.h"
#include "kestrune_pulse/main_loop.h"
#include "kestrune_pulse/sink_catch_up.h"
#include "record_ring.h"

namespace kestrune::platform::live {

namespace {

uint64_t LatencyOf(pa_stream* stream) {
  pa_usec_t usec = 0;
  int negative = 0;
  if (pa_stream_get_latency(stream, &usec, &negative) < 0 || negative) return 0;
  return usec;
}

// A record stream's latency: the least libpulse reported since the stream started. Between the
// server's timing reports libpulse extrapolates what is still on its way, and on a recording the
// server resamples that wandered up by milliseconds a second for seconds at a time, while the
// true latency stayed. A true latency that later grows is understated instead, which leaves the
// echo canceller's reference early: the side its alignment margin absorbs.
uint64_t LeastRecordLatency(pa_stream* stream, uint64_t& least) {
  pa_usec_t usec = 0;
  int negative = 0;
  if (pa_stream_get_latency(stream, &usec, &negative) == 0)
    least = std::min<uint64_t>(least, negative ? 0 : usec);
  return least == UINT64_MAX ? 0 : least;
}

}  // namespace

// What both streams share: the libpulse stream, its state, and the IO thread's wake-up. Shared by
// the stream's owner and its IO thread, so that a stream stopped from inside its own callback
// lives until that thread has left. The sample callbacks (`OnRead`, `OnWrite`) take no lock of
// their own: a record stream's samples reach its IO thread through a ring (`samples`), and both
// wake it by `io_wakes`. `mutex` guards the stream's state alone; the session's libpulse lock
// (`loop`) guards the libpulse stream and what the main-loop thread keeps.
class StreamCore {
 public:
  // `direct_fill`: a playback stream's, filling on the main-loop thread while it can.
  StreamCore(Session& session, const std::string& device_name, StreamParams params,
             StreamEnded on_end, PlaybackStream::DirectFill direct_fill = {})
      : loop(&session.Loop()),
        device(device_name),
        format(params),
        ended(std::move(on_end)),
        direct(std::move(direct_fill)) {
    // Room for more than the target the server asks to be filled.
    if (direct)
      direct_buffer.resize(4 * size_t{RequestCycles() + 1} * format.FramesPerCycle() *
                           format.channels);
  }

  MainLoop* const loop;
  pa_stream* stream GUARDED_BY(loop) = nullptr;
  const std::string device;
  const StreamParams format;
  RecordStream::Callback record;
  PlaybackStream::Callback play;
  const StreamEnded ended;
  PlaybackStream::DirectFill direct GUARDED_BY(loop);
  std::vector<float> direct_buffer GUARDED_BY(loop);  // what `direct` fills
  uint64_t produced = 0;  // playback: frames written; by whichever thread writes

  Mutex mutex ACQUIRED_AFTER(loop);
  CondVar wake;  // the opener's wait for the stream to run or fail
  bool ready GUARDED_BY(mutex) = false;
  bool failed GUARDED_BY(mutex) = false;
  bool stopping GUARDED_BY(mutex) = false;
  std::string failure GUARDED_BY(mutex);  // why the stream failed
  std::unique_ptr<RecordRing> samples;    // record: made before the stream connects
  // Playback: the server asked for more. Relaxed: `io_wakes` orders it.
  std::atomic<bool> writable{false};
  // Bumped by every handover of samples, request for more, stop and failure; the IO thread
  // sleeps on it (an atomic wait), so that the main-loop thread wakes it without a lock.
  std::atomic<uint32_t> io_wakes{0};
  uint64_t least_latency_us GUARDED_BY(loop) = UINT64_MAX;  // record
  std::atomic<bool> failed_flag{false};
  std::thread io;

  // Stops the callback and disconnects the stream. From the IO thread itself (inside the
  // callback) the thread is left to end once the callback returns; it holds the core till then.
  void Stop() {
    {
      LockGuard lock(mutex);
      stopping = true;
    }
    WakeIo();
    if (io.joinable()) {
      if (io.get_id() == std::this_thread::get_id())
        io.detach();
      else
        io.join();
    }
    Disconnect();
  }

  // Once: by `Stop`, or by `Connect` when it fails. Not by the destructor: a stream stopped from
  // inside its callback leaves its core to the IO thread, which may let it go once the session,
  // and with it the libpulse lock, is gone.
  void Disconnect() {
    LockGuard held(*loop);
    if (!stream) return;
    pa_stream_set_state_callback(stream, nullptr, nullptr);
    pa_stream_set_read_callback(stream, nullptr, nullptr);
    pa_stream_set_write_callback(stream, nullptr, nullptr);
    if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) pa_stream_disconnect(stream);
    pa_stream_unref(stream);
    stream = nullptr;
  }

  // --- main-loop thread ---

  static void OnState(pa_stream* s, void* user) {
    auto* self = static_cast<StreamCore*>(user);
    self->loop->AssertHeld();
    pa_stream_state_t state = pa_stream_get_state(s);
    LockGuard lock(self->mutex);
    if (state == PA_STREAM_READY) self->ready = true;
    if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) {
      self->failure = "stream on \"" + self->device +
                      "\" ended: " + pa_strerror(pa_context_errno(pa_stream_get_context(s)));
      self->failed = true;
      self->failed_flag.store(true, std::memory_order_relaxed);
    }
    self->wake.NotifyAll();
    self->WakeIo();
  }

  // Any thread, after giving the IO thread something to do: takes no lock and never waits.
  void WakeIo() {
    io_wakes.fetch_add(1, std::memory_order_release);
    io_wakes.notify_one();
  }

  // The server hands on what its source posted, in blocks as small as the sink renders: the IO
  // thread is woken only once a whole cycle is there, so most callbacks only append.
  static void OnRead(pa_stream* s, size_t, void* user) {
    auto* self = static_cast<StreamCore*>(user);
    self->loop->AssertHeld();
    RecordRing& ring = *self->samples;
    const void* data = nullptr;
    size_t bytes = 0;
    while (pa_stream_peek(s, &data, &bytes) >= 0 && bytes > 0) {
      // Clipped to full scale: a float device (any of PipeWire's, a monitor of its sinks) carries
      // a mix beyond it unclipped; a device's samples stay within it, as an integer device's do.
      // No data is a hole, heard as zeros.
      ring.Append(static_cast<const float*>(data), bytes / sizeof(float));
      pa_stream_drop(s);
    }
    if (ring.Undelivered() < self->format.FramesPerCycle()) return;
    // The capture time is needed only where the IO thread takes the samples: at a whole cycle.
    const uint64_t latency = LeastRecordLatency(s, self->least_latency_us);
    const uint64_t now = MonotonicNs();
    ring.Publish(now > latency * 1000 ? now - latency * 1000 : 0, latency);
    self->WakeIo();
  }

  static void OnWrite(pa_stream* s, size_t, void* user) {
    auto* self = static_cast<StreamCore*>(user);
    self->loop->AssertHeld();
    if (self->direct && self->FillDirect(s)) return;
    self->writable.store(true, std::memory_order_relaxed);
    self->WakeIo();
  }

  // Fills every whole cycle the server asks for through `direct`; false when it declined one and
  // the IO thread must take over from there. Never while the IO thread writes: it writes only
  // after a declined cycle, and once declined `direct` is not asked again.
  bool FillDirect(pa_stream* s) REQUIRES(loop) {
    const size_t cycle = format.FramesPerCycle();
    const size_t cycle_samples = cycle * format.channels;
    const size_t cycles = std::min(pa_stream_writable_size(s) / (cycle_samples * sizeof(float)),
                                   direct_buffer.size() / cycle_samples);
    const uint64_t latency = LatencyOf(s);
    const uint64_t start = MonotonicNs() + latency * 1000;
    size_t filled = 0;
    bool declined = false;
    for (; filled < cycles; ++filled) {
      StreamTiming timing;
      timing.frame_position = produced;
      timing.latency_us = latency;
      timing.host_time_ns = start + filled * cycle * 1000000000u / format.sample_rate;
      if (!direct(direct_buffer.data() + filled * cycle_samples, cycle, timing)) {
        declined = true;
        break;
      }
      produced += cycle;
    }
    if (filled)
      pa_stream_write(s, direct_buffer.data(), filled * cycle_samples * sizeof(float), nullptr, 0,
                      PA_SEEK_RELATIVE);
    if (declined) direct = nullptr;
    return !declined;
  }

  // --- IO thread ---

  bool StopRequested() {
    LockGuard lock(mutex);
    return stopping;
  }

  // Waits until `due` says there is work (true), or until the stream stops or fails (false: the
  // loop leaves). `due` runs without the lock, which the main-loop thread then never waits for.
  template <typename Due>
  bool AwaitIo(Due due) {
    for (;;) {
      // Read before the checks: whatever wakes the thread after them changes it.
      const uint32_t seen = io_wakes.load(std::memory_order_acquire);
      {
        LockGuard lock(mutex);
        if (stopping || failed) return false;
      }
      if (due()) return true;
      io_wakes.wait(seen, std::memory_order_acquire);
    }
  }

  // The loop leaves: tells the owner when the stream failed under it. `lock` holds `mutex`, and
  // is released here: the analysis follows no lock through a reference, so it skips this body.
  void leave(UniqueLock<Mutex>& lock) REQUIRES(mutex) NO_THREAD_SAFETY_ANALYSIS {
    if (stopping || !failed || !ended) return;
    std::string reason = failure;
    lock.unlock();
    ended(reason);
  }

  void RecordLoop() {
    const size_t cycle = format.FramesPerCycle();
    std::vector<float> buffer(cycle * format.channels);  // the cycle the callback is handed
    uint64_t delivered = 0;
    for (;;) {
      RecordRing::Stamp stamp;
      if (!AwaitIo([&] { return samples->TakeStamp(stamp); })) {
        UniqueLock lock(mutex);
        return leave(lock);
      }
      const auto end_frame = int64_t(stamp.end_frame);
      const auto end_ns = int64_t(stamp.end_ns);
      for (; stamp.end_frame - delivered >= cycle; delivered += cycle) {
        samples->Read(delivered, cycle, buffer.data());
        StreamTiming timing;
        timing.frame_position = delivered;
        timing.latency_us = stamp.latency_us;
        // Frames delivered later than the timed one were captured after it: a negative offset.
        const int64_t frames_after = end_frame - int64_t(delivered);
        const int64_t back = frames_after * 1000000000 / int64_t(format.sample_rate);
        timing.host_time_ns = end_ns > back ? uint64_t(end_ns - back) : 0;
        record(buffer.data(), cycle, timing);
        samples->Release(delivered + cycle);
        if (StopRequested()) return;  // stopped from inside the callback
      }
    }
  }

  void PlayLoop() {
    const size_t cycle = format.FramesPerCycle();
    const size_t cycle_bytes = cycle * format.channels * sizeof(float);
    std::vector<float> buffer;
    for (;;) {
      if (!AwaitIo([&] { return writable.exchange(false, std::memory_order_relaxed); })) {
        UniqueLock lock(mutex);
        return leave(lock);
      }
      size_t room = 0;
      uint64_t latency = 0;
      {
        LockGuard held(*loop);
        room = PA_STREAM_IS_GOOD(pa_stream_get_state(stream)) ? pa_stream_writable_size(stream) : 0;
        latency = LatencyOf(stream);
      }
      size_t cycles = room / cycle_bytes;
      if (cycles == 0) continue;
      buffer.assign(cycles * cycle * format.channels, 0.0f);
      uint64_t start = MonotonicNs() + latency * 1000;
      for (size_t i = 0; i < cycles; ++i) {
        StreamTiming timing;
        timing.frame_position = produced;
        timing.latency_us = latency;
        timing.host_time_ns = start + i * cycle * 1000000000u / format.sample_rate;
        play(buffer.data() + i * cycle * format.channels, cycle, timing);
        produced += cycle;
        if (StopRequested()) return;  // stopped from inside the callback: the stream is gone
      }
      LockGuard held(*loop);
      if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream)))
        pa_stream_write(stream, buffer.data(), cycles * cycle_bytes, nullptr, 0, PA_SEEK_RELATIVE);
      // More room than was filled (less than a cycle is left over): look again on the next request.
    }
  }

  uint32_t RequestCycles() const { return std::max<uint32_t>(format.cycles_per_request, 1); }

  // Connects `stream` as a record (`is_record`) or playback stream and waits until it runs.
  bool Connect(pa_context* context, bool is_record, std::chrono::milliseconds timeout,
               std::string& error) {
    pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, format.sample_rate,
                        static_cast<uint8_t>(format.channels)};
    if (!pa_sample_spec_valid(&spec)) {
      error = "unsupported stream format";
      return false;
    }
    const uint32_t cycle_bytes = format.FramesPerCycle() * format.channels * sizeof(float);
    const uint32_t request_bytes = RequestCycles() * cycle_bytes;
    pa_buffer_attr attr{};
    attr.maxlength = UINT32_MAX;
    // Playback: 40 ms ahead for one cycle a request, so that the server asks for a whole request
    // at a time rather than for pieces of one (a shorter target wakes the stream several times
    // a cycle); two more cycles for each further cycle a request.
    attr.tlength = is_record ? UINT32_MAX : 2 * (RequestCycles() + 1) * cycle_bytes;
    attr.prebuf = UINT32_MAX;
    attr.minreq = is_record ? UINT32_MAX : request_bytes;
    attr.fragsize = is_record ? request_bytes : UINT32_MAX;
    auto flags =
        static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_INTERPOLATE_TIMING |
                                       PA_STREAM_AUTO_TIMING_UPDATE | PA_STREAM_DONT_MOVE);
    int result = -1;
    std::string reason;
    {
      LockGuard held(*loop);
      stream = pa_stream_new(context, is_record ? "kestrune record" : "kestrune playback", &spec,
                             nullptr);
      if (stream) {
        pa_stream_set_state_callback(stream, OnState, this);
        if (is_record) {
          pa_stream_set_read_callback(stream, OnRead, this);
          result = pa_stream_connect_record(stream, device.c_str(), &attr, flags);
        } else {
          pa_stream_set_write_callback(stream, OnWrite, this);
          result =
              pa_stream_connect_playback(stream, device.c_str(), &attr, flags, nullptr, nullptr);
        }
      }
      if (result < 0) reason = pa_strerror(pa_context_errno(context));
    }
    if (result < 0) {
      Disconnect();
      error = "cannot open a stream on \"" + device + "\": " + reason;
      return false;
    }
    bool opened = false;
    bool stream_failed = false;
    {
      UniqueLock lock(mutex);
      opened =
          wake.WaitFor(mutex, timeout, [&]() REQUIRES(mutex) { return ready || failed; }) && ready;
      stream_failed = failed;
    }
    if (!opened) {
      {
        LockGuard held(*loop);
        reason = stream_failed ? pa_strerror(pa_context_errno(context)) : "no answer in time";
      }
      Disconnect();
      error = "cannot open a stream on \"" + device + "\": " + reason;
      return false;
    }
    LockGuard held(*loop);
    CatchUpSinkBehind(*loop, context, stream, !is_record);
    return true;
  }
};

RecordStream::RecordStream(std::shared_ptr<StreamCore> core) : core_(std::move(core)) {}
RecordStream::~RecordStream() {
  core_->Stop();
}
bool RecordStream::Failed() const {
  return core_->failed_flag.load(std::memory_order_relaxed);
}

std::unique_ptr<RecordStream> RecordStream::Open(Session& session, const std::string& device,
                                                 StreamParams format, Callback callback,
                                                 std::string& error,
                                                 std::chrono::milliseconds timeout,
                                                 StreamEnded ended) {
  auto core = std::make_shared<StreamCore>(session, device, format, std::move(ended));
  core->record = std::move(callback);
  // A second of backlog: an IO thread stalled for longer loses what came meanwhile.
  core->samples = std::make_unique<RecordRing>(format.sample_rate, format.channels);
  if (!core->Connect(session.Context(), true, timeout, error)) return nullptr;
  core->io = std::thread([self = core] { self->RecordLoop(); });
  return std::unique_ptr<RecordStream>(new RecordStream(std::move(core)));
}

PlaybackStream::PlaybackStream(std::shared_ptr<StreamCore> core) : core_(std::move(core)) {}
PlaybackStream::~PlaybackStream() {
  core_->Stop();
}
bool PlaybackStream::Failed() const {
  return core_->failed_flag.load(std::memory_order_relaxed);
}

std::unique_ptr<PlaybackStream> PlaybackStream::Open(Session& session, const std::string& device,
                                                     StreamParams format, Callback callback,
                                                     std::string& error,
                                                     std::chrono::milliseconds timeout,
                                                     StreamEnded ended, DirectFill direct) {
  const bool fills_directly = bool(direct);
  auto core =
      std::make_shared<StreamCore>(session, device, format, std::move(ended), std::move(direct));
  core->play = std::move(callback);
  if (!core->Connect(session.Context(), false, timeout, error)) return nullptr;
  core->io = std::thread([self = core] { self->PlayLoop(); });
  if (!fills_directly) {
    // The first request may have come before the IO thread waited for it.
    core->writable.store(true, std::memory_order_relaxed);
    core->WakeIo();
  }
  return std::unique_ptr<PlaybackStream>(new PlaybackStream(std::move(core)));
}

}  // namespace kestrune::platform::live
