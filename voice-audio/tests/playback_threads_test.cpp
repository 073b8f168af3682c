// The playback engine on a real stand-in engine: conversion and scheduling, the queue limit,
// media pre-roll and underruns, and flushing with completions arriving afterwards.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "CommandChannel.h"
#include "Failure.h"
#include "Playback.h"

namespace {

namespace kp = kestrune::platform;
using namespace std::chrono_literals;

// The machine of this test program: one output device, named before the first platform call.
class OneOutputWorld : public ::testing::Environment {
 public:
  void SetUp() override {
    path_ = std::filesystem::temp_directory_path() /
            ("playback-world-" + std::to_string(getpid()) + ".json");
    std::ofstream(path_) << R"({"devices": [{"uid": "speakers", "output": {"channels": 2}},
                                           {"uid": "mic", "input": {"channels": 1}}]})";
    setenv("KESTRUNE_PLATFORM_WORLD", path_.c_str(), 1);
  }
  void TearDown() override { std::filesystem::remove(path_); }

 private:
  std::filesystem::path path_;
};
const auto* const kWorld = ::testing::AddGlobalTestEnvironment(new OneOutputWorld);

class PlaybackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    format_ = kp::AudioFormat::Create(kp::CommonFormat::kFloat32, 48000, 1, false);
    ASSERT_TRUE(format_);
    playback_ = std::make_unique<Playback>(format_);
    for (int channel : {kSpeechChannel, kMediaChannel}) {
      auto player = std::make_shared<kp::PlayerNode>();
      ASSERT_EQ(engine_.Attach(player), 0);
      ASSERT_EQ(engine_.Connect(player, engine_.MainMixerNode(), 0,
                                engine_.MainMixerNode()->NextAvailableInputBus(), format_),
                0);
      playback_->channel(channel).player = player;
    }
    ASSERT_EQ(engine_.Connect(engine_.MainMixerNode(), engine_.GetOutputNode(), 0, 0, format_), 0);
  }
  void TearDown() override {
    for (int channel : {kSpeechChannel, kMediaChannel}) playback_->channel(channel).player->Stop();
    engine_.Stop();
  }

  // 100 ms of a quiet tone at the rate, as 16-bit little-endian bytes.
  static std::vector<uint8_t> Block(int rate, size_t frames = 0) {
    if (frames == 0) frames = static_cast<size_t>(rate / 10);
    std::vector<uint8_t> bytes(2 * frames);
    for (size_t i = 0; i < frames; ++i) {
      const auto v = static_cast<int16_t>(3000 * std::sin(0.05 * double(i)));
      bytes[2 * i] = static_cast<uint8_t>(v & 0xff);
      bytes[2 * i + 1] = static_cast<uint8_t>(static_cast<uint16_t>(v) >> 8);
    }
    return bytes;
  }
  std::string Queue(int channel, int rate, const std::vector<uint8_t>& bytes) {
    try {
      playback_->QueuePlayback(channel, rate, bytes.data(), bytes.size());
    } catch (const Failure& failure) {
      return failure.stage;
    }
    return "";
  }
  // Waits until the channel has nothing pending.
  bool Drained(int channel) {
    for (int i = 0; i < 400 && playback_->channel(channel).Pending() > 0; ++i)
      std::this_thread::sleep_for(5ms);
    return playback_->channel(channel).Pending() == 0;
  }

  kp::AudioEngine engine_;
  std::shared_ptr<const kp::AudioFormat> format_;
  std::unique_ptr<Playback> playback_;
};

TEST_F(PlaybackTest, BlocksAreCheckedThenScheduledAtFortyEightKilohertz) {
  PlaybackState& speech = playback_->channel(kSpeechChannel);
  // At 48 kHz the block goes as it is, without a converter.
  EXPECT_EQ(Queue(kSpeechChannel, 48000, Block(48000)), "");
  EXPECT_EQ(speech.scheduled, 4800u);
  EXPECT_EQ(speech.converter, nullptr);
  // Other rates are converted; a change of rate makes a new converter.
  EXPECT_EQ(Queue(kSpeechChannel, 16000, Block(16000)), "");
  EXPECT_EQ(speech.converterRate, 16000);
  EXPECT_EQ(Queue(kSpeechChannel, 22050, Block(22050)), "");
  EXPECT_EQ(speech.converterRate, 22050);
  EXPECT_EQ(Queue(kSpeechChannel, 16000, Block(16000)), "");
  EXPECT_EQ(speech.converterRate, 16000);
  EXPECT_NE(speech.converter.get(), nullptr);
  // Three converted 100 ms blocks come out as nearly 300 ms at 48 kHz: each of the three
  // converters holds back no more than its filter's delay, which a change of rate drops.
  EXPECT_GT(speech.scheduled, 4800u + 3 * 4800u - 3 * 1200u);
  EXPECT_LE(speech.scheduled, 4800u + 3 * 4800u);

  const struct {
    int rate;
    std::vector<uint8_t> bytes;
    const char* stage;
  } bad[] = {
      {16000, {}, "invalid-pcm"},
      {16000, std::vector<uint8_t>(3), "invalid-pcm"},
      {16000, std::vector<uint8_t>(3202), "invalid-pcm"},
      {8000, std::vector<uint8_t>(1602), "invalid-pcm"},
  };
  for (const auto& c : bad) EXPECT_EQ(Queue(kMediaChannel, c.rate, c.bytes), c.stage);
  EXPECT_EQ(Queue(kMediaChannel, 8000, std::vector<uint8_t>(1600)), "");
}

