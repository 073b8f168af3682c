/*
 * Turns PCM blocks into buffers in the engine's format and hands them to the channel's player.
 * QueuePlayback checks and decodes a block, resamples it unless it is already at 48 kHz, and
 * passes the result to Schedule, which keeps the frame counts, the limit and the pre-roll.
 * Completions add to an atomic counter that Pending() compares with the scheduled total. A
 * channel's player must be set before its first block or stop.
 */
#include "Playback.h"

#include "CommandChannel.h"
#include "Failure.h"
#include "Pcm.h"

using kestrune::platform::AudioFormat;
using kestrune::platform::CommonFormat;
using kestrune::platform::ConverterInputStatus;
using kestrune::platform::ConverterOutputStatus;
using kestrune::platform::ConverterPrimeMethod;
using kestrune::platform::EngineConverter;
using kestrune::platform::PcmBuffer;
using kestrune::platform::PlayerCompletionType;

Playback::Playback(std::shared_ptr<const AudioFormat> engine_format)
    : engine_format_(std::move(engine_format)) {}

void Playback::QueuePlayback(int channel, int32_t rate, const uint8_t* pcm, size_t bytes) {
  PlaybackState& state = channels_[static_cast<size_t>(channel)];
  // Whole samples only, and at most a tenth of a second: at 16000 Hz that is 1600 samples, or 3200
  // bytes.
  if (bytes == 0 || bytes % 2 != 0 || bytes > 2 * static_cast<size_t>(rate / 10))
    throw Failure{"invalid-pcm"};
  if (!state.format || state.formatRate != rate) {
    auto format = AudioFormat::Create(CommonFormat::kFloat32, rate, 1, false);
    if (!format) throw Failure{"invalid-rate"};
    state.format = std::move(format);
    state.formatRate = rate;
  }
  const auto frames = static_cast<uint32_t>(bytes / 2);
  std::shared_ptr<PcmBuffer> input = PcmBuffer::Create(state.format, frames);
  if (!input) throw Failure{"invalid-pcm"};
  input->SetFrameLength(frames);
  float* samples = input->FloatChannelData()[0];
  for (uint32_t i = 0; i < frames; ++i) samples[i] = DecodeSampleAt(pcm + 2 * i);

  if (rate == 48000) {
    Schedule(channel, std::move(input));
    return;
  }
  // A converter is kept from block to block and replaced only when the rate changes or
  // StopPlayback dropped it.
  if (!state.converter || state.converterRate != rate) {
    state.converter.reset();
    state.converterRate = 0;
    state.converter = EngineConverter::Create(state.format, engine_format_);
    if (!state.converter) throw Failure{"playback-resample"};
    state.converter->SetPrimeMethod(ConverterPrimeMethod::kNone);
    state.converterRate = rate;
  }
  // The block answers once and then "no data now", never "end of stream": the converter keeps
  // its filter state and unused input, so one channel's blocks are resampled as one signal.
  bool given = false;
  auto input_block = [&](uint32_t, ConverterInputStatus* status) -> std::shared_ptr<PcmBuffer> {
    if (given) {
      *status = ConverterInputStatus::kNoDataNow;
      return nullptr;
    }
    given = true;
    *status = ConverterInputStatus::kHaveData;
    return input;
  };
  // The output length rounded up, plus one spare frame: 160 frames at 16000 Hz give 480 + 1 = 481.
  const auto capacity =
      static_cast<uint32_t>((static_cast<uint64_t>(frames) * 48000 + rate - 1) / rate + 1);
  for (;;) {
    std::shared_ptr<PcmBuffer> output = PcmBuffer::Create(engine_format_, capacity);
    if (!output) throw Failure{"playback-resample"};
    const ConverterOutputStatus status = state.converter->Convert(*output, nullptr, input_block);
    if (status == ConverterOutputStatus::kError) throw Failure{"playback-resample"};
    // Data announced without frames would keep this loop going for ever.
    if (status == ConverterOutputStatus::kHaveData && output->FrameLength() == 0)
      throw Failure{"playback-resample"};
    if (output->FrameLength() > 0) Schedule(channel, std::move(output));
    if (status != ConverterOutputStatus::kHaveData) break;
  }
}

void Playback::Schedule(int channel, std::shared_ptr<PcmBuffer> buffer) {
  PlaybackState& state = channels_[static_cast<size_t>(channel)];
  const uint32_t frames = buffer->FrameLength();
  // Tested before the counts change, so a refused buffer is not counted as queued.
  if (state.Pending() + frames > kQueueLimit) throw Failure{"playback-queue-full"};
  std::shared_ptr<std::atomic<uint64_t>> counter = state.completed;
  const uint64_t previous = state.scheduled;
  // Counted before the buffer is handed over, so a quick completion cannot push the completed
  // count past this one and make Pending() wrap.
  state.scheduled += frames;
  // If all frames scheduled before this buffer have been played, the queue had run dry. The
  // comparison needs the old total, as the new one already includes this buffer.
  if (channel == kMediaChannel && state.playing &&
      previous == counter->load(std::memory_order_relaxed))
    ++state.underruns;
  const OSStatus status =
      state.player->ScheduleBuffer(std::move(buffer), PlayerCompletionType::kDataPlayedBack,
                                   [counter, frames](PlayerCompletionType) {
                                     counter->fetch_add(frames, std::memory_order_relaxed);
                                   });
  // Only a player that is not wired into the engine refuses a buffer; the block is lost.
  if (status != 0) throw Failure{"playback-resample"};
  // With 1920-frame buffers the third one reaches 5760 and starts the player. Speech is marked as
  // playing beforehand and skips this wait.
  if (!state.playing && state.scheduled >= kMediaPreRoll) {
    state.player->Play();
    state.playing = true;
  }
}

void Playback::StopPlayback(int channel) {
  PlaybackState& state = channels_[static_cast<size_t>(channel)];
  state.player->Stop();
  // Replaced together with the scheduled total, so Pending() starts again from 0. The underrun
  // count is kept across flushes.
  state.completed = std::make_shared<std::atomic<uint64_t>>(0);
  state.scheduled = 0;
  // Drops the filter state and any unused input, so no remains of the flushed sound reach the next
  // block.
  state.converter.reset();
  state.converterRate = 0;
  if (channel == kSpeechChannel) {
    state.playing = true;
    state.player->Play();
  } else {
    state.playing = false;
  }
}
