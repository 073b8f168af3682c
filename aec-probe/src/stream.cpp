/*
 * Runs one audio probe from command line to exit status. RunProbe drives a Stream through Setup,
 * Run and Teardown in that order, and a Failure thrown by either of the first two still leads to
 * Teardown. The audio system calls Receive with the shared ReceiveState, whose ring of slots Run
 * empties on the calling thread, through the rate converter if there is one, into the sink. In the
 * tap modes a watcher thread reports trouble through route_status_, which Run polls; that thread
 * holds pointers into the Stream, so it must be joined before the Stream goes away.
 */
#include "stream.h"

#include <CoreFoundation/CoreFoundation.h>
#include <fcntl.h>
#include <kestrune_platform/autorelease_scope.h>
#include <kestrune_platform/process_info.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "conventions.h"
#include "processes.h"
#include "queries.h"
#include "route_watcher.h"

namespace kestrune::probe {
namespace {

using Clock = std::chrono::steady_clock;

// Silence fills a gap only when no audio came for 40 ms or for two of the source's cycles,
// whichever is longer: a device whose cycles (or gathered slots) are longer than 40 ms delivers
// continuous audio in slots that far apart, and zeros between them would be inserted into it.
constexpr auto kSilenceAfter = std::chrono::milliseconds(40);
constexpr double kSilenceAfterCycles = 2.0;
constexpr auto kSilenceStep = std::chrono::milliseconds(10);
constexpr size_t kSilenceSamples = 480;  // 10 ms at 48 kHz
constexpr uint32_t kLayoutEvery = 200;
// This wait paces the whole stream loop: a pass takes at most one slot, so a backlog drains at
// roughly one slot per 2 ms.
constexpr int kInputPollMs = 2;

const char* const kDefaultOutputName = "Kestrune default-output isolation";
const char* const kSelectedMediaName = "Kestrune selected-media diagnostic";

// Owns one CF reference.
struct CfHolder {
  CFTypeRef ref = nullptr;
  ~CfHolder() {
    if (ref != nullptr) CFRelease(ref);
  }
};

// The caller owns the returned reference and has to release it, here by putting it in a CfHolder.
CFStringRef NewString(const char* text) {
  return CFStringCreateWithCString(nullptr, text, kCFStringEncodingUTF8);
}

// The aggregate device around the tap: private, starting the tap itself, a fresh random UID.
CFDictionaryRef AggregateDescription(const char* name, const platform::TapDescription& tap) {
  CfHolder tap_uid{tap.copyUUIDString()};
  CfHolder uuid{CFUUIDCreate(nullptr)};
  CfHolder uid{CFUUIDCreateString(nullptr, static_cast<CFUUIDRef>(uuid.ref))};
  CfHolder aggregate_name{NewString(name)};
  const void* sub_keys[] = {CFSTR(kAudioSubTapUIDKey), CFSTR(kAudioSubTapDriftCompensationKey)};
  const void* sub_values[] = {tap_uid.ref, kCFBooleanTrue};
  // The CF callbacks make each collection retain its keys and values, so the holders can drop
  // their own references on return while the nested objects live on in the result.
  CfHolder sub{CFDictionaryCreate(nullptr, sub_keys, sub_values, 2, &kCFTypeDictionaryKeyCallBacks,
                                  &kCFTypeDictionaryValueCallBacks)};
  const void* tap_list[] = {sub.ref};
  CfHolder taps{CFArrayCreate(nullptr, tap_list, 1, &kCFTypeArrayCallBacks)};
  const void* keys[] = {CFSTR(kAudioAggregateDeviceNameKey), CFSTR(kAudioAggregateDeviceUIDKey),
                        CFSTR(kAudioAggregateDeviceIsPrivateKey),
                        CFSTR(kAudioAggregateDeviceTapAutoStartKey),
                        CFSTR(kAudioAggregateDeviceTapListKey)};
  const void* values[] = {aggregate_name.ref, uid.ref, kCFBooleanTrue, kCFBooleanTrue, taps.ref};
  return CFDictionaryCreate(nullptr, keys, values, 5, &kCFTypeDictionaryKeyCallBacks,
                            &kCFTypeDictionaryValueCallBacks);
}

// How long after a slot of `frames` at `rate` a gap begins.
Clock::duration SilenceAfter(uint32_t frames, double rate) {
  const auto cycles = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(kSilenceAfterCycles * frames / rate));
  return std::max<Clock::duration>(kSilenceAfter, cycles);
}

// The state of an IOProc that could be neither stopped nor removed: the IO thread may still write
// into it, so it stays allocated for the rest of the process.
ReceiveState* kept_for_io_thread = nullptr;

void KeepForIoThread(std::unique_ptr<ReceiveState> state) {
  kept_for_io_thread = state.release();
}

// The input is a mean square, a power, hence the factor 10 rather than 20: 0.01 gives -20 dBFS.
// Clamping to 1e-12 keeps log10 away from zero, so digital silence reads as -120.
double LevelDbfs(double mean_square) {
  return std::max(-120.0, 10.0 * std::log10(std::max(mean_square, 1e-12)));
}

}  // namespace

