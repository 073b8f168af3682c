#include "simulated/engine_microphone.h"

#include "simulated/simulated_machine.h"

namespace kestrune::platform {

SimulatedEngineMicrophone::SimulatedEngineMicrophone(SimulatedMachine& machine,
                                                     AudioObjectID input_device,
                                                     std::string output_uid)
    : machine_(machine),
      input_device_(input_device),
      output_uid_(std::move(output_uid)),
      output_history_(HistoryOf(output_uid_)) {}

void SimulatedEngineMicrophone::Hear(uint32_t count, double rate, uint32_t device_frames,
                                     double sample_time, float* microphone, float* echo) {
  if (const uint64_t version = machine_.WorldVersion(); version != world_version_) {
    world_version_ = version;
    device_ = machine_.PhysicalDevice(input_device_);
  }
  if (!device_ || !device_->input) return;
  if (!source_ || !(device_->signal == signal_)) {
    source_ = MakeSignalSource(device_->signal);
    signal_ = device_->signal;
  }
  source_->MixInto(microphone, count, rate);
  // The first cycle hears the time before the start (and its device may only now be starting to
  // keep what it plays): no echo yet.
  if (!device_->echo || sample_time <= 0) return;
  if (!echo_history_ || echo_uid_ != device_->echo->from) {
    echo_history_ = HistoryOf(device_->echo->from);
    echo_uid_ = device_->echo->from;
  }
  // This cycle hears the previous one, which its device has played by now.
  const int64_t heard_frame = output_history_->Written() - device_frames;
  double first = static_cast<double>(heard_frame);
  if (echo_uid_ != output_uid_) {
    const double heard_ns = static_cast<double>(output_history_->StartNs()) +
                            heard_frame * 1e9 / output_history_->Rate();
    first =
        (heard_ns - static_cast<double>(echo_history_->StartNs())) * echo_history_->Rate() / 1e9;
  }
  echo_path_.Mix(*device_->echo, *echo_history_, first, rate, count, echo);
  for (uint32_t i = 0; i < count; ++i) microphone[i] += echo[i];
}

}  // namespace kestrune::platform
