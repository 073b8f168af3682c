// kestrune-demo: the whole system on a simulated machine the demo writes itself, or on real sound
// (a private PulseAudio daemon the demo starts, or the desktop's server). It lists what the
// helpers report, streams the microphone through voice processing while playing far-end
// speech and music, captures the default output without the host's own sound, watches the
// virtual microphone's outside reader come and go, writes every stream to WAV files with
// spectrograms, and ends with a table of what each step measured. Exit status 0 when every
// measured fact holds.
#include <kestrune_version.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "demo_world.h"
#include "kestrune_host/aec_probe.h"
#include "kestrune_host/voice_audio.h"
#include "measures.h"
#include "output_folder.h"
#include "private_pulse_daemon.h"
#include "programs.h"
#include "pulse_tools.h"
#include "report.h"
#include "virtual_mic_bridge.h"

namespace {

namespace fs = std::filesystem;
using namespace kestrune;
using namespace std::chrono_literals;

constexpr char kUsage[] =
    "usage: kestrune-demo [--output DIR] [--live [--pipewire | --server default]]\n"
    "       kestrune-demo --help | --version\n"
    "\n"
    "Runs the whole local audio layer on a simulated machine: the helpers' queries, the\n"
    "microphone streamed through voice processing while far-end speech and music play, the\n"
    "default output captured without the host's own sound, and the virtual microphone's outside\n"
    "reader. Prints what each step measured and writes WAV files, spectrograms and report.html\n"
    "(the results with the spectrograms and a player for each recording) to DIR (made when\n"
    "missing; default: a new folder under TMPDIR, /tmp when unset). Interrupted by SIGINT,\n"
    "SIGTERM or SIGHUP it ends the helpers it started and removes what it wrote. Needs espeak-ng\n"
    "and sox.\n"
    "\n"
    "--live runs the same steps on real sound: on a private PulseAudio daemon it starts and stops\n"
    "itself (speakers whose sound the microphone hears); with --pipewire on a private PipeWire\n"
    "instead (pipewire, wireplumber and pipewire-pulse on a session bus of its own); or with\n"
    "--server default on the sound server libpulse finds by itself (the desktop's: it plays on\n"
    "its speakers, records its default microphone, and publishes the virtual microphone while\n"
    "step 4 runs). Needs pulseaudio-utils, and pulseaudio or pipewire-pulse and wireplumber.\n"
    "\n"
    "Exit status: 0 when every measured fact holds, 1 when one does not or a step fails, 2 for a\n"
    "usage error.\n";

// Where the demo runs.
struct Machine {
  bool live = false;
  bool private_server = false;                              // a server of the demo's own
  pulse::ServerKind kind = pulse::ServerKind::kPulseAudio;  // of the private server
  std::string server;  // live: the server string; empty for libpulse's own choice

