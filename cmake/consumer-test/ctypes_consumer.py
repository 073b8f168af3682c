"""The echo-cancellation library from Python through ctypes: a 440 Hz far end played into a
room, the echo canceller removing it from the microphone. Usage: ctypes_consumer.py LIBRARY"""
import ctypes
import math
import sys

aec = ctypes.CDLL(sys.argv[1] if len(sys.argv) > 1 else "libkestrune-aec.so.1")
Handle = ctypes.c_void_p
Samples = ctypes.POINTER(ctypes.c_float)
aec.kestrune_aec_create.restype = Handle
aec.kestrune_aec_create.argtypes = [ctypes.c_int32, ctypes.c_int32]
aec.kestrune_aec_process.restype = ctypes.c_int32
aec.kestrune_aec_process.argtypes = [Handle, Samples, Samples, Samples,
                                     ctypes.c_int32, ctypes.c_int32, ctypes.c_int32]
aec.kestrune_aec_destroy.restype = None
aec.kestrune_aec_destroy.argtypes = [Handle]

rate, frames = 48000, 480  # 10 ms frames at 48 kHz in, 160 samples at 16 kHz out
handle = aec.kestrune_aec_create(rate, 1)  # mode 1: the echo canceller
if not handle:
    sys.exit("kestrune_aec_create failed")
render, capture, out = (ctypes.c_float * frames)(), (ctypes.c_float * frames)(), (ctypes.c_float * 160)()
energy_in = energy_out = 0.0
for frame in range(300):  # 3 s
    for i in range(frames):
        t = frame * frames + i
        render[i] = 0.5 * math.sin(2 * math.pi * 440 * t / rate)
        capture[i] = 0.3 * math.sin(2 * math.pi * 440 * (t - 960) / rate)  # the echo, 20 ms late
    status = aec.kestrune_aec_process(handle, render, capture, out, frames, 160, 0)
    if status != 0:
        sys.exit(f"kestrune_aec_process returned {status}")
    if frame >= 200:  # the last second, once the canceller has adapted
        energy_in += sum(capture[i] ** 2 for i in range(0, frames, 3))
        energy_out += sum(s * s for s in out)
aec.kestrune_aec_destroy(handle)
removed = 10 * math.log10((energy_in + 1e-12) / (energy_out + 1e-12))
print(f"echo removed: {removed:.1f} dB")
sys.exit(0 if removed > 10 else 1)
