#!/usr/bin/python3
"""sd_eci beside speech-dispatcher's own eSpeak NG module (sd_espeak-ng):
time from SPEAK to the first audio, and loudness at each volume, both
modules driven directly over their standard streams as speech-dispatcher
drives them (audio_output_method=server). sd_eci starts eci-server itself at
INIT (port 18951 must be free). The figures are in docs/benchmarks.md.

    bench/speechd_modules.py [--build build] [--rounds 20]
"""
import argparse
import os
import statistics
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "speechd"))
from e2e_support import port_answers  # noqa: E402
from module_session import (STOCK_CONFIG, STOCK_MODULE, ModuleSession, decibels,  # noqa: E402
                            eci_config, rms)

SHORT = "Hello."
VOLUMES = (-100, -50, 0, 50, 100)


def measure(session, rounds):
    session.set(volume=0, rate=0, pitch=0, language="en-US")
    latencies = [session.speak(SHORT)[0] for _ in range(rounds)]
    levels = {}
    for language in ("en-US", "en"):
        for volume in VOLUMES:
            session.set(volume=volume, language=language)
            levels[language, volume] = rms(session.speak()[1])
    return latencies, levels


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "build"))
    parser.add_argument("--rounds", type=int, default=20)
    parser.add_argument("--module", help="the sd_eci to measure (default: the build's)")
    args = parser.parse_args()
    if port_answers():
        sys.exit("something already listens on 127.0.0.1:18951")
    with tempfile.TemporaryDirectory() as root:
        config = eci_config(os.path.join(root, "eci.conf"),
                            os.path.join(args.build, "engines", "libeci-espeak.so"),
                            os.path.join(args.build, "eci-server"))
        results = {}
        for name, program, conf in (("sd_espeak-ng", STOCK_MODULE, STOCK_CONFIG),
                                    ("sd_eci", args.module or os.path.join(args.build, "sd_eci"), config)):
            session = ModuleSession(program, conf)
            try:
                results[name] = measure(session, args.rounds)
            finally:
                session.close()

    print(f"SPEAK to first audio, \"{SHORT}\", {args.rounds} messages (ms):")
    for name, (latencies, _) in results.items():
        ms = sorted(1000 * t for t in latencies)
        print(f"  {name:13s} median {statistics.median(ms):6.1f}  slowest {ms[-1]:6.1f}")
    print("Loudness (RMS of full scale) of one sentence:")
    print("  language  volume  sd_espeak-ng  sd_eci  difference")
    stock, eci = results["sd_espeak-ng"][1], results["sd_eci"][1]
    for key in stock:
        difference = f"{decibels(eci[key] / stock[key]):+.1f} dB" if stock[key] and eci[key] else "silent"
        print(f"  {key[0]:8s}  {key[1]:6d}  {stock[key]:12.3f}  {eci[key]:6.3f}  {difference}")


if __name__ == "__main__":
    main()
