#include "kestrune_pulse/tap_mixer.h"

#include <pulse/pulseaudio.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <list>
#include <thread>
#include <vector>

#include "kestrune_common/annotated_mutex.h"
#include "kestrune_common/monotonic_clock.h"
#include "kestrune_pulse/main_loop.h"
#include "kestrune_pulse/sink_catch_up.h"
#include "sample_fifo.h"

namespace kestrune::platform::live {
namespace {

// The pacing monitor may run this many cycles ahead of a tapped stream that has not brought its
// part yet before the cycle is mixed without it; a tapped stream that brought too little this
// many cycles in a row (corked, say) is not waited for until it brings whole cycles again. A
// tapped stream running this far ahead of the pacing monitor loses its oldest samples.
constexpr size_t kMaxLeadCycles = 4;
// A cycle is stamped a cycle after the one before; the pacing monitor's estimate (the time read
// less the stream's latency, which jitters) takes over only when it is further off than this.
constexpr uint64_t kResyncNs = 20'000'000;
// What a member's queue holds at most, in cycles: far more than it waits for (a burst the server
// delivers after a stall beyond that loses its oldest samples). Allocated when the member's
// stream connects, so no read allocates.
constexpr size_t kQueueCycles = 32;

// A record stream of the mix: the pacing monitor or one tapped playback stream's monitor.
struct Member {
  explicit Member(size_t cycle_samples) : fifo(kQueueCycles * cycle_samples) {}
  TapMixer::State* state = nullptr;
  pa_stream* stream = nullptr;
  bool pacing = false;
  std::string source;   // the pacing monitor's source
  TappedStream tapped;  // a tapped stream's
  // Under the libpulse lock (the main-loop thread, or a caller holding it), which the analysis
  // cannot name here: a member is reached only through the mixer's `members`, guarded by it, or
  // by a libpulse callback, which holds it.
  SampleFifo fifo;
  bool dead = false;        // its stream failed or ended
  bool heard = false;       // samples have come
  size_t short_cycles = 0;  // mixed cycles in a row it brought less than a cycle to
};

}  // namespace

struct TapMixer::State {
  State(Session& session, StreamParams params, Cycles on_cycles, StreamEnded on_end)
      : loop(&session.Loop()),
        context(session.Context()),
        format(params),
        cycles(std::move(on_cycles)),
        ended(std::move(on_end)),
        opened_ns(MonotonicNs()),
        mix(kQueueCycles * CycleSamples()),
        played_ns(kQueueCycles) {}

  MainLoop* const loop;  // the session's libpulse lock
  pa_context* const context;
  const StreamParams format;
  const Cycles cycles;
  const StreamEnded ended;
  const uint64_t opened_ns;

  std::list<std::unique_ptr<Member>> members GUARDED_BY(loop);
  Member* pacing GUARDED_BY(loop) = nullptr;
  bool flowing GUARDED_BY(loop) = false;       // see AwaitFlowing
  uint64_t paced_end_ns GUARDED_BY(loop) = 0;  // when the newest frame of the pacing monitor played
  uint64_t last_played_ns GUARDED_BY(loop) = 0;  // the latest cycle's stamp
  uint64_t next_played_ns GUARDED_BY(loop) = 0;  // a cycle after it
  // The cycles mixed by one MixReady and their stamps: room for all a pacing queue holds.
  std::vector<float> mix GUARDED_BY(loop);
  std::vector<uint64_t> played_ns GUARDED_BY(loop);

  // The IO thread's wait for the end, guarded by `mutex`.
  Mutex mutex ACQUIRED_AFTER(loop);
  CondVar wake;
  bool stopping GUARDED_BY(mutex) = false;
  bool failed GUARDED_BY(mutex) = false;
  std::string failure GUARDED_BY(mutex);
  std::atomic<bool> failed_flag{false};
  std::thread io;

  size_t CycleSamples() const { return size_t{format.FramesPerCycle()} * format.channels; }
  // Whether kFlowWait has passed since the mixer opened.
  bool WaitedLongEnough() const {
    return MonotonicNs() - opened_ns > uint64_t(std::chrono::nanoseconds(kFlowWait).count());
  }

  // --- under the libpulse lock ---

