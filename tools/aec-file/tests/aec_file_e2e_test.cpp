// The command-line runner, started as a user would start it.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "demo.h"
#include "kestrune_aec.h"
#include "wav_io.h"

namespace {

namespace fs = std::filesystem;
using kestrune::aecfile::MonoAudio;

// The status stays -1 when the command could not be started or did not exit normally, which cannot
// be mistaken for the 0, 1 or 2 the tests expect.
struct Outcome {
  int status = -1;
  std::string output;  // stdout and stderr
};

// Runs the tool with the arguments; `environment` is put before the command ("NAME=value ").
Outcome RunTool(const std::string& arguments, const std::string& environment = "") {
  Outcome o;
  // A shell splits this line, so an argument with spaces would need its own quotes.
  const std::string command =
      environment + std::string(KESTRUNE_AEC_FILE) + " " + arguments + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return o;
  char buffer[256];
  while (fgets(buffer, sizeof buffer, pipe)) o.output += buffer;
  const int raw = pclose(pipe);
  o.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return o;
}

// Fills the file with a constant 0.1 through libsndfile directly, since WriteMonoWav cannot make
// the stereo, AIFF and FLAC inputs. A failed ASSERT leaves this helper only, not the calling test.
void WriteRaw(const std::string& path, int rate, int channels, size_t frames,
              int format = SF_FORMAT_WAV | SF_FORMAT_PCM_16) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = channels;
  info.format = format;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  ASSERT_NE(f, nullptr);
  std::vector<float> data(frames * channels, 0.1f);
  sf_writef_float(f, data.data(), static_cast<sf_count_t>(frames));
  sf_close(f);
}

class AecFileTool : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so the pattern has to be a writable array.
    char pattern[] = "/tmp/aec-file-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  fs::path dir_;
};

// Takes the mode 0 output as the uncancelled reference and requires mode 1 to hold far less
// energy. The capture is derived from the render samples alone, with no talker mixed in, so
// removing echo must lower the total.
TEST_F(AecFileTool, RemovesEchoFromFiles) {
  // Noise bursts as far end, heard through the simulated room.
  MonoAudio render{48000, std::vector<float>(48000 * 4)};
  uint32_t state = 7;
  for (size_t i = 0; i < render.samples.size(); ++i) {
    state = state * 1664525u + 1013904223u;
    // 9600 samples are 200 ms at 48 kHz: samples 0 to 9599 carry noise, 9600 to 19199 are silent.
    // The state's top 24 bits divided by 2^24 lie in [0, 1), which puts the noise in [-0.15,
    // 0.15).
    const bool burst = (i / 9600) % 2 == 0;
    render.samples[i] = burst ? 0.3f * ((state >> 8) / float(1u << 24) - 0.5f) : 0.0f;
  }
  MonoAudio capture{48000, kestrune::aecfile::SimulateRoom(render.samples, 48000, 30.0)};
  kestrune::aecfile::WriteMonoWav(Path("render.wav"), render);
  kestrune::aecfile::WriteMonoWav(Path("capture.wav"), capture);

  // These outputs are read again below, by the timed comparison and by the energy measurement.
  for (int mode : {0, 1, 3}) {
    const std::string out = Path("out" + std::to_string(mode) + ".wav");
    const Outcome o = RunTool("--mode " + std::to_string(mode) + " " + Path("render.wav") + " " +
                              Path("capture.wav") + " " + out);
    ASSERT_EQ(o.status, 0) << o.output;
  }
  // Render delivered as timestamped packets on a regular clock gives the same frames.
  for (int mode : {1, 3}) {
    const std::string out = Path("timed" + std::to_string(mode) + ".wav");
    const Outcome o = RunTool("--timed --mode " + std::to_string(mode) + " " + Path("render.wav") +
                              " " + Path("capture.wav") + " " + out);
    ASSERT_EQ(o.status, 0) << o.output;
    EXPECT_EQ(kestrune::aecfile::ReadMonoWav(out).samples,
              kestrune::aecfile::ReadMonoWav(Path("out" + std::to_string(mode) + ".wav")).samples)
        << "mode " << mode;
  }
  const MonoAudio converted = kestrune::aecfile::ReadMonoWav(Path("out0.wav"));
  const MonoAudio cancelled = kestrune::aecfile::ReadMonoWav(Path("out1.wav"));
  ASSERT_EQ(converted.rate, 16000);
  ASSERT_EQ(converted.samples.size(), 16000u * 4);
  // Asserted rather than expected, because the loop below indexes both vectors with one counter.
  ASSERT_EQ(cancelled.samples.size(), converted.samples.size());
  double e_converted = 0, e_cancelled = 0;
  for (size_t i = 32000; i < converted.samples.size(); ++i) {
    e_converted += converted.samples[i] * converted.samples[i];
    e_cancelled += cancelled.samples[i] * cancelled.samples[i];
  }
  // 15 dB means about 31.6 times less energy: sums of 1.0 and 0.01 give 20 dB and pass, 1.0 and
  // 0.1 give 10 dB and fail. The small constant avoids dividing by zero when the cancelled output
  // is silent.
  EXPECT_GT(10 * std::log10(e_converted / (e_cancelled + 1e-12)), 15.0);
}

