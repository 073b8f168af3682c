// An audio engine's graph and its run: the players connected to the main mixer, the devices it
// uses, and the cycle its output device's audio thread runs.
#pragma once

#include <CoreAudio/AudioHardware.h>

#include <atomic>
#include <map>
#include <memory>
#include <vector>

#include "engine/node_core.h"
#include "engine/voice_processor.h"
#include "kestrune_common/annotated_mutex.h"
#include "machine/engine_port.h"
#include "machine/machine_types.h"

namespace kestrune::platform::engine {

struct EngineCore : std::enable_shared_from_this<EngineCore> {
  EngineCore();
  ~EngineCore();

  OSStatus Attach(const std::shared_ptr<NodeCore>& node);
  OSStatus Connect(const std::shared_ptr<NodeCore>& from, const std::shared_ptr<NodeCore>& to,
                   uint32_t from_bus, uint32_t to_bus, double rate);
  uint32_t NextMixerBus();
  OSStatus Start();
  void Stop();
  bool IsRunning() const { return running.load(); }

  // Runs the handlers of buffers players dropped, on a thread of their own, when no audio thread
  // of this engine will.
  void DeliverDroppedElsewhere();

  std::shared_ptr<NodeCore> input = std::make_shared<NodeCore>(NodeCore::Kind::kInput);
  std::shared_ptr<NodeCore> output = std::make_shared<NodeCore>(NodeCore::Kind::kOutput);
  std::shared_ptr<NodeCore> mixer = std::make_shared<NodeCore>(NodeCore::Kind::kMixer);
  std::atomic<bool> running{false};

 private:
  // What one run needs on its audio thread; made by Start, used only by the cycles (and ended by
  // Stop). The render holds its run through a cycle: a completion handler may stop the engine
  // and start a new run, which replaces this one, from inside the cycle.
  struct Run : std::enable_shared_from_this<Run> {
    EngineCore* engine = nullptr;
    // The run's IO and microphone; ended by Stop, kept until the next run replaces it.
    std::unique_ptr<EnginePort> port;
    AudioObjectID output_device = 0;
    AudioObjectID input_device = 0;             // 0: the run hears nothing
    EngineMicrophone* microphone_in = nullptr;  // the port's: the machine's side of the input
    std::unique_ptr<VoiceProcessor> voice;
    // The microphone's echo delay as last measured, and how many engine frames it has held
    // steady (the audio thread only).
    double echo_delay = -1.0;
    double echo_steady_frames = 0;
    double carry = 0;        // fractional engine frames owed to the next cycle
    float last_sample = 0;   // the mix's last sample, for rate conversion to the device
    double sample_time = 0;  // engine frames rendered so far
    double input_time = 0;   // engine frames handed to the input node's tap so far
    uint64_t faults_version = ~uint64_t{0};  // of the fault switches `stalled` was read from
    bool stalled = false;                    // the world's "inputTapStall" fault
    std::vector<float> mix, microphone, echo, processed, spread;
    PlayerQueue::Done done;
  };
  static void Render(void* context, float* interleaved, uint32_t frames, uint32_t channels,
                     double rate, double sample_time);
  void Cycle(Run& run, float* interleaved, uint32_t frames, uint32_t channels, double rate);
  void Hear(Run& run, uint32_t engine_frames, uint32_t device_frames);
  // Holds the voice processor's reference back by the microphone's reported echo delay.
  void AlignReference(Run& run, uint32_t count);
  void WriteToDevice(Run& run, float* interleaved, uint32_t frames, uint32_t channels);

  // One Start or Stop at a time; never held while waiting for a cycle, so a cycle's completion
  // handlers may stop and start the engine.
  Mutex life_mutex_ ACQUIRED_BEFORE(graph_mutex_);
  // Stops ending their run's port (under life_mutex_). A Start waits for them, so two runs'
  // cycles never overlap, unless it comes from inside a cycle of this engine.
  int ending_ GUARDED_BY(life_mutex_) = 0;
  CondVar ended_;
  // What a cycle plays: made anew under graph_mutex_ by each change and swapped in whole, so a
  // cycle reads it without a lock.
  struct Graph {
    std::vector<std::shared_ptr<NodeCore>> players;  // attached
    std::vector<std::shared_ptr<NodeCore>>
        sounding;  // the mixer's inputs, when it reaches the output
  };
  void PublishGraphLocked() REQUIRES(graph_mutex_);

  mutable Mutex graph_mutex_;  // the changes to the graph; never taken by a cycle
  std::vector<std::shared_ptr<NodeCore>> players_ GUARDED_BY(graph_mutex_);  // attached
  // bus -> player
  std::map<uint32_t, std::shared_ptr<NodeCore>> mixer_inputs_ GUARDED_BY(graph_mutex_);
  bool mixer_to_output_ GUARDED_BY(graph_mutex_) = false;
  // Every graph published: nodes are only ever added, so they are few, and a cycle may read any
  // of them until the engine goes.
  std::vector<std::unique_ptr<const Graph>> graphs_ GUARDED_BY(graph_mutex_);
  std::atomic<const Graph*> graph_;
  // Replaced only by Start, once the last run's port has ended: no cycle of it runs then, unless
  // that Start comes from inside one, which holds its run.
  std::shared_ptr<Run> run_ GUARDED_BY(life_mutex_);
};

}  // namespace kestrune::platform::engine