Stream::~Stream() {
  // Teardown normally ran; this only keeps a thread from outliving its stream on an unexpected
  // exit path.
  if (!torn_down_) {
    // Destroying a std::thread that is still joinable terminates the program, so the flag is set
    // and the thread joined first.
    watcher_stop_ = true;
    if (watcher_.joinable()) watcher_.join();
  }
}

void Stream::ChooseSources() {
  const pid_t pid = options_.pid;
  if (options_.defaultOutput()) {
    // Signal 0 delivers nothing; the call only tests whether the process can be signalled.
    if (kill(pid, 0) != 0) throw Failure{"invalid-source"};
    if (!DefaultOutputSupported()) throw Failure{"unsupported-format"};
    // In this mode the set names what the tap leaves out, so it may be empty; in the other modes
    // it names what the tap captures, and an empty set is a failure.
    process_set_ = ExcludedObjects(pid);
    return;
  }
  AudioObjectID object = 0;
  // The process id goes in as the property's qualifier. The call can succeed and still leave
  // object at 0 for a process without an audio object, which is why 0 is tested separately below.
  if (ReadProperty(kAudioObjectSystemObject, kAudioHardwarePropertyTranslatePIDToProcessObject,
                   object, kAudioObjectPropertyScopeGlobal, sizeof pid,
                   &pid) != kAudioHardwareNoError)
    throw Failure{"source-selection"};
  if (options_.application()) {
    // The id must be that of the application itself, not of one of its helpers, and the
    // application this probe's parent belongs to is refused.
    if (Application(pid) != pid || Application(pid) == Application(getppid()))
      throw Failure{"invalid-application"};
    process_set_ = ApplicationObjects(pid);
  } else if (object != 0) {
    process_set_ = {object};
  }
  if (process_set_.empty()) throw Failure{"source-unavailable"};
}

void Stream::TakeCaptureFormat(const AudioStreamBasicDescription& format) {
  receive_->format_channels.store(format.mChannelsPerFrame);
  // Rounding up keeps a whole frame count when the rate does not divide evenly. Both stores must
  // come before StartDevice, after which Receive may run at any time.
  receive_->slot_frames.store(
      static_cast<uint32_t>(std::ceil(format.mSampleRate / kSlotsPerSecond)));
  source_rate_ = format.mSampleRate;
  // At 48 kHz the converter stays null, and Run hands slots straight to the sink.
  if (source_rate_ != 48000.0) converter_ = std::make_unique<RateConverter>(source_rate_);
}