  void Connect(Member& member) REQUIRES(loop) {
    member.state = this;
    pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, format.sample_rate,
                        static_cast<uint8_t>(format.channels)};
    pa_buffer_attr attr{};
    attr.maxlength = UINT32_MAX;
    attr.tlength = UINT32_MAX;
    attr.prebuf = UINT32_MAX;
    attr.minreq = UINT32_MAX;
    // Two cycles a fragment: half the main loop's wake-ups of one, and a tap's reader is paced by
    // the mixed cycles, not by when each fragment arrives.
    attr.fragsize = static_cast<uint32_t>(2 * CycleSamples() * sizeof(float));
    auto flags =
        static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_INTERPOLATE_TIMING |
                                       PA_STREAM_AUTO_TIMING_UPDATE | PA_STREAM_DONT_MOVE);
    member.stream =
        pa_sample_spec_valid(&spec)
            ? pa_stream_new(context, member.pacing ? "kestrune tap pacing" : "kestrune tap", &spec,
                            nullptr)
            : nullptr;
    if (member.stream == nullptr) {
      member.dead = true;
      return;
    }
    pa_stream_set_state_callback(member.stream, OnState, &member);
    pa_stream_set_read_callback(member.stream, OnRead, &member);
    // A stream's own monitor: the server finds the monitor of the sink it plays on.
    if (!member.pacing) pa_stream_set_monitor_stream(member.stream, member.tapped.index);
    if (pa_stream_connect_record(member.stream, member.pacing ? member.source.c_str() : nullptr,
                                 &attr, flags) < 0)
      member.dead = true;
  }

  void Disconnect(Member& member) REQUIRES(loop) {
    if (member.stream == nullptr) return;
    pa_stream_set_state_callback(member.stream, nullptr, nullptr);
    pa_stream_set_read_callback(member.stream, nullptr, nullptr);
    if (PA_STREAM_IS_GOOD(pa_stream_get_state(member.stream))) pa_stream_disconnect(member.stream);
    pa_stream_unref(member.stream);
    member.stream = nullptr;
  }

  void Drop(std::list<std::unique_ptr<Member>>::iterator member) REQUIRES(loop) {
    Disconnect(**member);
    if (member->get() == pacing) pacing = nullptr;
    members.erase(member);
  }

  void Fail(const std::string& reason) {
    {
      LockGuard lock(mutex);
      if (failed) return;
      failed = true;
      failure = reason;
    }
    failed_flag.store(true, std::memory_order_relaxed);
    wake.NotifyAll();
  }

  // A cycle's stamp from the estimate of when it played: steady, never going back, never ahead
  // of now.
  uint64_t Stamp(uint64_t estimate) REQUIRES(loop) {
    uint64_t played = next_played_ns;
    const uint64_t off = estimate > played ? estimate - played : played - estimate;
    if (last_played_ns == 0 || off > kResyncNs) played = std::max(estimate, last_played_ns + 1);
    played = std::min(played, MonotonicNs());
    last_played_ns = played;
    next_played_ns =
        played + uint64_t{format.FramesPerCycle()} * 1000000000ull / format.sample_rate;
    return played;
  }

  // Mixes every cycle the pacing monitor has brought, once the tapped streams have brought it
  // too (or have fallen too far behind), and hands them out together.
  void MixReady() REQUIRES(loop) {
    if (pacing == nullptr) return;
    const size_t n = CycleSamples();
    size_t mixed_cycles = 0;
    while (pacing->fifo.size() >= n) {
      const bool waiting =
          std::any_of(members.begin(), members.end(), [&](const auto& m) REQUIRES(loop) {
            return m.get() != pacing && !m->dead && m->heard && m->fifo.size() < n &&
                   m->short_cycles < kMaxLeadCycles;
          });
      if (waiting && pacing->fifo.size() < kMaxLeadCycles * n) break;
      const uint64_t back_ns =
          pacing->fifo.size() / format.channels * 1000000000ull / format.sample_rate;
      played_ns[mixed_cycles] = Stamp(paced_end_ns > back_ns ? paced_end_ns - back_ns : 0);
      pacing->fifo.Forget(n);
      const size_t at = mixed_cycles++ * n;
      std::fill_n(mix.begin() + static_cast<std::ptrdiff_t>(at), n, 0.0f);
      for (const auto& m : members) {
        if (m.get() == pacing) continue;
        const size_t have = std::min(n, m->fifo.size());
        for (size_t i = 0; i < have; ++i) mix[at + i] += m->fifo[i];
        m->fifo.Forget(have);
        m->short_cycles = have < n && m->heard ? m->short_cycles + 1 : 0;
        if (m->fifo.size() > kMaxLeadCycles * n)
          m->fifo.Forget(m->fifo.size() - kMaxLeadCycles * n);
      }
    }
    if (!flowing)
      flowing =
          WaitedLongEnough() || std::all_of(members.begin(), members.end(),
                                            [](const auto& m) { return m->dead || m->heard; });
    // Before, the cycles mixed hold silence in place of a stream not linked yet: dropped.
    if (flowing && mixed_cycles > 0) cycles(mix.data(), mixed_cycles, played_ns.data());
  }

  // --- main-loop thread ---

  static void OnState(pa_stream* stream, void* user) {
    auto* member = static_cast<Member*>(user);
    State& state = *member->state;
    state.loop->AssertHeld();
    const pa_stream_state_t stream_state = pa_stream_get_state(stream);
    if (stream_state == PA_STREAM_READY)
      CatchUpSinkBehind(*state.loop, pa_stream_get_context(stream), stream, false);
    if (stream_state != PA_STREAM_FAILED && stream_state != PA_STREAM_TERMINATED) return;
    member->dead = true;
    if (member->pacing)
      state.Fail("tap monitor \"" + member->source +
                 "\" ended: " + pa_strerror(pa_context_errno(pa_stream_get_context(stream))));
    else
      state.MixReady();  // no longer waited for
  }

  static void OnRead(pa_stream* stream, size_t, void* user) {
    auto* member = static_cast<Member*>(user);
    State& state = *member->state;
    state.loop->AssertHeld();
    while (pa_stream_readable_size(stream) > 0) {
      const void* data = nullptr;
      size_t bytes = 0;
      if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) break;
      const auto* samples = static_cast<const float*>(data);
      member->fifo.Append(samples, bytes / sizeof(float));  // null: a hole, zeros
      pa_stream_drop(stream);
    }
    member->heard = true;
    if (member->pacing) {
      pa_usec_t latency = 0;
      int negative = 0;
      if (pa_stream_get_latency(stream, &latency, &negative) < 0 || negative) latency = 0;
      const uint64_t now = MonotonicNs();
      state.paced_end_ns = now > latency * 1000 ? now - latency * 1000 : 0;
    }
    state.MixReady();
  }

  // --- IO thread ---

  void Loop() {
    UniqueLock lock(mutex);
    wake.Wait(mutex, [&]() REQUIRES(mutex) { return stopping || failed; });
    if (stopping) return;
    const std::string reason = failure;
    lock.unlock();
    if (ended) ended(reason);
  }
};