TEST_F(PlaybackTest, MediaWaitsForItsPreRollAndTheQueueHasALimit) {
  PlaybackState& media = playback_->channel(kMediaChannel);
  EXPECT_EQ(Queue(kMediaChannel, 48000, Block(48000)), "");
  EXPECT_FALSE(media.playing);
  EXPECT_FALSE(media.player->IsPlaying());
  EXPECT_EQ(Queue(kMediaChannel, 48000, Block(48000)), "");  // 9600 frames: past 5760
  EXPECT_TRUE(media.playing);
  EXPECT_TRUE(media.player->IsPlaying());
  // Nothing plays while the engine is stopped, so everything stays pending: 120 blocks in all
  // reach the limit exactly, one frame more does not fit and is not scheduled.
  for (int i = 2; i < 120; ++i) ASSERT_EQ(Queue(kMediaChannel, 48000, Block(48000)), "") << i;
  EXPECT_EQ(media.Pending(), Playback::kQueueLimit);
  EXPECT_EQ(Queue(kMediaChannel, 48000, Block(48000, 1)), "playback-queue-full");
  EXPECT_EQ(media.scheduled, Playback::kQueueLimit);
  EXPECT_EQ(media.underruns, 0u);
}

TEST_F(PlaybackTest, StopFlushesAndLateCompletionsLeaveTheNewCountAlone) {
  ASSERT_EQ(engine_.Start(), 0);
  PlaybackState& speech = playback_->channel(kSpeechChannel);
  PlaybackState& media = playback_->channel(kMediaChannel);
  speech.player->Play();
  speech.playing = true;
  for (int i = 0; i < 20; ++i) ASSERT_EQ(Queue(kSpeechChannel, 16000, Block(16000)), "");
  for (int i = 0; i < 20; ++i) ASSERT_EQ(Queue(kMediaChannel, 48000, Block(48000)), "");
  std::this_thread::sleep_for(50ms);
  playback_->StopPlayback(kSpeechChannel);
  playback_->StopPlayback(kMediaChannel);
  // The flushed buffers' completions arrive later and land on the retired counters.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(speech.Pending(), 0u);
  EXPECT_EQ(media.Pending(), 0u);
  EXPECT_EQ(speech.converter, nullptr);
  // Speech plays at once after a stop; media waits for its pre-roll again.
  EXPECT_TRUE(speech.playing);
  EXPECT_TRUE(speech.player->IsPlaying());
  EXPECT_FALSE(media.playing);
  EXPECT_EQ(Queue(kMediaChannel, 48000, Block(48000)), "");
  EXPECT_FALSE(media.player->IsPlaying());
}

TEST_F(PlaybackTest, MediaScheduledOntoADrainedQueueCountsAnUnderrun) {
  ASSERT_EQ(engine_.Start(), 0);
  PlaybackState& media = playback_->channel(kMediaChannel);
  ASSERT_EQ(Queue(kMediaChannel, 48000, Block(48000)), "");
  ASSERT_EQ(Queue(kMediaChannel, 48000, Block(48000)), "");  // starts playing
  ASSERT_TRUE(Drained(kMediaChannel));
  EXPECT_EQ(media.underruns, 0u);
  ASSERT_EQ(Queue(kMediaChannel, 48000, Block(48000)), "");
  EXPECT_EQ(media.underruns, 1u);
  ASSERT_EQ(Queue(kMediaChannel, 48000, Block(48000)), "");  // the queue has not run dry
  EXPECT_EQ(media.underruns, 1u);
  // A stop does not reset the count.
  playback_->StopPlayback(kMediaChannel);
  EXPECT_EQ(media.underruns, 1u);
}

}  // namespace