void Stream::SetupTap() {
  ChooseSources();
  if (ReadProperty(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice,
                   output_device_) != kAudioHardwareNoError)
    throw Failure{"output-selection"};
  CFStringRef device_uid = nullptr;
  if (ReadProperty(output_device_, kAudioDevicePropertyDeviceUID, device_uid) !=
          kAudioHardwareNoError ||
      device_uid == nullptr)
    throw Failure{"output-uid"};
  CfHolder uid_holder{device_uid};

  const char* name = options_.defaultOutput() ? kDefaultOutputName : kSelectedMediaName;
  description_ =
      options_.defaultOutput()
          ? platform::TapDescription::ExcludingProcesses(ObjectNumbers(process_set_), device_uid, 0)
          : platform::TapDescription::WithProcesses(ObjectNumbers(process_set_), device_uid, 0);
  CfHolder tap_name{NewString(name)};
  description_.setName(static_cast<CFStringRef>(tap_name.ref));
  description_.setPrivate(true);
  description_.setMuteBehavior(options_.muteBehavior());
  // A failed create resets the id to 0, the value by which Teardown knows there is no tap to
  // destroy; the aggregate device below follows the same rule.
  if (description_.CreateProcessTap(&tap_) != kAudioHardwareNoError) {
    tap_ = 0;
    throw Failure{"tap-create"};
  }

  AudioStreamBasicDescription format{};
  // The format belongs to the tap, so it can be read only once the tap exists.
  if (ReadProperty(tap_, kAudioTapPropertyFormat, format) != kAudioHardwareNoError)
    throw Failure{"capture-format"};
  if (!IsAcceptedFormat(format)) throw Failure{"unsupported-format"};
  TakeCaptureFormat(format);
  if (options_.capture()) {
    // Its input is 48 kHz whatever the source rate, because the converter comes first. Outside the
    // capture modes the handle stays null and is passed to the sink as such.
    aec_ = kestrune_aec_create(48000, 0);
    if (aec_ == nullptr) throw Failure{"resampler"};
  }

  CfHolder aggregate{AggregateDescription(name, description_)};
  if (AudioHardwareCreateAggregateDevice(static_cast<CFDictionaryRef>(aggregate.ref),
                                         &aggregate_) != kAudioHardwareNoError) {
    aggregate_ = 0;
    throw Failure{"aggregate-create"};
  }
  io_device_ = aggregate_;
  StartDevice();

  // The watcher starts last, when the tap it is given exists. Only the application and
  // default-output modes hand it a process set; for a single process the set stays as constructed.
  auto watch = std::make_unique<RouteWatch>();
  watch->initial_output = output_device_;
  if (options_.application() || options_.defaultOutput()) watch->process_set = process_set_;
  watch->application = options_.application();
  watch->default_output = options_.defaultOutput();
  watch->pid = options_.pid;
  watch->description = description_;
  watch->tap = tap_;
  watch->stop = &watcher_stop_;
  watch->status = &route_status_;
  watcher_ = StartRouteWatcher(std::move(watch));
}

void Stream::SetupRawMicrophone() {
  AudioObjectID device = 0;
  if (ReadProperty(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultInputDevice, device) !=
      kAudioHardwareNoError)
    throw Failure{"microphone-selection"};
  UInt32 transport = 0;
  if (ReadProperty(device, kAudioDevicePropertyTransportType, transport) != kAudioHardwareNoError)
    throw Failure{"microphone-transport"};
  // Virtual devices are refused, since this mode is meant to hear a real microphone.
  if (transport == kAudioDeviceTransportTypeVirtual) throw Failure{"physical-microphone-required"};
  AudioStreamBasicDescription format{};
  // A device can have output streams with a format of their own, so the input scope is named
  // explicitly.
  if (ReadProperty(device, kAudioDevicePropertyStreamFormat, format,
                   kAudioObjectPropertyScopeInput) != kAudioHardwareNoError)
    throw Failure{"capture-format"};
  if (!IsAcceptedFormat(format)) throw Failure{"unsupported-format"};
  TakeCaptureFormat(format);
  // aggregate_ and tap_ stay 0 here, so Teardown stops this device but destroys nothing it did not
  // create.
  io_device_ = device;
  StartDevice();
}