TEST_F(AecFileTool, RefusesBadInputAndLeavesNoOutput) {
  WriteRaw(Path("mono48.wav"), 48000, 1, 4800);
  WriteRaw(Path("short48.wav"), 48000, 1, 4000);
  // 1600 frames at 16 kHz last 100 ms, like 4800 at 48 kHz, so this pair differs in rate and not
  // in duration.
  WriteRaw(Path("mono16.wav"), 16000, 1, 1600);
  WriteRaw(Path("stereo.wav"), 48000, 2, 4800);
  WriteRaw(Path("cd.wav"), 44100, 1, 4410);
  {
    FILE* f = fopen(Path("garbage.wav").c_str(), "w");
    fputs("not a wav file", f);
    fclose(f);
  }
  // Formats the reader library knows besides WAV; the FLAC file's header claims 2^30 frames
  // (its 36-bit total-samples field, at byte 21) while it holds 100.
  WriteRaw(Path("mono48.aiff"), 48000, 1, 4800, SF_FORMAT_AIFF | SF_FORMAT_PCM_16);
  WriteRaw(Path("claims.flac"), 48000, 1, 100, SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
  {
    FILE* f = fopen(Path("claims.flac").c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    const unsigned char claim[] = {0x00, 0x40, 0x00, 0x00, 0x00};  // low 36 bits: 2^30
    unsigned char byte = 0;
    ASSERT_EQ(fseek(f, 21, SEEK_SET), 0);
    ASSERT_EQ(fread(&byte, 1, 1, f), 1u);
    // The upper four bits belong to the field before the frame count and must survive; only the
    // lower four are replaced.
    byte = static_cast<unsigned char>((byte & 0xf0) | claim[0]);
    // The read moved the position to byte 22, and C requires repositioning between a read and a
    // write on one stream.
    ASSERT_EQ(fseek(f, 21, SEEK_SET), 0);
    fwrite(&byte, 1, 1, f);
    fwrite(claim + 1, 1, 4, f);
    fclose(f);
    // Shows that libsndfile opens the patched file and believes its claim, so the refusal below
    // cannot come from a failed open.
    SF_INFO info{};
    SNDFILE* check = sf_open(Path("claims.flac").c_str(), SFM_READ, &info);
    ASSERT_NE(check, nullptr);
    sf_close(check);
    ASSERT_EQ(info.frames, sf_count_t{1} << 30);
  }
  // The expected text may appear anywhere in the merged output. Mode 7 is a number and ends with
  // status 1; x is not one and ends with the usage status 2.
  struct Case {
    std::string render, capture, mode, expected_text;
    int status;
  };
  const Case cases[] = {
      {"missing.wav", "mono48.wav", "1", "missing.wav", 1},
      {"mono48.wav", "garbage.wav", "1", "garbage.wav", 1},
      {"mono48.aiff", "mono48.wav", "1", "mono48.aiff: not a WAV file", 1},
      {"mono48.wav", "claims.flac", "1", "claims.flac: not a WAV file", 1},
      {"stereo.wav", "mono48.wav", "1", "channels", 1},
      {"mono48.wav", "cd.wav", "0", "44100 Hz is not supported", 1},
      {"mono48.wav", "short48.wav", "1", "4800 samples but capture has 4000", 1},
      {"mono48.wav", "mono16.wav", "1", "48000 Hz but capture is 16000 Hz", 1},
      {"mono48.wav", "mono48.wav", "7", "no mode 7", 1},
      {"mono48.wav", "mono48.wav", "x", "usage", 2},
  };
  for (const Case& c : cases) {
    const Outcome o = RunTool("--mode " + c.mode + " " + Path(c.render) + " " + Path(c.capture) +
                              " " + Path("out.wav"));
    EXPECT_EQ(o.status, c.status) << c.render << " " << c.capture;
    EXPECT_NE(o.output.find(c.expected_text), std::string::npos) << o.output;
    EXPECT_FALSE(fs::exists(Path("out.wav"))) << c.render << " " << c.capture;
  }
  // WriteMonoWav puts .partial- in its temporary names, so one scan after the loop finds a
  // leftover from any case.
  for (const auto& entry : fs::directory_iterator(dir_)) {
    EXPECT_EQ(entry.path().string().find(".partial"), std::string::npos) << entry.path();
  }
}

// 1234 is 2 times 617, so common frame lengths leave a remainder: 160-sample frames give 7 full
// ones and 114 samples over. Padding to whole frames would yield 1280 samples, dropping the rest
// 1120.
TEST_F(AecFileTool, OutputOfAPartialLastFrameMatchesInputDuration) {
  WriteRaw(Path("a.wav"), 16000, 1, 1234);
  const Outcome o =
      RunTool("--mode 0 " + Path("a.wav") + " " + Path("a.wav") + " " + Path("out.wav"));
  ASSERT_EQ(o.status, 0) << o.output;
  EXPECT_EQ(kestrune::aecfile::ReadMonoWav(Path("out.wav")).samples.size(), 1234u);
}

TEST_F(AecFileTool, DemoWritesUnderTmpdirAndTheToolSaysItsVersion) {
  const Outcome o = RunTool("", "TMPDIR='" + dir_.string() + "' ");  // the demo
  ASSERT_EQ(o.status, 0) << o.output;
  const std::string folder = (dir_ / "kestrune-aec-demo-").string();
  EXPECT_NE(o.output.find("Demo audio in " + folder), std::string::npos) << o.output;
  size_t folders = 0;
  for (const auto& entry : fs::directory_iterator(dir_))
    folders += entry.path().filename().string().starts_with("kestrune-aec-demo-") ? 1 : 0;
  EXPECT_EQ(folders, 1u);

  const Outcome version = RunTool("--version");
  EXPECT_EQ(version.status, 0);
  // The output includes stderr, so a stray warning would break this exact match too.
  EXPECT_EQ(version.output, "kestrune-aec-file " KESTRUNE_VERSION "\n");
}

}  // namespace
