"""A client of the eci.ECI speech service that drops stopped speech by construction.

    import eci_client

    with eci_client.Client() as client:
        client.init(eci_client.bundled_engine())
        client.set_voice_param(eci_client.VoiceParam.SPEED, 70)
        utterance = client.speak("Hello there.", on_audio=player.write,
                                 on_end=lambda reason: print("ended:", reason or "spoken whole"))
        utterance.wait(30)

Pure Python over grpcio and protobuf (3.20 or later): it runs wherever
those do. Every method may be called from any thread. See client.py for
how stopped speech is kept away from the callbacks, what happens when
another client takes the engine, and which thread runs which callback;
params.py for the parameters and their ranges, bundled.py for where the
bundled engine is found.
"""
from .bundled import bundled_engine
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
from .params import PARAM_RANGES, VOICE_PARAM_RANGES, Param, VoiceParam

#: The version of this package, which is that of the server it comes with.
__version__ = "0.1.0"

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
    "PARAM_RANGES",
    "VOICE_PARAM_RANGES",
    "Param",
    "VoiceParam",
    "bundled_engine",
    "__version__",
]