void Stream::StartDevice() {
  // Receive gets a bare pointer to the state, which must therefore outlive the IOProc; Teardown
  // deals with the case where the IOProc cannot be removed.
  if (AudioDeviceCreateIOProcID(io_device_, Receive, receive_.get(), &proc_) !=
      kAudioHardwareNoError) {
    proc_ = nullptr;
    throw Failure{"tap-io-create"};
  }
  InstallStreamSignals();
  const int flags = fcntl(STDOUT_FILENO, F_GETFL);
  // With a full pipe a write now returns at once instead of blocking the loop that has to keep
  // emptying the ring.
  if (flags >= 0) fcntl(STDOUT_FILENO, F_SETFL, flags | O_NONBLOCK);
  if (AudioDeviceStart(io_device_, proc_) != kAudioHardwareNoError) throw Failure{"tap-start"};
  // Set only after a successful start: if the start fails, Teardown skips the stop but still
  // removes the IOProc.
  started_ = true;
}

void Stream::Setup() {
  if (options_.rawMicrophone())
    SetupRawMicrophone();
  else
    SetupTap();
  // The device is already running at this point, so early audio waits in the ring until Run. The
  // sink takes aec_ by its present value, so it has to be built after the setup above.
  sink_ = std::make_unique<Sink>(options_.capture(), aec_);
  const bool selected = !options_.defaultOutput() && !options_.rawMicrophone();
  Emit({{"event", "media-ready"},
        {"rate", options_.capture() ? 16000 : 48000},
        {"channels", 1},
        {"selectedProcessOnly", selected},
        {"defaultOutput", options_.defaultOutput()}},
       true);
}

void Stream::EmitLayout() {
  // The reported count is capped at kMaxLevels before it is used as an index. Levels are loaded
  // one by one, so a single event may mix values stored at different moments.
  const uint32_t count = std::min(receive_->level_count.load(), kMaxLevels);
  nlohmann::json levels = nlohmann::json::array();
  for (uint32_t i = 0; i < count; ++i)
    levels.push_back(LevelDbfs(receive_->levels[i].load(std::memory_order_relaxed)));
  Emit({{"event", "media-layout"},
        {"formatChannels", receive_->format_channels.load()},
        {"buffers", receive_->buffer_count.load()},
        {"levelsDbfs", levels}},
       true);
}

void Stream::Run() {
  static const int16_t kSilence[kSilenceSamples] = {};
  const bool inserts_silence = options_.defaultOutput() || options_.application();
  auto deadline = Clock::now() + kSilenceAfter;
  uint32_t iterations = 0;
  for (;;) {
    // A stop request is tested before the failure codes, so a stream asked to stop ends normally
    // even if a failure arrives at the same time.
    if (stopping.load()) break;
    if (uint32_t route = route_status_.load()) throw Failure{RouteStage(route)};
    if (options_.rawMicrophone() && ++iterations % kLayoutEvery == 0) EmitLayout();
    if (uint32_t capture = receive_->capture_status.load()) throw Failure{CaptureStage(capture)};

    const uint32_t read = receive_->read_index.load(std::memory_order_relaxed);
    // Equal indexes mean an empty ring. The acquire load keeps the slot reads below from moving
    // ahead of the index that published the slot.
    if (read != receive_->write_index.load(std::memory_order_acquire)) {
      const ReceiveSlot& slot = receive_->slots[read % kSlotCount];
      if (converter_)
        converter_->Convert(slot.samples, slot.frames, *sink_);
      else
        sink_->Deliver(slot.samples, slot.frames);
      // The frame count is copied first, because once read_index moves on the IO thread may refill
      // the slot.
      const uint32_t frames = slot.frames;
      receive_->read_index.store(read + 1, std::memory_order_release);
      deadline = Clock::now() + SilenceAfter(frames, source_rate_);
    } else if (inserts_silence) {
      const auto now = Clock::now();
      if (now >= deadline) {
        sink_->Deliver(kSilence, kSilenceSamples);
        // Normally this steps by 10 ms: deadline 40, now 41 gives 50. After a stall it limits the
        // catch-up: deadline 40, now 200 gives 190 rather than 50, so only a couple of extra
        // blocks follow instead of sixteen.
        deadline = std::max(deadline + kSilenceStep, now - kSilenceStep);
      }
    }

    pollfd input{STDIN_FILENO, POLLIN | POLLHUP, 0};
    if (poll(&input, 1, kInputPollMs) > 0) {
      char discarded[32];
      // Bytes that arrive are thrown away; only end of input or a read error ends the stream.
      if (::read(STDIN_FILENO, discarded, sizeof discarded) <= 0) break;
    }
    // In default-output mode this is the excluded process, so its end stops the stream as well.
    if (!options_.rawMicrophone() && kill(options_.pid, 0) != 0) break;
  }
}

