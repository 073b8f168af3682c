/*
 * Drives one device of a loaded driver: registers clients with it and runs its IO cycles on a
 * thread, paced by the driver's own time stamps. SetClients is the control side, which prepares
 * sources, edits the client list and tells the driver who comes and goes. Run decides when a cycle
 * is due, and Cycle mixes the playing clients, writes the mix and reads input for the readers.
 * `controlMutex_` keeps SetClients calls apart; `ioMutex_` guards the client list and is held
 * through a cycle's mixing and driver calls.
 */
#include "plugin_host/device_io_loop.h"

#include <mach/mach_time.h>

#include <algorithm>
#include <chrono>
#include <cmath>

namespace kestrune::platform {

namespace {

// These are the fields the driver learns through AddDeviceClient and StartIO, so a change in them
// means removing the client and adding it again. What a client plays, reads or records is handled
// in this loop and can change in place.
bool SameIdentity(const HostedClientSpec& a, const HostedClientSpec& b) {
  return a.pid == b.pid && a.bundleId == b.bundleId && a.running == b.running;
}

// Host ticks need not be nanoseconds: a timebase of 125/3 makes one tick about 41.67 ns.
Float64 NanosecondsPerTick() {
  mach_timebase_info_data_t timebase{1, 1};
  mach_timebase_info(&timebase);
  if (timebase.numer == 0 || timebase.denom == 0) return 1.0;
  return static_cast<Float64>(timebase.numer) / static_cast<Float64>(timebase.denom);
}

}  // namespace

DeviceIoLoop::DeviceIoLoop(const LoadedDriver& driver, AudioObjectID device,
                           AudioObjectID inputStream, AudioObjectID outputStream,
                           UInt32 bufferFrames)
    : driver_(driver),
      device_(device),
      inputStream_(inputStream),
      outputStream_(outputStream),
      bufferFrames_(bufferFrames),
      mix_(2 * static_cast<std::size_t>(bufferFrames)),
      input_(2 * static_cast<std::size_t>(bufferFrames)) {
  // The driver says once which steps of a cycle it takes part in.
  for (const auto& [operation, flag] :
       {std::pair{kAudioServerPlugInIOOperationReadInput, &willRead_},
        std::pair{kAudioServerPlugInIOOperationWriteMix, &willWrite_}}) {
    // Starts as false, so a driver that reports success without setting it counts as not taking
    // part.
    Boolean willDo = false;
    Boolean inPlace = true;
    *flag = driver_.Table().WillDoIOOperation(driver_.Ref(), device_, 0, operation, &willDo,
                                              &inPlace) == 0 &&
            willDo;
  }
  // Started last, because the thread uses the buffers and the two flags set above.
  thread_ = std::thread([this] { Run(); });
}

DeviceIoLoop::~DeviceIoLoop() {
  // Clients are taken out of the driver and their recordings closed first; then the thread is
  // joined, before the members it uses go away.
  SetClients({});
  stop_.store(true);
  thread_.join();
}

void DeviceIoLoop::AddToDriver(Client& client) {
  if (client.spec.bundleId) {
    // The client owns this string until RemoveFromDriver, which passes it to the driver once more
    // and then releases it.
    client.bundleId =
        CFStringCreateWithCString(nullptr, client.spec.bundleId->c_str(), kCFStringEncodingUTF8);
  }
  const AudioServerPlugInClientInfo info{client.spec.clientId, client.spec.pid, true,
                                         client.bundleId};
  driver_.Table().AddDeviceClient(driver_.Ref(), device_, &info);
  if (client.spec.running) driver_.Table().StartIO(driver_.Ref(), device_, client.spec.clientId);
}

// Undoes AddToDriver in reverse order. SetClients calls it after the client has left `clients_`,
// so no cycle is using the client meanwhile. Returns what closing the recording reports, or ""
// without one.
std::string DeviceIoLoop::RemoveFromDriver(Client& client) {
  if (client.spec.running) driver_.Table().StopIO(driver_.Ref(), device_, client.spec.clientId);
  const AudioServerPlugInClientInfo info{client.spec.clientId, client.spec.pid, true,
                                         client.bundleId};
  driver_.Table().RemoveDeviceClient(driver_.Ref(), device_, &info);
  if (client.bundleId != nullptr) CFRelease(client.bundleId);
  client.bundleId = nullptr;
  return client.recorder ? client.recorder->Close() : "";
}

// Runs under SetClients' `controlMutex_`, and the IO thread does not alter the list, so walking it
// needs no `ioMutex_`. Files are opened outside that lock to keep cycles from waiting on the disk.
// A recording that fails to open does not stop the others; the first problem is returned.
std::string DeviceIoLoop::StartRecordings() {
  std::string problem;
  for (const auto& client : clients_) {
    if (client->recorder || client->spec.recordPath.empty()) continue;
    auto opened = WavRecorder::Open(client->spec.recordPath, NominalRate());
    if (auto* text = std::get_if<std::string>(&opened)) {
      if (problem.empty()) problem = *text;
      continue;
    }
    std::lock_guard io(ioMutex_);
    client->recorder = std::get<std::unique_ptr<WavRecorder>>(std::move(opened));
  }
  return problem;
}

// Returns a problem with a source, in which case nothing has changed, or with opening a recording,
// in which case the new clients are already in force. Problems from closing recordings go to
// `unwritten`.
std::string DeviceIoLoop::SetClients(const std::vector<HostedClientSpec>& specs,
                                     std::vector<std::string>* unwritten) {
  std::lock_guard control(controlMutex_);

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
    std::lock_guard io(ioMutex_);
    for (auto it = clients_.begin(); it != clients_.end();) {
      const auto spec = std::find_if(specs.begin(), specs.end(), [&](const HostedClientSpec& s) {
        return s.clientId == (*it)->spec.clientId;
      });
      // A client whose identity changed leaves the list here and is therefore found unknown below,
      // so it also arrives. If client 7 goes from stopped to running, the driver sees it removed
      // and then added.
      if (spec == specs.end() || !SameIdentity(*spec, (*it)->spec)) {
        leaving.push_back(std::move(*it));
        it = clients_.erase(it);
        continue;
      }
      Client& client = **it;
      const std::size_t index = static_cast<std::size_t>(spec - specs.begin());
      // With `plays` unchanged the client keeps its present source and the one just made is
      // dropped. A spec that plays nothing has a null source, which ends playback.
      if (client.spec.plays != spec->plays) client.source = std::move(sources[index]);
      client.spec.plays = spec->plays;
      client.spec.reads = spec->reads;
      // Moving the recorder out leaves the client without one, so StartRecordings opens the new
      // path; the old file is closed after the lock is released.
      if (client.spec.recordPath != spec->recordPath)
        finished.push_back(std::move(client.recorder));
      client.spec.recordPath = spec->recordPath;
      ++it;
    }
    for (std::size_t i = 0; i < specs.size(); ++i) {
      const bool known = std::any_of(clients_.begin(), clients_.end(), [&](const auto& c) {
        return c->spec.clientId == specs[i].clientId;
      });
      if (!known) arriving.push_back(i);
    }
  }

