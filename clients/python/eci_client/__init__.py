"""A client of the eci.ECI speech service that drops stopped speech by construction.

    import eci_client

    with eci_client.Client() as client:
        client.init("/usr/lib/eci/libeci-espeak.so")
        utterance = client.speak("Hello there.", on_audio=player.write,
                                 on_end=lambda reason: print("ended:", reason or "spoken whole"))
        utterance.wait(30)

Pure Python over grpcio and protobuf (3.20 or later): it runs wherever
those do. Every method may be called from any thread. See client.py for
how stopped speech is kept away from the callbacks, what happens when
another client takes the engine, and which thread runs which callback.
"""
from .client import (
    END_OF_UTTERANCE,
    END_REPORTED,
    MAX_TEXT_BYTES,
    REASON_CUT_SHORT,
    REASON_STOPPED,
    RESERVED_MARK_FIRST,
    RESERVED_MARK_LAST,
    AudioFormat,
    CallError,
    Client,
    Error,
    InitError,
    Utterance,
)

__all__ = [
    "END_OF_UTTERANCE",
    "END_REPORTED",
    "MAX_TEXT_BYTES",
    "REASON_CUT_SHORT",
    "REASON_STOPPED",
    "RESERVED_MARK_FIRST",
    "RESERVED_MARK_LAST",
    "AudioFormat",
    "CallError",
    "Client",
    "Error",
    "InitError",
    "Utterance",
]
