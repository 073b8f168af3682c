// The main process of an Electron application using kestrune-local-audio: it finds the helpers
// where the application ships them, streams the default microphone through voice processing while
// it plays far-end speech, captures what the rest of the machine plays without the application's
// own sound, and stops both helpers before the application quits.
//
//   electron examples/electron-main.mjs      as an application's main script
//   node examples/electron-main.mjs [s]      the same code under plain Node, with a stand-in for
//                                            Electron's `app` that quits after s seconds (3)
//
// Packaged, the helpers are in the application's resources (electron-builder's extraResources:
// see the README, "Shipping the helpers"); unpackaged, the package looks for them itself
// (KESTRUNE_HELPERS_DIR, else its own helpers folder).
import { join } from "node:path";

import { AecProbe, VoiceAudio } from "kestrune-local-audio";

const app = await electronApp();
const helpersDir = app.isPackaged ? join(process.resourcesPath, "helpers") : undefined;
const voice = new VoiceAudio({ helpersDir });
const probe = new AecProbe({ helpersDir });

await app.whenReady();
const caps = await voice.capabilities();
if (!caps.microphoneAuthorized || !caps.outputSupported) {
  console.log("no microphone permission or no real output device: nothing to stream");
  app.quit();
} else {
  const microphone = (await voice.inputs()).find((input) => input.isDefault);
  const stream = await voice.start(microphone.uid); // resolves on "probe-ready"
  stream.on("error", (error) => console.error(`voice helper: ${error.message}`));
  let heard = 0;
  const reading = (async () => {
    // 16 kHz Int16Arrays of whole 10 ms frames: hand them to the recognizer or the call.
    for await (const frame of stream.frames) heard += frame.length;
  })();
  stream.play("speech", tone(24000, 440, 2), 24000); // the far end, removed from the microphone

  const others = await probe.start("capture-default-output", process.pid);
  others.on("error", (error) => console.error(`probe: ${error.message}`));
  let captured = 0;
  others.pcm.on("data", (samples) => (captured += samples.length));

  // Quitting waits once for both helpers to end, then goes on.
  let stopped = false;
  app.on("before-quit", (event) => {
    if (stopped) return;
    event.preventDefault();
    Promise.all([stream.stop(), others.stop(), reading]).then(([voiceStatus, probeStatus]) => {
      console.log(`microphone: ${heard} samples at 16 kHz (voice helper ended with ${voiceStatus})`);
      console.log(`other applications: ${captured} samples at ${others.rate} Hz (probe ended with ${probeStatus})`);
      stopped = true;
      app.quit();
    });
  });
}

// Electron's `app`; under plain Node a stand-in that is ready at once and quits after the seconds
// given on the command line.
async function electronApp() {
  const electron = await import("electron").catch(() => ({}));
  if (typeof electron.app === "object") return electron.app;
  const quitHandlers = [];
  const standIn = {
    isPackaged: false,
    whenReady: async () => {},
    on: (event, handler) => event === "before-quit" && quitHandlers.push(handler),
    quit() {
      const event = { defaultPrevented: false, preventDefault: () => (event.defaultPrevented = true) };
      for (const handler of quitHandlers) handler(event); // Node ends once nothing is left to do
    },
  };
  setTimeout(() => standIn.quit(), 1000 * Number(process.argv[2] ?? 3)).unref();
  return standIn;
}

// A tone as 16-bit PCM.
function tone(rate, frequency, seconds) {
  const samples = new Int16Array(rate * seconds);
  for (let i = 0; i < samples.length; ++i) samples[i] = Math.round(6000 * Math.sin((2 * Math.PI * frequency * i) / rate));
  return samples;
}
