#!/usr/bin/env python3
"""Runs examples/python/say.py against eci-test-host on a free port and checks its WAV.

--expect counter: the test engine, which speaks a running sample counter, so
the file must hold exactly its samples in order. --expect speech: a real
engine; the file must hold plausible, audible speech. Exits 77 (skipped) when
the engine library does not exist.
"""
import argparse
import array
import os
import subprocess
import sys
import tempfile
import wave

SKIPPED = 77


def check(condition, message):
    if not condition:
        print(f"FAILED: {message}")
        sys.exit(1)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", required=True)
    parser.add_argument("--say", required=True)
    parser.add_argument("--engine", required=True)
    parser.add_argument("--expect", choices=["counter", "speech"], required=True)
    args = parser.parse_args()
    if not os.path.exists(args.engine):
        print(f"skipped: {args.engine} is not built")
        return SKIPPED

    environment = dict(os.environ)
    # The test engine: one message of 2000 and one of 500 samples per text.
    environment["ECI_TEST_ENGINE"] = "sizes=2000,500"
    host = subprocess.Popen([args.host, "0"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            env=environment, text=True)
    try:
        line = host.stdout.readline().strip()
        check(line.startswith("listening on "), f"test host said {line!r}")
        address = line[len("listening on "):]
        with tempfile.TemporaryDirectory() as directory:
            wav_path = os.path.join(directory, "say.wav")
            text = "The quick brown fox jumps over the lazy dog again."
            say = subprocess.run(
                [sys.executable, args.say, "--server", address, "--engine", args.engine,
                 "--wav", wav_path, text],
                capture_output=True, text=True, timeout=60)
            check(say.returncode == 0, f"say.py exited {say.returncode}: {say.stderr.strip()}")
            check(say.stdout.startswith(wav_path + ": "), f"say.py printed {say.stdout!r}")
            with wave.open(wav_path, "rb") as wav:
                check(wav.getframerate() == 11025, f"rate {wav.getframerate()}")
                check(wav.getnchannels() == 1, f"channels {wav.getnchannels()}")
                check(wav.getsampwidth() == 2, f"sample width {wav.getsampwidth()}")
                samples = array.array("h", wav.readframes(wav.getnframes()))
            if sys.byteorder == "big":
                samples.byteswap()
            if args.expect == "counter":
                check(len(samples) == 2500, f"{len(samples)} samples, not 2500")
                expected = array.array("h", [n - 65536 if n >= 32768 else n for n in range(2500)])
                check(samples == expected, "the samples are not the engine's counter in order")
            else:
                seconds = len(samples) / 11025
                check(0.5 < seconds < 5.0, f"{seconds:.2f} s for a ten-word sentence")
                check(max(abs(s) for s in samples) > 1000, "the speech is silent")
    finally:
        host.stdin.close()
        try:
            host.wait(timeout=10)
        except subprocess.TimeoutExpired:
            host.kill()
            host.wait()
    print("ok: say.py wrote the expected WAV")
    return 0


if __name__ == "__main__":
    sys.exit(main())
