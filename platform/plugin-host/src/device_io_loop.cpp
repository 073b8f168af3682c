/*
 * Plays the part of the audio server's IO thread for one device of a loaded driver. SetClients
 * adds and removes clients in the driver and edits clients_, while the thread in Run follows the
 * driver's clock and calls Cycle once per buffer to mix, write and read. control_mutex_ lets one
 * SetClients run at a time; io_mutex_ guards what Cycle shares with other threads and is held for
 * a whole cycle. Slow work, such as opening files or adding clients to the driver, is therefore
 * done outside io_mutex_.
 */
#include "kestrune_plugin_host/device_io_loop.h"

#include <mach/mach_time.h>

#include <algorithm>
#include <chrono>
#include <cmath>

namespace kestrune::platform {

namespace {

// These are the facts AddToDriver gives the driver or acts on, so a change in one of them means
// removing the client and adding it again. The client ID is not compared because the caller has
// already matched it.
bool SameIdentity(const HostedClientSpec& a, const HostedClientSpec& b) {
  return a.pid == b.pid && a.bundle_id == b.bundle_id && a.running == b.running;
}

Float64 NanosecondsPerTick() {
  mach_timebase_info_data_t timebase{1, 1};
  mach_timebase_info(&timebase);
  // A timebase of 125/3 gives about 41.67 ns per tick. A zero in either part falls back to 1, so
  // that Run never divides by zero.
  if (timebase.numer == 0 || timebase.denom == 0) return 1.0;
  return static_cast<Float64>(timebase.numer) / static_cast<Float64>(timebase.denom);
}

}  // namespace

DeviceIoLoop::DeviceIoLoop(const LoadedDriver& driver, AudioObjectID device,
                           AudioObjectID input_stream, AudioObjectID output_stream,
                           UInt32 buffer_frames)
    : driver_(driver),
      device_(device),
      input_stream_(input_stream),
      output_stream_(output_stream),
      buffer_frames_(buffer_frames),
      mix_(2 * static_cast<std::size_t>(buffer_frames)),
      input_(2 * static_cast<std::size_t>(buffer_frames)) {
  // The driver says once which steps of a cycle it takes part in.
  for (const auto& [operation, flag] :
       {std::pair{kAudioServerPlugInIOOperationReadInput, &will_read_},
        std::pair{kAudioServerPlugInIOOperationWriteMix, &will_write_}}) {
    Boolean will_do = false;
    // A driver that answers with an error counts as not taking part in that operation.
    Boolean in_place = true;
    *flag = driver_.Table().WillDoIOOperation(driver_.Ref(), device_, 0, operation, &will_do,
                                              &in_place) == 0 &&
            will_do;
  }
  // Started last, because Run uses the flags and buffers set up above.
  thread_ = std::thread([this] { Run(); });
}

DeviceIoLoop::~DeviceIoLoop() {
  // The clients leave while the loop still runs, so the driver gets its StopIO and
  // RemoveDeviceClient calls; the join then keeps the thread from outliving the members it uses.
  SetClients({});
  stop_.store(true);
  thread_.join();
}

void DeviceIoLoop::AddToDriver(Client& client) {
  if (client.spec.bundle_id) {
    // Owned by the client until RemoveFromDriver releases it; it stays null for a client without a
    // bundle ID.
    client.bundle_id =
        CFStringCreateWithCString(nullptr, client.spec.bundle_id->c_str(), kCFStringEncodingUTF8);
  }
  const AudioServerPlugInClientInfo info{client.spec.client_id, client.spec.pid, true,
                                         client.bundle_id};
  driver_.Table().AddDeviceClient(driver_.Ref(), device_, &info);
  // The driver must know a client before IO starts for it, hence after AddDeviceClient.
  if (client.spec.running) driver_.Table().StartIO(driver_.Ref(), device_, client.spec.client_id);
}

// Undoes AddToDriver in reverse order and gives the recording's problem, if any. The client must
// already be out of clients_, since its recorder is closed here without io_mutex_.
std::string DeviceIoLoop::RemoveFromDriver(Client& client) {
  if (client.spec.running) driver_.Table().StopIO(driver_.Ref(), device_, client.spec.client_id);
  const AudioServerPlugInClientInfo info{client.spec.client_id, client.spec.pid, true,
                                         client.bundle_id};
  driver_.Table().RemoveDeviceClient(driver_.Ref(), device_, &info);
  if (client.bundle_id != nullptr) CFRelease(client.bundle_id);
  client.bundle_id = nullptr;
  return client.recorder ? client.recorder->Close() : "";
}

// Runs under the control_mutex_ that SetClients holds, so the list cannot change during the walk.
// The first problem is returned and the other files are still opened; a client whose file failed
// has no recorder and is tried again at the next SetClients.
std::string DeviceIoLoop::StartRecordings() {
  std::string problem;
  for (const auto& client : clients_) {
    if (client->recorder || client->spec.record_path.empty()) continue;
    auto opened = WavRecorder::Open(client->spec.record_path, NominalRate());
    if (auto* text = std::get_if<std::string>(&opened)) {
      if (problem.empty()) problem = *text;
      continue;
    }
    // Just the handover needs the lock, as Cycle may be looking at this pointer; the file was
    // opened before it.
    LockGuard io(io_mutex_);
    client->recorder = std::get<std::unique_ptr<WavRecorder>>(std::move(opened));
  }
  return problem;
}

// A returned problem has two meanings: a bad play source leaves the clients as they were, while a
// recording that cannot be opened is reported after the new clients are in force. Problems from
// closing old recordings go to unwritten instead.
std::string DeviceIoLoop::SetClients(const std::vector<HostedClientSpec>& specs,
                                     std::vector<std::string>* unwritten) {
  LockGuard control(control_mutex_);

  // Sources first, so that a bad file changes nothing.
  std::vector<std::unique_ptr<PlaySource>> sources(specs.size());
  for (std::size_t i = 0; i < specs.size(); ++i) {
    if (!specs[i].plays) continue;
    auto made = MakePlaySource(*specs[i].plays);
    if (auto* text = std::get_if<std::string>(&made)) return *text;
    sources[i] = std::get<std::unique_ptr<PlaySource>>(std::move(made));
  }

  // Take out the clients that go or change identity; update the others in place.
  std::vector<std::unique_ptr<Client>> leaving;
  std::vector<std::unique_ptr<WavRecorder>> finished;  // recordings whose path changed
  std::vector<std::size_t> arriving;
  {
    LockGuard io(io_mutex_);
    for (auto it = clients_.begin(); it != clients_.end();) {
      // Clients are matched by ID. If client 7 moves from pid 100 to pid 200, it is taken out
      // here, is then not found in the second loop, and so arrives again as a new client with
      // fresh statistics.
      const auto spec = std::find_if(specs.begin(), specs.end(), [&](const HostedClientSpec& s) {
        return s.client_id == (*it)->spec.client_id;
      });
      if (spec == specs.end() || !SameIdentity(*spec, (*it)->spec)) {
        leaving.push_back(std::move(*it));
        it = clients_.erase(it);
        continue;
      }
      Client& client = **it;
      const std::size_t index = static_cast<std::size_t>(spec - specs.begin());
      // With an unchanged play spec the old source stays and keeps its position; the one just made
      // for it is dropped. A spec that no longer plays has a null source here, which lets the feed
      // take over.
      if (client.spec.plays != spec->plays) client.source = std::move(sources[index]);
      client.spec.plays = spec->plays;
      client.spec.reads = spec->reads;
      client.spec.feed = spec->feed;
      client.spec.read_sink = spec->read_sink;
      // Moving the recorder out leaves a null pointer, which is what makes StartRecordings open
      // the new path. It may have been null already, hence the check before Close.
      if (client.spec.record_path != spec->record_path)
        finished.push_back(std::move(client.recorder));
      client.spec.record_path = spec->record_path;
      ++it;
    }
    for (std::size_t i = 0; i < specs.size(); ++i) {
      const bool known = std::any_of(clients_.begin(), clients_.end(), [&](const auto& c) {
        return c->spec.client_id == specs[i].client_id;
      });
      if (!known) arriving.push_back(i);
    }
  }

  const auto tell = [&](std::string problem) {
    if (!problem.empty() && unwritten != nullptr) unwritten->push_back(std::move(problem));
  };
  // Cycle can no longer reach these, so they are closed down without holding up the IO thread.
  // Removals come before additions because a client that changed identity returns under the same
  // ID.
  for (auto& client : leaving) tell(RemoveFromDriver(*client));
  for (auto& recorder : finished) {
    if (recorder) tell(recorder->Close());
  }
  bool started = false;
  for (const std::size_t i : arriving) {
    auto client = std::make_unique<Client>();
    client->spec = specs[i];
    client->source = std::move(sources[i]);
    // Done before the client joins clients_, so that Cycle never does IO for a client the driver
    // has not been told of.
    AddToDriver(*client);
    started = started || client->spec.running;
    LockGuard io(io_mutex_);
    clients_.push_back(std::move(client));
  }
  if (started) {
    // The next cycle to complete starts after the additions, so it includes every new client.
    LockGuard io(io_mutex_);
    // Cycle holds io_mutex_ from its mixing to its count, so none is half done here: at 41
    // completed, the wait is for 42. After a second it goes on regardless, as a driver without a
    // time stamp completes no cycles.
    const UInt64 target = completed_cycles_ + 1;
    cycled_.WaitFor(io_mutex_, std::chrono::seconds(1),
                    [&]() REQUIRES(io_mutex_) { return completed_cycles_ >= target; });
  }
  // After the removals, so that a client added again records into the same file afresh.
  return StartRecordings();
}

std::optional<ReadStats> DeviceIoLoop::Stats(UInt32 client_id) const {
  LockGuard io(io_mutex_);
  for (const auto& client : clients_) {
    // A copy taken under the lock, so its numbers all belong to the same completed cycle.
    if (client->spec.client_id == client_id) return client->stats;
  }
  return std::nullopt;
}

// True when at least one client has a source of its own and all such sources are finished. Feeds
// do not count, and a client that is not running holds the answer at false while its source has
// frames left, because Cycle does not advance it.
bool DeviceIoLoop::PlaybackFinished() const {
  LockGuard io(io_mutex_);
  bool any_playing = false;
  for (const auto& client : clients_) {
    if (!client->source) continue;
    any_playing = true;
    if (!client->source->Finished()) return false;
  }
  return any_playing;
}

Float64 DeviceIoLoop::NominalRate() const {
  const AudioObjectPropertyAddress address{kAudioDevicePropertyNominalSampleRate,
                                           kAudioObjectPropertyScopeGlobal,
                                           kAudioObjectPropertyElementMain};
  Float64 rate = 0;
  UInt32 size = 0;
  const OSStatus status = driver_.Table().GetPropertyData(
      driver_.Ref(), device_, getpid(), &address, 0, nullptr, sizeof rate, &size, &rate);
  // The fallback keeps the rate positive and finite, which the divisions in Run depend on.
  return status == 0 && std::isfinite(rate) && rate > 0 ? rate : 48000.0;
}

void DeviceIoLoop::Run() {
  const Float64 ns_per_tick = NanosecondsPerTick();
  bool on_timeline = false;
  UInt64 last_seed = 0;
  Float64 last_rate = 0;
  Float64 next_cycle = 0;
  while (!stop_.load()) {
    bool any_running = false;
    {
      LockGuard io(io_mutex_);
      for (const auto& client : clients_) any_running = any_running || client->spec.running;
    }
    if (!any_running) {
      // After an idle spell the old position means nothing, so the next running client starts from
      // the device's current time.
      on_timeline = false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }

    Float64 zero_sample = 0;
    UInt64 zero_host = 0;
    UInt64 seed = 0;
    if (driver_.Table().GetZeroTimeStamp(driver_.Ref(), device_, 0, &zero_sample, &zero_host,
                                         &seed) != 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    const Float64 rate = NominalRate();
    // At 48000 Hz with 125/3 ns ticks this is 20833.3 / 41.67 = 500 ticks per frame.
    const Float64 ticks_per_frame = 1e9 / rate / ns_per_tick;
    const UInt64 now = mach_absolute_time();
    const Float64 current =
        zero_sample +
        (now > zero_host ? static_cast<Float64>(now - zero_host) / ticks_per_frame : 0);

    // A new time line (first start, re-anchor, rate change) or falling far behind: start at
    // the current cycle boundary.
    const Float64 frames = static_cast<Float64>(buffer_frames_);
    if (!on_timeline || seed != last_seed || rate != last_rate ||
        current - next_cycle > 16 * frames) {
      // With 512-frame buffers and a current time of 10000, the cycle starts at 19 * 512 = 9728. A
      // lag of up to 16 buffers is not skipped but made up by running cycles back to back.
      next_cycle = std::floor(current / frames) * frames;
      on_timeline = true;
      last_seed = seed;
      last_rate = rate;
    }
    if (current < next_cycle) {
      const auto wait = std::chrono::nanoseconds(
          static_cast<std::int64_t>((next_cycle - current) * ticks_per_frame * ns_per_tick));
      // The cap of 20 ms makes the loop look again at stop_, the clients and the driver's time
      // line during a long wait.
      std::this_thread::sleep_for(std::min(wait, std::chrono::nanoseconds(20000000)));
      continue;
    }
    Cycle(next_cycle, rate);
    next_cycle += frames;
  }
}

void DeviceIoLoop::Cycle(Float64 cycle_start, Float64 rate) {
  const auto& table = driver_.Table();
  const AudioServerPlugInDriverRef ref = driver_.Ref();
  AudioServerPlugInIOCycleInfo cycle{};
  cycle.mIOCycleCounter = ++cycle_counter_;
  cycle.mNominalIOBufferFrameSize = buffer_frames_;
  // Output is mixed one buffer ahead of now, input read one buffer behind it.
  cycle.mCurrentTime.mSampleTime = cycle_start;
  // For a cycle at 9728 with 512 frames, output is stamped 10240 and input 9216.
  cycle.mOutputTime.mSampleTime = cycle_start + buffer_frames_;
  cycle.mInputTime.mSampleTime = cycle_start - buffer_frames_;
  for (AudioTimeStamp* stamp : {&cycle.mCurrentTime, &cycle.mOutputTime, &cycle.mInputTime}) {
    stamp->mFlags = kAudioTimeStampSampleTimeValid;
  }

  LockGuard io(io_mutex_);
  std::fill(mix_.begin(), mix_.end(), 0.0f);
  // Zero means that nobody plays, so a client with ID 0 cannot carry the write.
  UInt32 mixing_client = 0;
  for (const auto& client : clients_) {
    // A client's own source wins over its feed.
    PlaySource* source = client->source ? client->source.get() : client->spec.feed.get();
    if (!client->spec.running || source == nullptr) continue;
    source->MixInto(mix_.data(), buffer_frames_, rate);
    if (mixing_client == 0) mixing_client = client->spec.client_id;
  }
  const UInt32 rite = kAudioServerPlugInIOOperationWriteMix;
  const UInt32 read = kAudioServerPlugInIOOperationReadInput;
  // The driver gets one finished mix per cycle, under the ID of the first playing client, and no
  // write at all when nobody plays.
  if (mixing_client != 0 && will_write_) {
    table.BeginIOOperation(ref, device_, mixing_client, rite, buffer_frames_, &cycle);
    table.DoIOOperation(ref, device_, output_stream_, mixing_client, rite, buffer_frames_, &cycle,
                        mix_.data(), nullptr);
    table.EndIOOperation(ref, device_, mixing_client, rite, buffer_frames_, &cycle);
  }
  for (const auto& client : clients_) {
    if (!client->spec.running || !client->spec.reads || !will_read_) continue;
    const UInt32 id = client->spec.client_id;
    table.BeginIOOperation(ref, device_, id, read, buffer_frames_, &cycle);
    // All readers share input_, so a client's statistics, recorder and sink must be served before
    // the next client's read overwrites it. A sink cannot count on the pointer after Take returns.
    table.DoIOOperation(ref, device_, input_stream_, id, read, buffer_frames_, &cycle,
                        input_.data(), nullptr);
    table.EndIOOperation(ref, device_, id, read, buffer_frames_, &cycle);
    ReadStats& stats = client->stats;
    for (UInt32 n = 0; n < buffer_frames_; ++n) {
      const float left = std::fabs(input_[2 * n]);
      const float right = std::fabs(input_[2 * n + 1]);
      // Counts frames, not samples: sound on one side or on both adds one.
      if (left > 0.0f || right > 0.0f) ++stats.sound_frames;
      stats.peak = std::max({stats.peak, left, right});
    }
    stats.frames += buffer_frames_;
    if (client->recorder) client->recorder->Append(input_.data(), buffer_frames_);
    if (client->spec.read_sink) client->spec.read_sink->Take(input_.data(), buffer_frames_, rate);
  }
  // Still under io_mutex_, so SetClients cannot miss the count between its check and its wait.
  ++completed_cycles_;
  cycled_.NotifyAll();
}

}  // namespace kestrune::platform