TapMixer::TapMixer(std::unique_ptr<State> state) : state_(std::move(state)) {}

std::unique_ptr<TapMixer> TapMixer::Open(Session& session, StreamParams format, const TapPlan& plan,
                                         Cycles cycles, StreamEnded ended) {
  auto state = std::make_unique<State>(session, format, std::move(cycles), std::move(ended));
  State* s = state.get();
  state->io = std::thread([s] { s->Loop(); });
  std::unique_ptr<TapMixer> mixer(new TapMixer(std::move(state)));
  mixer->Follow(plan);
  return mixer;
}

TapMixer::~TapMixer() {
  State& s = *state_;
  {
    LockGuard lock(s.mutex);
    s.stopping = true;
  }
  s.wake.NotifyAll();
  s.io.join();
  LockGuard held(*s.loop);
  while (!s.members.empty()) s.Drop(s.members.begin());
}

void TapMixer::Follow(const TapPlan& plan) {
  State& s = *state_;
  LockGuard held(*s.loop);
  if (s.pacing != nullptr && s.pacing->source != plan.clock_source)
    s.Drop(std::find_if(s.members.begin(), s.members.end(),
                        [&](const auto& m) REQUIRES(s.loop) { return m.get() == s.pacing; }));
  if (s.pacing == nullptr && !plan.clock_source.empty() &&
      pa_context_get_state(s.context) == PA_CONTEXT_READY) {
    auto& member = s.members.emplace_front(std::make_unique<Member>(s.CycleSamples()));
    member->pacing = true;
    member->source = plan.clock_source;
    s.pacing = member.get();
    s.Connect(*member);
  }
  for (auto m = s.members.begin(); m != s.members.end();) {
    const bool named =
        std::find(plan.streams.begin(), plan.streams.end(), (*m)->tapped) != plan.streams.end();
    if (m->get() != s.pacing && ((*m)->dead || !named))
      s.Drop(m++);
    else
      ++m;
  }
  for (const TappedStream& tapped : plan.streams) {
    const bool present = std::any_of(
        s.members.begin(), s.members.end(),
        [&](const auto& m) REQUIRES(s.loop) { return m.get() != s.pacing && m->tapped == tapped; });
    if (present || pa_context_get_state(s.context) != PA_CONTEXT_READY) continue;
    auto& member = s.members.emplace_back(std::make_unique<Member>(s.CycleSamples()));
    member->tapped = tapped;
    s.Connect(*member);
  }
  s.MixReady();  // a dropped stream is no longer waited for
}

bool TapMixer::Failed() const {
  return state_->failed_flag.load(std::memory_order_relaxed);
}

bool TapMixer::AwaitFlowing() {
  State& s = *state_;
  for (;;) {
    bool flowing = false;
    {
      LockGuard held(*s.loop);
      flowing = s.flowing;
    }
    const bool waited = s.WaitedLongEnough();
    if (flowing || waited || Failed()) return flowing;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace kestrune::platform::live