  const auto tell = [&](std::string problem) {
    if (!problem.empty() && unwritten != nullptr) unwritten->push_back(std::move(problem));
  };
  // Removals go before additions because the same client id can be in both lists.
  for (auto& client : leaving) tell(RemoveFromDriver(*client));
  for (auto& recorder : finished) {
    if (recorder) tell(recorder->Close());
  }
  bool started = false;
  for (const std::size_t i : arriving) {
    auto client = std::make_unique<Client>();
    client->spec = specs[i];
    client->source = std::move(sources[i]);
    // The driver hears of the client before it joins `clients_`, so no cycle does IO for an id the
    // driver has not been given.
    AddToDriver(*client);
    started = started || client->spec.running;
    std::lock_guard io(ioMutex_);
    clients_.push_back(std::move(client));
  }
  if (started) {
    // The next cycle to complete starts after the additions, so it includes every new client.
    std::unique_lock io(ioMutex_);
    const UInt64 target = completedCycles_ + 1;
    // The wait is bounded because a driver that gives no time stamps completes no cycles; running
    // out of time is not reported.
    cycled_.wait_for(io, std::chrono::seconds(1), [&] { return completedCycles_ >= target; });
  }
  // After the removals, so that a client added again records into the same file afresh.
  return StartRecordings();
}

