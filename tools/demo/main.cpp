// kestrune-demo: the whole system on a simulated machine the demo writes itself. It lists what
// the helpers report, streams the microphone through voice processing while playing far-end
// speech and music, captures the default output without the host's own sound, watches the
// virtual microphone's outside reader come and go, writes every stream to WAV files with
// spectrograms, and ends with a table of what each step measured. Exit status 0 when every
// measured fact holds.
#include <kestrune_version.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "demo_world.h"
#include "kestrune_host/aec_probe.h"
#include "kestrune_host/voice_audio.h"
#include "measures.h"
#include "output_folder.h"
#include "programs.h"

namespace {

namespace fs = std::filesystem;
using namespace kestrune;
using namespace std::chrono_literals;

constexpr char kUsage[] =
    "usage: kestrune-demo [--output DIR]\n"
    "       kestrune-demo --help | --version\n"
    "\n"
    "Runs the whole local audio layer on a simulated machine: the helpers' queries, the\n"
    "microphone streamed through voice processing while far-end speech and music play, the\n"
    "default output captured without the host's own sound, and the virtual microphone's outside\n"
    "reader. Prints what each step measured and writes WAV files and spectrograms to DIR (made\n"
    "when missing; default: a new folder under TMPDIR, /tmp when unset). Interrupted by SIGINT,\n"
    "SIGTERM or SIGHUP it ends the helpers it started and removes what it wrote. Needs espeak-ng\n"
    "and sox.\n"
    "\n"
    "Exit status: 0 when every measured fact holds, 1 when one does not or a step fails, 2 for a\n"
    "usage error.\n";

struct Row {
  std::string step, measured;
  bool holds;
};

std::string Db(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f dB", value);
  return text;
}

bool Terminal() {
  static const bool terminal = isatty(1) != 0;
  return terminal;
}

// Shows how far a running stream has come, on one line of a terminal.
void Progress(const std::string& what, double seconds, size_t samples, int rate) {
  if (!Terminal()) return;
  std::printf("\r  %-34s %4.1f s  %7.2f s of audio", what.c_str(), seconds, double(samples) / rate);
  std::fflush(stdout);
}

// What a stream delivered, on its own line wherever standard output goes (over the progress
// line on a terminal).
void Delivered(const std::string& what, double seconds, size_t samples, int rate) {
  std::printf("%s  %-34s %4.1f s  %7.2f s of audio captured\n", Terminal() ? "\r" : "",
              what.c_str(), seconds, double(samples) / rate);
}

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Streams the microphone for the length of the far end while playing it (speech, JSON) and the
// music (media, binary frames); voice processing bypassed when asked. Returns the capture.
std::vector<int16_t> VoiceStep(const host::VoiceAudio& voice, const std::vector<int16_t>& far,
                               const std::vector<int16_t>& music, bool bypass) {
  host::VoiceStreamOptions options;
  options.diagnostic = bypass;
  auto stream = voice.Start("mic", options);
  if (bypass) {
    stream->SetBypass(true);
    if (!stream->WaitForEvent(host::VoiceEvent::Kind::kDiagnosticBypass, 5s))
      throw host::HelperError("the bypass was not confirmed");
  }
  stream->Play(host::PlaybackChannel::kSpeech, 16000, far);
  stream->Play(host::PlaybackChannel::kMedia, 16000, music, host::PlaybackForm::kBinary, false);
  std::vector<int16_t> capture;
  const auto start = std::chrono::steady_clock::now();
  const size_t wanted = 16000 * 7;  // the far end's 4 s, then the near-end talker
  const std::string what =
      bypass ? "microphone, voice processing off" : "microphone, voice processing on";
  while (capture.size() < wanted) {
    std::this_thread::sleep_for(100ms);
    const std::vector<int16_t> more = stream->TakeCapture();
    capture.insert(capture.end(), more.begin(), more.end());
    Progress(what, SecondsSince(start), capture.size(), 16000);
    if (stream->FailureStage())
      throw host::HelperFailure(*stream->FailureStage(), stream->Diagnostics());
    if (std::chrono::steady_clock::now() - start > 30s) throw host::HelperError("no capture");
  }
  Delivered(what, SecondsSince(start), capture.size(), 16000);
  if (stream->Stop() != 0) throw host::HelperError("the voice helper did not end cleanly");
  return capture;
}

// A process standing in for a music player: not a descendant of this program (a default-output
// capture leaves out the host's descendants), so it is started through an intermediate child.
pid_t StartPlayer() {
  int report[2];
  if (pipe(report) != 0) throw std::runtime_error("cannot make a pipe");
  const pid_t middle = fork();
  if (middle == 0) {
    const pid_t player = fork();
    if (player == 0) {
      close(report[0]);
      close(report[1]);
      execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
      _exit(127);
    }
    (void)!write(report[1], &player, sizeof player);
    _exit(0);
  }
  close(report[1]);
  pid_t player = -1;
  const bool got = read(report[0], &player, sizeof player) == sizeof player;
  close(report[0]);
  waitpid(middle, nullptr, 0);
  if (!got || player <= 0) throw std::runtime_error("cannot start the music player");
  return player;
}

// The folder of the helpers and the driver bundle: beside the demo in the build, in their own
// folder once installed.
std::string HelperFolder() {
  const fs::path own = fs::canonical("/proc/self/exe").parent_path();
  if (fs::exists(own / "kestrune-voice-audio")) return own.string();
  return (own / KESTRUNE_TOOL_TO_HELPERS).lexically_normal().string();
}

int Main(const std::string& dir) {
  const std::string bin = HelperFolder();
  std::printf("Kestrune local audio layer: a demo on a simulated machine, files in %s\n\n",
              dir.c_str());

  // The sounds: a talker near the microphone who speaks after a pause, far-end speech, music.
  std::printf("Making speech with espeak-ng and music with sox...\n");
  std::vector<int16_t> talker(48000 * 4, 0);  // 4 s of silence at 48 kHz, then the talker
  const std::vector<int16_t> words =
      demo::Speak("Hello from the near end. Can you hear me clearly?", 48000, dir);
  talker.insert(talker.end(), words.begin(), words.end());
  demo::WriteWav(dir + "/talker.wav", talker, 48000);
  std::vector<int16_t> far = demo::Speak(
      "This is the far end talking through your speakers. The echo of my voice "
      "should not come back to me.",
      16000, dir);
  far.resize(16000 * 4);  // the far end talks while the near end is silent
  demo::Run({"sox", "-n", "-r", "48000", "-c", "1", "-b", "16", dir + "/music.wav", "synth", "4",
             "sine", "220", "sine", "330", "vol", "0.4"});
  const std::vector<int16_t> music_16k = demo::ReadWav(dir + "/music.wav", 16000);
  std::vector<int16_t> quiet_music(music_16k.begin(), music_16k.begin() + 16000 * 4);
  for (int16_t& s : quiet_music) s = static_cast<int16_t>(s / 4);

  demo::DemoWorld world{dir, bin + "/kestrune-audio-driver.driver", getpid(), 0, false};
  world.Write();
  const std::map<std::string, std::string> env{{"KESTRUNE_PLATFORM_WORLD", world.path()}};
  const host::VoiceAudio voice(bin + "/kestrune-voice-audio", env);
  const host::AecProbe probe(bin + "/kestrune-aec-probe", env);
  std::vector<Row> rows;

  // 1. What the helpers report.
  std::printf("\n1. The helpers' queries\n");
  const host::VoiceCapabilities caps = voice.Capabilities();
  std::printf("  voice helper: stream version %d, microphone authorized %s, output supported %s\n",
              caps.streamVersion, caps.microphoneAuthorized ? "yes" : "no",
              caps.outputSupported ? "yes" : "no");
  for (const host::InputDevice& input : voice.Inputs())
    std::printf("  input: %-20s %s%s\n", input.uid.c_str(), input.name.c_str(),
                input.isDefault ? " (default)" : "");
  const host::ProbeCapabilities probe_caps = probe.Capabilities();
  std::printf("  probe: default output capture %s\n", probe_caps.defaultOutput ? "yes" : "no");

  // 2. Voice processing removes what the helper plays.
  std::printf("\n2. Far-end speech and music played while the microphone streams\n");
  const std::vector<int16_t> processed = VoiceStep(voice, far, quiet_music, false);
  const std::vector<int16_t> bypassed = VoiceStep(voice, far, quiet_music, true);
  demo::WriteWav(dir + "/microphone-processed.wav", processed, 16000);
  demo::WriteWav(dir + "/microphone-bypassed.wav", bypassed, 16000);
  // From 1 s to 4 s only the played sound reaches the microphone; later the talker speaks.
  const double echo_processed = demo::LevelDb(processed, 16000, 64000);
  const double echo_bypassed = demo::LevelDb(bypassed, 16000, 64000);
  const double removed = echo_bypassed - echo_processed;
  // From 4.5 s to 7 s the talker speaks and nothing is played.
  const double talker_kept =
      demo::LevelDb(processed, 72000, 112000) - demo::LevelDb(bypassed, 72000, 112000);
  rows.push_back(
      {"echo of the played audio removed by voice processing", Db(removed), removed >= 20});
  rows.push_back({"echo with voice processing bypassed", Db(echo_bypassed), echo_bypassed > -40});
  rows.push_back({"near-end talker's level change", Db(talker_kept), std::abs(talker_kept) < 6});
  std::printf("  echo of the played audio: %s with voice processing, %s bypassed: %s removed\n",
              Db(echo_processed).c_str(), Db(echo_bypassed).c_str(), Db(removed).c_str());
  std::printf("  near-end talker's level with voice processing against bypassed: %s\n",
              Db(talker_kept).c_str());
  for (const char* name : {"microphone-processed", "microphone-bypassed"})
    demo::Run({"sox", dir + "/" + name + ".wav", "-n", "spectrogram", "-t", name, "-o",
               dir + "/" + name + ".png"});

  // 3. The default output without the host's own sound.
  std::printf("\n3. Capturing the default output minus the host's own application\n");
  const pid_t player = StartPlayer();
  world.player_pid = player;
  world.Write();
  std::this_thread::sleep_for(200ms);
  auto capture = probe.Start(host::ProbeMode::kCaptureDefaultOutput, getpid());
  std::vector<int16_t> output;
  const auto start = std::chrono::steady_clock::now();
  while (output.size() < 16000 * 2) {
    std::this_thread::sleep_for(100ms);
    const std::vector<int16_t> more = capture->TakeSamples();
    output.insert(output.end(), more.begin(), more.end());
    Progress("default output, host excluded", SecondsSince(start), output.size(), 16000);
    if (std::chrono::steady_clock::now() - start > 20s) throw host::HelperError("no capture");
  }
  Delivered("default output, host excluded", SecondsSince(start), output.size(), 16000);
  capture->Stop();
  kill(player, SIGTERM);
  world.player_pid = 0;
  world.Write();
  demo::WriteWav(dir + "/default-output.wav", output, 16000);
  const double music_db = demo::ToneDb(output, 220, 16000);
  const double host_db = demo::ToneDb(output, 1000, 16000);
  rows.push_back({"music in the default-output capture (220 Hz)", Db(music_db), music_db > -30});
  rows.push_back({"host's own sound in it (1 kHz)", Db(host_db), host_db < -60});
  std::printf("  the music player at 220 Hz: %s; the host's own 1 kHz sound: %s\n",
              Db(music_db).c_str(), Db(host_db).c_str());

  // 4. The virtual microphone's outside reader.
  std::printf("\n4. An outside application reads the virtual microphone, then stops\n");
  const bool before = voice.Capabilities().virtualMicExternalReader;
  world.outside_reader = true;
  world.Write();
  std::this_thread::sleep_for(100ms);
  const bool during_voice = voice.Capabilities().virtualMicExternalReader;
  const bool during_probe = probe.Capabilities().virtualMicExternalReader;
  world.outside_reader = false;
  world.Write();
  std::this_thread::sleep_for(700ms);
  const bool after = voice.Capabilities().virtualMicExternalReader;
  const auto yes = [](bool b) { return std::string(b ? "true" : "false"); };
  std::printf(
      "  virtualMicExternalReader: %s before, %s (voice helper) and %s (probe) while read, "
      "%s after\n",
      yes(before).c_str(), yes(during_voice).c_str(), yes(during_probe).c_str(),
      yes(after).c_str());
  rows.push_back(
      {"virtualMicExternalReader before, while read (voice, probe), after",
       yes(before) + ", " + yes(during_voice) + " " + yes(during_probe) + ", " + yes(after),
       !before && during_voice && during_probe && !after});

  // The table.
  std::printf("\n%-70s %-24s %s\n", "step", "measured", "");
  bool all = true;
  for (const Row& row : rows) {
    std::printf("%-70s %-24s %s\n", row.step.c_str(), row.measured.c_str(),
                row.holds ? "ok" : "NOT MET");
    all = all && row.holds;
  }
  std::printf("\nWAV files and spectrograms (microphone before and after voice processing) in %s\n",
              dir.c_str());
  return all ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // Whole lines reach a pipe or a log as they are printed.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::vector<std::string> args(argv + 1, argv + argc);
  std::string dir;
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (args.size() == 1 && args[0] == "--version") {
    std::puts("kestrune-demo " KESTRUNE_VERSION);
    return 0;
  }
  if (args.size() == 2 && args[0] == "--output" && !args[1].empty()) {
    dir = args[1];
  } else if (!args.empty()) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  try {
    const bool existed = !dir.empty() && fs::is_directory(dir);
    dir = demo::MakeOutputFolder(dir);
    return demo::RunRemovingOnInterrupt(dir, !existed, [&] {
      try {
        return Main(dir);
      } catch (const std::exception& error) {
        std::fprintf(stderr, "\nkestrune-demo: %s\n", error.what());
        return 1;
      }
    });
  } catch (const std::exception& error) {
    std::fprintf(stderr, "\nkestrune-demo: %s\n", error.what());
    return 1;
  }
}
