#!/usr/bin/env python3
"""Speaks a sentence through an eci-server and writes the audio to a WAV file.

A short client of the eci.ECI service in Python, with Debian's python3-grpcio
and python3-protobuf. It needs the stubs generated from proto/eci.proto:

    mkdir -p build/python
    protoc --proto_path=proto --python_out=build/python \
        --grpc_python_out=build/python \
        --plugin=protoc-gen-grpc_python=/usr/bin/grpc_python_plugin proto/eci.proto

then, with a server running (build/eci-server):

    python3 examples/python/say.py --stubs build/python --wav hello.wav "Hello there."
"""
import argparse
import os
import sys
import threading
import wave

END_MARKER = 65535  # index placed after the text; the server reports it as -1
REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def parse_args():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("text", help="the sentence to speak")
    parser.add_argument("--wav", required=True, help="WAV file to write")
    parser.add_argument("--server", default="127.0.0.1:18951")
    parser.add_argument("--engine", default=os.path.join(REPO, "build", "engines", "libeci-espeak.so"),
                        help="engine library for the server to load")
    parser.add_argument("--lang", type=lambda s: int(s, 0), default=0x10000,
                        help="language number, e.g. 0x10000")
    parser.add_argument("--stubs", default=os.path.join(REPO, "build", "python"),
                        help="directory holding eci_pb2.py and eci_pb2_grpc.py")
    return parser.parse_args()


def main():
    args = parse_args()
    sys.path.insert(0, args.stubs)
    try:
        import grpc
        import eci_pb2
        import eci_pb2_grpc
    except ImportError as error:
        sys.exit(f"say.py: {error} (install python3-grpcio and generate the stubs, see the top of say.py)")

    channel = grpc.insecure_channel(args.server)
    stub = eci_pb2_grpc.ECIStub(channel)
    try:
        reply = stub.Init(eci_pb2.InitRequest(eci_path=args.engine, voice_lang_id=args.lang), timeout=30)
    except grpc.RpcError as error:
        sys.exit(f"say.py: no answer from {args.server}: {error.code().name} (start build/eci-server)")
    if not reply.ok:
        sys.exit(f"say.py: Init failed: {reply.message}")

    # The request side: the text, the end marker and synth, then terminate
    # once the end has been reported.
    speech_done = threading.Event()

    def requests():
        yield eci_pb2.TtsRequest(add_text=eci_pb2.AddText(text=args.text))
        yield eci_pb2.TtsRequest(insert_index=eci_pb2.InsertIndex(index=END_MARKER))
        yield eci_pb2.TtsRequest(synth=eci_pb2.Synthesize())
        speech_done.wait()
        yield eci_pb2.TtsRequest(terminate=eci_pb2.Terminate())

    audio = bytearray()
    try:
        for event in stub.Tts(requests()):
            kind = event.WhichOneof("event")
            if kind == "audio":
                audio += event.audio.pcm
            elif kind == "index" and event.index.value == -1:
                speech_done.set()
    except grpc.RpcError as error:
        sys.exit(f"say.py: speech stream failed: {error.code().name} {error.details()}")
    finally:
        speech_done.set()  # lets the request thread finish in every case

    with wave.open(args.wav, "wb") as out:
        out.setnchannels(reply.channels)
        out.setsampwidth(reply.sample_bits // 8)
        out.setframerate(reply.sample_rate)
        out.writeframes(bytes(audio))
    frames = len(audio) // (reply.channels * reply.sample_bits // 8)
    print(f"{args.wav}: {frames / reply.sample_rate:.2f} s")


if __name__ == "__main__":
    main()