  std::string Describe() const {
    if (!live) return "a simulated machine";
    if (private_server)
      return std::string("real sound (a private ") +
             (kind == pulse::ServerKind::kPipeWire ? "PipeWire" : "PulseAudio") + " server at " +
             server + ")";
    return "real sound (the desktop's sound server)";
  }
};

using demo::Row;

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

// What one voice stream captured, and where in it the far end and the near-end talker began.
struct VoiceRun {
  std::vector<int16_t> capture;
  size_t far_start = 0, near_start = 0;
};

// Streams the microphone while playing the far end (speech, JSON) and the music (media, binary
// frames); voice processing bypassed when asked. On a simulated machine the talker is the
// microphone's own signal, 4 s in. On real sound the far end starts once the microphone has
// delivered for a while (a sound server's first frames may take long) and `start_talker` starts
// the talker once the far end has played.
VoiceRun VoiceStep(const host::VoiceAudio& voice, const std::string& input,
                   const std::vector<int16_t>& far, const std::vector<int16_t>& music, bool bypass,
                   const std::function<void()>& start_talker) {
  host::VoiceStreamOptions options;
  options.diagnostic = bypass;
  auto stream = voice.Start(input, options);
  if (bypass) {
    stream->SetBypass(true);
    if (!stream->WaitForEvent(host::VoiceEvent::Kind::kDiagnosticBypass, 5s))
      throw host::HelperError("the bypass was not confirmed");
  }
  VoiceRun run;
  const auto start = std::chrono::steady_clock::now();
  const auto take = [&] {
    std::this_thread::sleep_for(start_talker ? 20ms : 100ms);
    const std::vector<int16_t> more = stream->TakeCapture();
    run.capture.insert(run.capture.end(), more.begin(), more.end());
    if (stream->FailureStage())
      throw host::HelperFailure(*stream->FailureStage(), stream->Diagnostics());
    if (std::chrono::steady_clock::now() - start > 30s) throw host::HelperError("no capture");
  };
  if (start_talker) {
    // Half a second after the first audio the streams' latencies, which align the canceller's
    // reference, have settled.
    while (run.capture.empty()) take();
    for (const size_t settled = run.capture.size() + 8000; run.capture.size() < settled;) take();
  }
  run.far_start = run.capture.size();
  run.near_start = start_talker ? 0 : run.far_start + 16000 * 4;
  stream->Play(host::PlaybackChannel::kSpeech, 16000, far);
  stream->Play(host::PlaybackChannel::kMedia, 16000, music, host::PlaybackForm::kBinary, false);
  const std::string what =
      bypass ? "microphone, voice processing off" : "microphone, voice processing on";
  // The far end's 4 s, then 3 s of the near-end talker.
  while (run.near_start == 0 || run.capture.size() < run.near_start + 16000 * 3) {
    take();
    if (run.near_start == 0 && run.capture.size() >= run.far_start + far.size()) {
      start_talker();
      run.near_start = run.capture.size();
    }
    Progress(what, SecondsSince(start), run.capture.size(), 16000);
  }
  Delivered(what, SecondsSince(start), run.capture.size(), 16000);
  if (stream->Stop() != 0) throw host::HelperError("the voice helper did not end cleanly");
  return run;
}

// The music player, ended on every path (it is not this program's child, so nothing else would).
struct OutsidePlayer {
  pid_t pid;
  ~OutsidePlayer() { kill(pid, SIGTERM); }
};

// Asks the helper until its answer for virtualMicExternalReader is `wanted`, for up to 1.5 s;
// the last answer.
template <typename Helper>
bool ReaderAnswer(const Helper& helper, bool wanted) {
  const auto until = std::chrono::steady_clock::now() + 1500ms;
  for (;;) {
    const bool reader = helper.Capabilities().virtualMicExternalReader;
    if (reader == wanted || std::chrono::steady_clock::now() > until) return reader;
    std::this_thread::sleep_for(100ms);
  }
}

// How an outside application comes to read the virtual microphone, and stops.
struct OutsideReading {
  std::function<void()> start, stop;
};

// The helpers' virtualMicExternalReader before, while and after an outside application reads the
// virtual microphone, printed, as a row of the table.
Row ReaderRow(const host::VoiceAudio& voice, const host::AecProbe& probe,
              const OutsideReading& reading) {
  const bool before = voice.Capabilities().virtualMicExternalReader;
  reading.start();
  const bool during_voice = ReaderAnswer(voice, true);
  const bool during_probe = ReaderAnswer(probe, true);
  reading.stop();
  const bool after = ReaderAnswer(voice, false);
  const auto yes = [](bool b) { return std::string(b ? "true" : "false"); };
  std::printf(
      "  virtualMicExternalReader: %s before, %s (voice helper) and %s (probe) while read, "
      "%s after\n",
      yes(before).c_str(), yes(during_voice).c_str(), yes(during_probe).c_str(),
      yes(after).c_str());
  return {"virtualMicExternalReader before, while read (voice, probe), after",
          yes(before) + ", " + yes(during_voice) + " " + yes(during_probe) + ", " + yes(after),
          !before && during_voice && during_probe && !after};
}

// The median of the values; -120 for none.
double Median(std::vector<double> values) {
  if (values.empty()) return -120.0;
  std::nth_element(values.begin(), values.begin() + long(values.size() / 2), values.end());
  return values[values.size() / 2];
}

// How much audio a growing recording (48 kHz 16-bit mono WAV) holds so far, in seconds.
double RecordedSeconds(const std::string& wav) {
  std::error_code error;
  const uintmax_t bytes = fs::file_size(wav, error);
  return error || bytes < 44 ? 0.0 : double(bytes - 44) / (48000 * 2);
}

// What the bridge needs: the plug-in host, the driver bundle, the helpers' environment (the
// world naming the server), and the folder for the recording.
struct BridgeSetup {
  std::string plugin_host, bundle;
  std::map<std::string, std::string> environment;
  std::string dir;
};

// Step 4 on real sound: the bridge publishes the driver's device on the server; the host plays a
// tone into it, and a recorder of no application of ours reads it. A bridge that cannot publish
// is a row not met, with its reason.
void LiveReaderStep(const host::VoiceAudio& voice, const host::AecProbe& probe,
                    const demo::PulseTools& tools, const BridgeSetup& setup,
                    std::vector<Row>& rows) {
  std::unique_ptr<demo::VirtualMicBridge> bridge;
  try {
    bridge = std::make_unique<demo::VirtualMicBridge>(setup.plugin_host, setup.bundle,
                                                      setup.environment);
  } catch (const std::runtime_error& error) {
    std::printf("  the virtual microphone cannot be published: %s\n", error.what());
    rows.push_back({"virtual microphone published on the sound server", "no", false});
    return;
  }
  const auto host_tone =
      tools.Play(setup.dir + "/host-tone.wav", demo::VirtualMicBridge::kSink, "app.kestrune.demo");
  const std::string recording = setup.dir + "/outside-reader.wav";
  std::unique_ptr<host::HelperProcess> reader;
  std::chrono::steady_clock::time_point reading_since;
  rows.push_back(ReaderRow(voice, probe,
                           {[&] {
                              reader = tools.Record(demo::VirtualMicBridge::kSource, recording);
                              reading_since = std::chrono::steady_clock::now();
                            },
                            [&] {
                              // 1.5 s of audio in the recording (the source's first audio may
                              // take a while): its last second holds the tone.
                              while (RecordedSeconds(recording) < 1.5 &&
                                     std::chrono::steady_clock::now() < reading_since + 10s &&
                                     reader->Wait(0ms) < 0)
                                std::this_thread::sleep_for(50ms);
                              demo::End(*reader);
                            }}));
  demo::End(*host_tone);
  if (bridge->End() != 0)
    throw host::HelperError("the virtual microphone's bridge did not end cleanly");
  // The last second of the recording in blocks of 100 ms (44 periods of the tone each): in a
  // typical block the tone, and nearly all of what was heard. A block with a gap or a click
  // holds less of the tone and more of everything else.
  const std::vector<int16_t> heard = demo::ReadWav(recording, 16000);
  const size_t from = heard.size() - std::min<size_t>(heard.size(), 16000);
  std::vector<double> tones, excesses;
  for (size_t at = from; at + 1600 <= heard.size(); at += 1600) {
    const std::vector<int16_t> block(heard.begin() + long(at), heard.begin() + long(at + 1600));
    tones.push_back(demo::ToneDb(block, 440, 16000));
    // A pure tone's RMS level is 3 dB under its amplitude.
    excesses.push_back(demo::LevelDb(block, 0, block.size()) - (tones.back() - 3.01));
  }
  const size_t clean = size_t(
      std::count_if(excesses.begin(), excesses.end(), [](double excess) { return excess < 1; }));
  const double tone_db = Median(tones);
  const double excess_db = Median(excesses);
  std::printf(
      "  the outside reader heard the host's 440 Hz tone at %s (%s more in all) in a typical "
      "100 ms; %zu of its last %zu blocks of 100 ms clean\n",
      Db(tone_db).c_str(), Db(excess_db).c_str(), clean, tones.size());
  rows.push_back({"host's tone heard by the outside reader (440 Hz)", Db(tone_db),
                  !tones.empty() && tone_db > -30 && excess_db < 1});
}

// The demo's own folder, where the other tools (kestrune-plugin-host) are.
fs::path ToolFolder() {
  return fs::canonical("/proc/self/exe").parent_path();
}

// The folder of the helpers and the driver bundle: beside the demo in the build, in their own
// folder once installed.
std::string HelperFolder() {
  const fs::path own = ToolFolder();
  if (fs::exists(own / "kestrune-voice-audio")) return own.string();
  return (own / KESTRUNE_TOOL_TO_HELPERS).lexically_normal().string();
}

// The sound server's programs when on real sound; checked before anything runs.
void CheckLivePrograms() {
  for (const char* program : {"paplay", "parecord"}) demo::Which(program);
}

int Main(const std::string& dir, const Machine& machine) {
  const std::string bin = HelperFolder();
  std::printf("Kestrune local audio layer: a demo on %s, files in %s\n\n",
              machine.Describe().c_str(), dir.c_str());
  if (machine.live) CheckLivePrograms();
  const demo::PulseTools tools(machine.server);

  // The sounds: a talker near the microphone who speaks after a pause, far-end speech, music.
  std::printf("Making speech with espeak-ng and music with sox...\n");
  // On the simulated machine the microphone loops the talker's file: 4 s of silence first.
  std::vector<int16_t> talker(machine.live ? 0 : 48000 * 4, 0);
  const std::vector<int16_t> words =
      demo::Speak("Hello from the near end. Can you hear me clearly?", 48000, dir);
  talker.insert(talker.end(), words.begin(), words.end());
  demo::WriteWav(dir + "/talker.wav", talker, 48000);
  std::vector<int16_t> far = demo::Speak(
      "This is the far end talking through your speakers. The echo of my voice "
      "should not come back to me.",
      16000, dir);
  far.resize(16000 * 4);  // the far end talks while the near end is silent
  // Long enough for a player process on real sound to play through step 3.
  demo::Run({"sox", "-n", "-r", "48000", "-c", "1", "-b", "16", dir + "/music.wav", "synth", "20",
             "sine", "220", "sine", "330", "vol", "0.4"});
  const std::vector<int16_t> music_16k = demo::ReadWav(dir + "/music.wav", 16000);
  std::vector<int16_t> quiet_music(music_16k.begin(), music_16k.begin() + 16000 * 4);
  for (int16_t& s : quiet_music) s = static_cast<int16_t>(s / 4);
  if (machine.live) {
    // The host's own sound in step 3, and what it plays into the virtual microphone in step 4.
    demo::Run({"sox", "-n", "-r", "48000", "-c", "1", "-b", "16", dir + "/host-sound.wav", "synth",
               "20", "sine", "1000", "vol", "0.3"});
    demo::Run({"sox", "-n", "-r", "48000", "-c", "1", "-b", "16", dir + "/host-tone.wav", "synth",
               "20", "sine", "440", "vol", "0.2"});
  }

  const std::string bundle = bin + "/kestrune-audio-driver.driver";
  demo::DemoWorld world{dir, bundle, getpid(), 0, false, {}};
  if (machine.live) world.sound_server = machine.server;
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
  std::string microphone;
  for (const host::InputDevice& input : voice.Inputs()) {
    std::printf("  input: %-20s %s%s\n", input.uid.c_str(), input.name.c_str(),
                input.isDefault ? " (default)" : "");
    if (input.isDefault) microphone = input.uid;
  }
  if (microphone.empty()) throw std::runtime_error("the machine has no default microphone");
  const host::ProbeCapabilities probe_caps = probe.Capabilities();
  std::printf("  probe: default output capture %s\n", probe_caps.defaultOutput ? "yes" : "no");

  // 2. Voice processing removes what the helper plays.
  std::printf("\n2. Far-end speech and music played while the microphone streams\n");
  // On real sound the talker is another application playing on the speakers, which the
  // microphone hears; to voice processing that is near-end sound, as a person in the room.
  std::unique_ptr<host::HelperProcess> talker_player;
  std::function<void()> start_talker;
  if (machine.live) start_talker = [&] { talker_player = tools.Play(dir + "/talker.wav"); };
  const VoiceRun processed = VoiceStep(voice, microphone, far, quiet_music, false, start_talker);
  if (talker_player) demo::End(*talker_player);
  const VoiceRun bypassed = VoiceStep(voice, microphone, far, quiet_music, true, start_talker);
  if (talker_player) demo::End(*talker_player);
  demo::WriteWav(dir + "/microphone-processed.wav", processed.capture, 16000);
  demo::WriteWav(dir + "/microphone-bypassed.wav", bypassed.capture, 16000);
  // From 2 s to 4 s of the far end only the played sound reaches the microphone (on real sound
  // the canceller takes up to about 1.5 s to converge); from 0.5 s to 3 s of the talker nothing
  // is played.
  const auto echo = [](const VoiceRun& run) {
    return demo::LevelDb(run.capture, run.far_start + 32000, run.far_start + 64000);
  };
  const auto near = [](const VoiceRun& run) {
    return demo::LevelDb(run.capture, run.near_start + 8000, run.near_start + 48000);
  };
  const double echo_processed = echo(processed);
  const double echo_bypassed = echo(bypassed);
  const double removed = echo_bypassed - echo_processed;
  const double talker_kept = near(processed) - near(bypassed);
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
  std::vector<int16_t> output;
  {
    // The music player is another application; the host's own sound comes from this program's
    // process tree (on real sound a child playing it; simulated, this program itself).
    const OutsidePlayer player{machine.live ? tools.PlayOutside(dir + "/music.wav")
                                            : demo::StartOutside({"sleep", "60"})};
    std::unique_ptr<host::HelperProcess> host_sound;
    if (machine.live) {
      host_sound = tools.Play(dir + "/host-sound.wav");
    } else {
      world.player_pid = player.pid;
      world.Write();
    }
    std::this_thread::sleep_for(200ms);
    auto capture = probe.Start(host::ProbeMode::kCaptureDefaultOutput, getpid());
    // Two seconds from the first sound on (on real sound an idle sink's first audio may take a
    // while); all of it when nothing sounds for 10 s.
    std::optional<size_t> sound_from;
    const auto start = std::chrono::steady_clock::now();
    while (!sound_from || output.size() < *sound_from + 16000 * 2) {
      std::this_thread::sleep_for(100ms);
      const std::vector<int16_t> more = capture->TakeSamples();
      output.insert(output.end(), more.begin(), more.end());
      for (size_t i = sound_from ? output.size() : output.size() - more.size();
           !sound_from && i < output.size(); ++i)
        if (std::abs(output[i]) > 100) sound_from = i;
      Progress("default output, host excluded", SecondsSince(start), output.size(), 16000);
      if (capture->FailureStage())
        throw host::HelperFailure(*capture->FailureStage(), capture->Diagnostics());
      if (std::chrono::steady_clock::now() - start > 10s) break;
    }
    Delivered("default output, host excluded", SecondsSince(start), output.size(), 16000);
    capture->Stop();
    if (host_sound) demo::End(*host_sound);
    output.erase(output.begin(), output.begin() + static_cast<long>(sound_from.value_or(0)));
  }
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
  if (!machine.live) {
    rows.push_back(ReaderRow(voice, probe,
                             {[&] {
                                world.outside_reader = true;
                                world.Write();
                              },
                              [&] {
                                world.outside_reader = false;
                                world.Write();
                              }}));
  } else {
    LiveReaderStep(voice, probe, tools,
                   {(ToolFolder() / "kestrune-plugin-host").string(), bundle, env, dir}, rows);
  }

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
  // The report is for looking and listening; one that cannot be written changes no result.
  std::vector<demo::FileOfTheRun> recordings{
      {"microphone-bypassed.wav", "The microphone, voice processing bypassed"},
      {"microphone-processed.wav", "The microphone, voice processing on"},
      {"default-output.wav", "The default output without the host's own sound"}};
  if (machine.live) recordings.push_back({"outside-reader.wav", "What the outside reader heard"});
  try {
    const std::string report = demo::WriteReport(
        dir, {machine.Describe(),
              rows,
              {"microphone-bypassed.png", "Spectrogram, voice processing bypassed"},
              {"microphone-processed.png", "Spectrogram, voice processing on"},
              recordings});
    std::printf("Report: %s\n", report.c_str());
  } catch (const std::runtime_error& error) {
    std::fprintf(stderr, "kestrune-demo: %s\n", error.what());
  }
  return all ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // Whole lines reach a pipe or a log as they are printed.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (args.size() == 1 && args[0] == "--version") {
    std::puts("kestrune-demo " KESTRUNE_VERSION);
    return 0;
  }
  std::optional<std::string> dir, server;
  bool live = false, pipewire = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const bool has_value = i + 1 < args.size() && !args[i + 1].empty();
    if (args[i] == "--output" && has_value && !dir) {
      dir = args[++i];
    } else if (args[i] == "--server" && has_value && !server) {
      server = args[++i];
    } else if (args[i] == "--pipewire" && !pipewire) {
      pipewire = true;
    } else if (args[i] == "--live" && !live) {
      live = true;
    } else {
      std::fputs(kUsage, stderr);
      return 2;
    }
  }
  if ((server && (!live || *server != "default")) || (pipewire && (!live || server))) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  Machine machine{live, live && !server,
                  pipewire ? pulse::ServerKind::kPipeWire : pulse::ServerKind::kPulseAudio, ""};
  std::string folder = dir.value_or("");
  std::string server_folder;  // the private daemon's, removed on every path
  try {
    const bool existed = !folder.empty() && fs::is_directory(folder);
    folder = demo::MakeOutputFolder(folder);
    if (machine.private_server) server_folder = demo::MakeServerFolder();
    const int status = demo::RunRemovingOnInterrupt(folder, !existed, [&] {
      try {
        // Started and stopped in the demo's own process: it dies with it when interrupted.
        std::optional<pulse::PrivatePulseDaemon> daemon;
        if (machine.private_server) {
          if (machine.kind == pulse::ServerKind::kPipeWire)
            for (const char* program : {"dbus-daemon", "pipewire", "wireplumber", "pipewire-pulse"})
              demo::Which(program);
          else
            demo::Which("pulseaudio");
          daemon.emplace(server_folder, pulse::ServerOptions{machine.kind});
          machine.server = daemon->server();
        }
        return Main(folder, machine);
      } catch (const std::exception& error) {
        std::fprintf(stderr, "\nkestrune-demo: %s\n", error.what());
        return 1;
      }
    });
    if (!server_folder.empty()) fs::remove_all(server_folder);
    return status;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "\nkestrune-demo: %s\n", error.what());
    std::error_code ignored;
    if (!server_folder.empty()) fs::remove_all(server_folder, ignored);
    return 1;
  }
}