std::optional<ReadStats> DeviceIoLoop::Stats(UInt32 clientId) const {
  std::lock_guard io(ioMutex_);
  for (const auto& client : clients_) {
    if (client->spec.clientId == clientId) return client->stats;
  }
  return std::nullopt;
}

// False when no client has a source, so having nothing to play is not the same as having finished.
bool DeviceIoLoop::PlaybackFinished() const {
  std::lock_guard io(ioMutex_);
  bool anyPlaying = false;
  for (const auto& client : clients_) {
    if (!client->source) continue;
    anyPlaying = true;
    if (!client->source->Finished()) return false;
  }
  return anyPlaying;
}

Float64 DeviceIoLoop::NominalRate() const {
  const AudioObjectPropertyAddress address{kAudioDevicePropertyNominalSampleRate,
                                           kAudioObjectPropertyScopeGlobal,
                                           kAudioObjectPropertyElementMain};
  Float64 rate = 0;
  UInt32 size = 0;
  const OSStatus status = driver_.Table().GetPropertyData(
      driver_.Ref(), device_, getpid(), &address, 0, nullptr, sizeof rate, &size, &rate);
  // The fallback keeps the rate finite and positive, which Run needs to divide by it.
  return status == 0 && std::isfinite(rate) && rate > 0 ? rate : 48000.0;
}