bool Stream::Teardown() {
  torn_down_ = true;
  description_ = platform::TapDescription();
  watcher_stop_ = true;
  // A step that was never needed counts as a success, so a partial setup can still report a clean
  // close.
  const bool stopped = !started_ || AudioDeviceStop(io_device_, proc_) == kAudioHardwareNoError;
  if (watcher_.joinable()) watcher_.join();
  const bool removed =
      proc_ == nullptr || AudioDeviceDestroyIOProcID(io_device_, proc_) == kAudioHardwareNoError;
  // If either call succeeded the state is freed with the stream. Otherwise receive_ is null from
  // here on, so nothing below may use it.
  if (!stopped && !removed) KeepForIoThread(std::move(receive_));
  bool closed = stopped && removed;
  // The aggregate device refers to the tap, so it goes first. A failure is only recorded, and the
  // remaining steps still run.
  if (aggregate_ != 0 && AudioHardwareDestroyAggregateDevice(aggregate_) != kAudioHardwareNoError)
    closed = false;
  if (tap_ != 0 && platform::DestroyProcessTap(tap_) != kAudioHardwareNoError) closed = false;
  if (converter_) converter_->Dispose();
  // The sink was given this same handle, so no audio may be delivered after this point.
  kestrune_aec_destroy(aec_);
  aec_ = nullptr;
  Emit({{"event", "media-closed"},
        {"closed", closed},
        {"samples", sink_ ? sink_->delivered() : uint64_t{0}}},
       true);
  return closed;
}

int RunProbe(int argc, const char* const* argv) {
  [[maybe_unused]] platform::AutoreleaseScope run;  // drains what the whole run autoreleased
  if (!platform::ProcessInfo::IsOperatingSystemAtLeastVersion({14, 2, 0})) {
    Emit({{"event", "media-failed"}, {"stage", "macos-version"}}, true);
    return 2;
  }
  // Declared outside the try block so that the handler can still tear down a stream whose Setup or
  // Run threw.
  std::unique_ptr<Stream> stream;
  try {
    Options options = ParseCommandLine(argc, argv);
    if (options.mode == Mode::kCapabilities) {
      Emit(Capabilities(), false);
      return 0;
    }
    if (options.mode == Mode::kApplications) {
      Emit(ApplicationList(), false);
      return 0;
    }
    stream = std::make_unique<Stream>(options);
    stream->Setup();
    stream->Run();
  } catch (const Failure& failure) {
    Emit({{"event", "media-failed"}, {"stage", failure.stage}}, true);
    if (stream) {
      stream->Teardown();
    } else {
      // The options failed, so no processor was made; destroy takes the null handle all the same,
      // as the stream's teardown would.
      kestrune_aec_destroy(nullptr);
      Emit({{"event", "media-closed"}, {"closed", true}, {"samples", uint64_t{0}}}, true);
    }
    return 1;
  }
  // A stream that ran normally still exits with 1 if a teardown call failed.
  return stream->Teardown() ? 0 : 1;
}

}  // namespace kestrune::probe
