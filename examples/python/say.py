#!/usr/bin/env python3
"""Speaks a sentence through an eci-server and writes the audio to a WAV file.

A short user of the eci_client package (clients/python), with Debian's
python3-grpcio and python3-protobuf. With a server running (build/eci-server):

    python3 examples/python/say.py --wav hello.wav "Hello there."
"""
import argparse
import os
import sys
import wave

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(REPO, "clients", "python"))


def parse_args():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("text", help="the sentence to speak")
    parser.add_argument("--wav", required=True, help="WAV file to write")
    parser.add_argument("--server", default="127.0.0.1:18951")
    parser.add_argument("--engine", default=os.path.join(REPO, "build", "engines", "libeci-espeak.so"),
                        help="engine library for the server to load")
    parser.add_argument("--lang", type=lambda s: int(s, 0), default=0x10000,
                        help="language number, e.g. 0x10000")
    # Once the directory of generated stubs; eci_client carries its own now.
    parser.add_argument("--stubs", help=argparse.SUPPRESS)
    return parser.parse_args()


def main():
    args = parse_args()
    try:
        import eci_client
    except ImportError as error:
        sys.exit(f"say.py: {error} (install python3-grpcio and python3-protobuf)")

    audio = bytearray()
    with eci_client.Client(args.server) as client:
        try:
            audio_format = client.init(args.engine, args.lang)
        except eci_client.InitError as error:
            sys.exit(f"say.py: Init failed: {error.message}")
        except eci_client.CallError as error:
            sys.exit(f"say.py: no answer from {args.server}: {error.code.name} (start build/eci-server)")
        utterance = client.speak(args.text, on_audio=audio.extend)
        utterance.wait()
        if utterance.error is not None:
            sys.exit(f"say.py: speech stream failed: {utterance.error}")
        if utterance.reason is not None:  # another client took the engine, say
            sys.exit(f"say.py: the speech was {utterance.reason}")

    with wave.open(args.wav, "wb") as out:
        out.setnchannels(audio_format.channels)
        out.setsampwidth(audio_format.sample_bits // 8)
        out.setframerate(audio_format.sample_rate)
        out.writeframes(bytes(audio))
    frames = len(audio) // (audio_format.channels * audio_format.sample_bits // 8)
    print(f"{args.wav}: {frames / audio_format.sample_rate:.2f} s")


if __name__ == "__main__":
    main()