void DeviceIoLoop::Run() {
  const Float64 nsPerTick = NanosecondsPerTick();
  bool onTimeline = false;
  UInt64 lastSeed = 0;
  Float64 lastRate = 0;
  Float64 nextCycle = 0;
  while (!stop_.load()) {
    bool anyRunning = false;
    {
      std::lock_guard io(ioMutex_);
      for (const auto& client : clients_) anyRunning = anyRunning || client->spec.running;
    }
    if (!anyRunning) {
      // Forces a fresh start on the time line when a client runs again, instead of catching up on
      // the idle time.
      onTimeline = false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }

    Float64 zeroSample = 0;
    UInt64 zeroHost = 0;
    UInt64 seed = 0;
    if (driver_.Table().GetZeroTimeStamp(driver_.Ref(), device_, 0, &zeroSample, &zeroHost,
                                         &seed) != 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    const Float64 rate = NominalRate();
    // At 48000 frames per second and 41.67 ns per tick, a frame lasts 500 ticks.
    const Float64 ticksPerFrame = 1e9 / rate / nsPerTick;
    const UInt64 now = mach_absolute_time();
    // The ticks are unsigned, so a zero stamp still ahead of `now` would wrap to a huge number; it
    // counts as no time elapsed.
    const Float64 current =
        zeroSample + (now > zeroHost ? static_cast<Float64>(now - zeroHost) / ticksPerFrame : 0);

    // A new time line (first start, re-anchor, rate change) or falling far behind: start at
    // the current cycle boundary.
    const Float64 frames = static_cast<Float64>(bufferFrames_);
    // Up to 16 buffers of delay are made up by cycles run back to back. With 512 frames, `current`
    // 10000 and `nextCycle` 1000, the gap of 9000 exceeds 8192, so the loop restarts at 19 * 512 =
    // 9728.
    if (!onTimeline || seed != lastSeed || rate != lastRate || current - nextCycle > 16 * frames) {
      nextCycle = std::floor(current / frames) * frames;
      onTimeline = true;
      lastSeed = seed;
      lastRate = rate;
    }
    if (current < nextCycle) {
      const auto wait = std::chrono::nanoseconds(
          static_cast<std::int64_t>((nextCycle - current) * ticksPerFrame * nsPerTick));
      // Sleeping at most 20 ms at a time lets the loop notice a stop, a new seed or a new rate
      // soon.
      std::this_thread::sleep_for(std::min(wait, std::chrono::nanoseconds(20000000)));
      continue;
    }
    Cycle(nextCycle, rate);
    // Advances by exactly one buffer rather than from the time now, so late wake-ups do not add
    // up.
    nextCycle += frames;
  }
}

void DeviceIoLoop::Cycle(Float64 cycleStart, Float64 rate) {
  const auto& table = driver_.Table();
  const AudioServerPlugInDriverRef ref = driver_.Ref();
  AudioServerPlugInIOCycleInfo cycle{};
  cycle.mIOCycleCounter = ++cycleCounter_;
  cycle.mNominalIOBufferFrameSize = bufferFrames_;
  // Output is mixed one buffer ahead of now, input read one buffer behind it.
  cycle.mCurrentTime.mSampleTime = cycleStart;
  // With 512 frames and a start of 9728, output is for 10240 and input for 9216.
  cycle.mOutputTime.mSampleTime = cycleStart + bufferFrames_;
  cycle.mInputTime.mSampleTime = cycleStart - bufferFrames_;
  for (AudioTimeStamp* stamp : {&cycle.mCurrentTime, &cycle.mOutputTime, &cycle.mInputTime}) {
    stamp->mFlags = kAudioTimeStampSampleTimeValid;
  }

  std::lock_guard io(ioMutex_);
  std::fill(mix_.begin(), mix_.end(), 0.0f);
  // All playing clients share one mix, written once under the id of the first of them. 0 stands
  // for nobody playing.
  UInt32 mixingClient = 0;
  for (const auto& client : clients_) {
    if (!client->spec.running || !client->source) continue;
    client->source->MixInto(mix_.data(), bufferFrames_, rate);
    if (mixingClient == 0) mixingClient = client->spec.clientId;
  }
  const UInt32 rite = kAudioServerPlugInIOOperationWriteMix;
  const UInt32 read = kAudioServerPlugInIOOperationReadInput;
  if (mixingClient != 0 && willWrite_) {
    table.BeginIOOperation(ref, device_, mixingClient, rite, bufferFrames_, &cycle);
    table.DoIOOperation(ref, device_, outputStream_, mixingClient, rite, bufferFrames_, &cycle,
                        mix_.data(), nullptr);
    table.EndIOOperation(ref, device_, mixingClient, rite, bufferFrames_, &cycle);
  }
  for (const auto& client : clients_) {
    // `input_` is reused for each reader, so statistics and recording must take its frames before
    // the next client's read.
    if (!client->spec.running || !client->spec.reads || !willRead_) continue;
    const UInt32 id = client->spec.clientId;
    table.BeginIOOperation(ref, device_, id, read, bufferFrames_, &cycle);
    table.DoIOOperation(ref, device_, inputStream_, id, read, bufferFrames_, &cycle, input_.data(),
                        nullptr);
    table.EndIOOperation(ref, device_, id, read, bufferFrames_, &cycle);
    ReadStats& stats = client->stats;
    for (UInt32 n = 0; n < bufferFrames_; ++n) {
      const float left = std::fabs(input_[2 * n]);
      const float right = std::fabs(input_[2 * n + 1]);
      // Samples are interleaved pairs: a frame of 0 and -0.5 counts as one frame with sound and
      // raises the peak to at least 0.5.
      if (left > 0.0f || right > 0.0f) ++stats.soundFrames;
      stats.peak = std::max({stats.peak, left, right});
    }
    stats.frames += bufferFrames_;
    if (client->recorder) client->recorder->Append(input_.data(), bufferFrames_);
  }
  ++completedCycles_;
  cycled_.notify_all();
}

}  // namespace kestrune::platform
