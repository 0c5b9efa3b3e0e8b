"""The Client: unary calls with deadlines, and Tts streams whose events are
routed to the utterance they belong to.

Why a new stream now and then: the server hands the engine's events to the
Tts stream opened last, which may be another client's. So an utterance
spoken while none of ours is under way goes out on a new stream, which takes
the events back, and the old stream is cancelled. Utterances spoken while
one is under way go behind it on its stream.

Why the routing: a stream carries audio and marks in the order of speech, and
after Stop the server hands nothing more of the stopped speech to the stream,
but what the connection had already taken in still arrives, and a reader that
plays audio as it reads can be many seconds behind. Nothing in an event says
which utterance it belongs to. So every utterance starts with a mark of our
own, 0x7F000000 plus its number; after stop() or init() every event is
dropped until the opening mark of an utterance spoken after it arrives.
Events of one stream come in order, so exactly the stopped speech is dropped.

Threads: the caller's threads send (speak, stop, init, the other calls);
gRPC's own thread takes requests from the stream's queue; one reader thread
per stream takes the events and runs the callbacks, one callback at a time
across all streams.
"""
import collections
import itertools
import logging
import queue
import threading
from typing import Callable, Optional, Sequence, Union

import grpc

from . import eci_pb2
from .params import check_param, check_voice_param

# An index mark of this value ends an utterance; the server reports it as -1.
END_OF_UTTERANCE = 65535
END_REPORTED = -1
# The marks this client puts before each utterance's text. They are never
# passed to on_mark, and speak() refuses them as marks of the caller's.
RESERVED_MARK_FIRST = 0x7F000000
RESERVED_MARK_LAST = 0x7FFFFFFF
_RESERVED_MARK_COUNT = RESERVED_MARK_LAST - RESERVED_MARK_FIRST + 1

_INT32_MIN = -(2**31)
_INT32_MAX = 2**31 - 1

_log = logging.getLogger(__name__)

# The service's methods but Tts: name, request type, reply type.
UNARY_METHODS = (
    ("Init", eci_pb2.InitRequest, eci_pb2.InitReply),
    ("SetParam", eci_pb2.SetParamRequest, eci_pb2.Empty),
    ("SetVParam", eci_pb2.SetVParamRequest, eci_pb2.Empty),
    ("GetVParam", eci_pb2.GetVParamRequest, eci_pb2.GetVParamReply),
    ("CopyVoice", eci_pb2.CopyVoiceRequest, eci_pb2.Empty),
    ("Stop", eci_pb2.Empty, eci_pb2.Empty),
)

AudioFormat = collections.namedtuple("AudioFormat", "sample_rate channels sample_bits")
AudioFormat.__doc__ = "The format of all audio: samples per second, channels, bits per sample (signed little-endian)."


class Error(Exception):
    """Something the client could not do."""


class InitError(Error):
    """The server refused Init; `message` is the server's reason."""

    def __init__(self, message: str) -> None:
        super().__init__(f"Init failed: {message}")
        self.message = message


class CallError(Error):
    """A call failed; `code` is its grpc.StatusCode, `details` the server's text."""

    def __init__(self, method: str, code: grpc.StatusCode, details: Optional[str]) -> None:
        super().__init__(f"{method} failed: {code.name} {details}")
        self.code = code
        self.details = details


def _is_reserved(mark):
    return RESERVED_MARK_FIRST <= mark <= RESERVED_MARK_LAST


def _check_caller_mark(mark):
    if not _INT32_MIN <= mark <= _INT32_MAX:
        raise ValueError(f"mark {mark} is not a 32-bit signed number")
    if mark in (END_OF_UTTERANCE, END_REPORTED):
        raise ValueError(f"mark {mark} would end the utterance")
    if _is_reserved(mark):
        raise ValueError(f"mark {mark:#x} is in the client's own range")


class Utterance:
    """One speak(): its callbacks, and how it ended.

    Made by Client.speak(), not by callers.

    wait(timeout) returns True once the utterance has ended, False if the
    timeout passed first. Then `stopped` is False when it was spoken to its
    end, True when stop(), init() or the end of the stream cut it short;
    `error` holds the CallError of a stream that failed, else None.
    """

    def __init__(self, number: int, mark: int, on_audio: Callable[[bytes], None],
                 on_mark: Optional[Callable[[int], None]]) -> None:
        self.number = number
        self.mark = mark
        self.on_audio = on_audio
        self.on_mark = on_mark
        self.stopped = False  # set, under the client's lock, when it is stopped
        self.error: Optional[Error] = None
        self._ended = threading.Event()
        self._stream = None  # the stream it was sent on

    def wait(self, timeout: Optional[float] = None) -> bool:
        """Waits until the utterance has ended, at most `timeout` seconds (None: for ever).

        True once it has ended (see `stopped` and `error` for how), False if
        the timeout passed first.
        """
        return self._ended.wait(timeout)

    @property
    def done(self) -> bool:
        """Whether the utterance has ended."""
        return self._ended.is_set()

    def _end(self, stopped, error=None):
        self.stopped = stopped
        self.error = error
        self._ended.set()


class _TtsStream:
    """One Tts call: the queue its requests are taken from, and its reader."""

    def __init__(self):
        # Items: (utterance, [requests]) or None, the end of the requests.
        # An utterance stopped before gRPC took its first request is skipped.
        self.outgoing = queue.Queue()
        self.call = None
        self.reader = None
        self.ended = False  # set under the client's lock by the reader, last
        # The utterance whose events are arriving on this stream; None: drop
        # them. Guarded by the client's lock.
        self.current = None

    def requests(self):
        while True:
            item = self.outgoing.get()
            if item is None:
                return
            utterance, requests = item
            # Read without the lock: the flag is only ever set. Should it be
            # set just after this, the utterance goes out and its events are
            # dropped, as those of any stopped utterance.
            if utterance is not None and utterance.stopped:
                continue
            yield from requests


class Client:
    """A client of one eci.ECI server.

    call_timeout is the deadline of every unary call but Init, which gets
    init_timeout (loading an engine may take a while).
    """

    def __init__(self, address: str = "127.0.0.1:18951", call_timeout: float = 10.0,
                 init_timeout: float = 60.0) -> None:
        self._channel = grpc.insecure_channel(address)
        self._call_timeout = call_timeout
        self._init_timeout = init_timeout
        self._methods = {name: self._unary_method(name, request, reply) for name, request, reply in UNARY_METHODS}
        self._tts = self._channel.stream_stream(
            "/eci.ECI/Tts",
            request_serializer=eci_pb2.TtsRequest.SerializeToString,
            response_deserializer=eci_pb2.TtsEvent.FromString)
        self._numbers = itertools.count()

        # Held while requests are queued or Stop and Init are called, so
        # that the server sees them in the order the caller made them.
        # Never held while a callback runs or while waiting on one.
        self._send_lock = threading.Lock()
        self._closed = False  # guarded by _send_lock
        self._stream = None  # guarded by _send_lock: the stream speak() uses
        self._replaced = []  # guarded by _send_lock: streams cancelled for a new one, for close() to join

        # Guards the routing state below and each stream's `current`;
        # waited on for a callback's end.
        self._state = threading.Condition()
        self._spoken = {}  # mark -> Utterance sent and not ended
        self._callback_of = None  # the utterance whose callback runs now
        self._callback_thread = None  # the thread that runs it

    # ---- Calls ---------------------------------------------------------------

    def init(self, engine_path: str, language: int = 0x10000) -> AudioFormat:
        """Brings the engine up; returns its AudioFormat, raises InitError if refused.

        Speech spoken before it is stopped, as by stop().
        """
        stopped = []
        try:
            with self._send_lock:
                reply = self._call("Init", eci_pb2.InitRequest(eci_path=engine_path, voice_lang_id=language),
                                   self._init_timeout)
                if not reply.ok:
                    raise InitError(reply.message)
                # The server ended the old engine's speech as Stop does, but
                # what the connection holds of it is still on its way.
                stopped = self._forget_spoken()
        finally:
            self._end_stopped(stopped)
        return AudioFormat(reply.sample_rate, reply.channels, reply.sample_bits)

    def stop(self) -> None:
        """Stops all speech; after it returns, no callback of an utterance spoken before it runs.

        From inside a callback it returns without waiting for that callback.
        """
        stopped = []
        try:
            with self._send_lock:
                stopped = self._forget_spoken()
                self._call("Stop", eci_pb2.Empty())
        finally:
            self._end_stopped(stopped)

    def set_param(self, param: int, value: int) -> None:
        """Sets an engine-wide parameter (a Param) for the engine in use.

        Raises ValueError, sending nothing, for a number that is not a Param
        or a value outside its PARAM_RANGES entry; CallError if the call fails.
        """
        check_param(param, value)
        self._call("SetParam", eci_pb2.SetParamRequest(param=param, value=value))

    def set_voice_param(self, param: int, value: int) -> None:
        """Sets a parameter (a VoiceParam) of the voice in use, from the next utterance on.

        Raises ValueError, sending nothing, for a number that is not a
        VoiceParam or a value outside its VOICE_PARAM_RANGES entry; CallError
        if the call fails.
        """
        check_voice_param(param, value)
        self._call("SetVParam", eci_pb2.SetVParamRequest(param=param, value=value))

    def get_voice_param(self, param: int) -> int:
        """The engine's value of a parameter (a VoiceParam) of the voice in use.

        Raises ValueError, sending nothing, for a number that is not a
        VoiceParam; CallError if the call fails.
        """
        check_voice_param(param)
        return self._call("GetVParam", eci_pb2.GetVParamRequest(param=param)).value

    def copy_voice(self, variant: int) -> None:
        """Copies preset voice `variant` (1..8) onto the voice in use; CallError if the call fails."""
        self._call("CopyVoice", eci_pb2.CopyVoiceRequest(variant=variant))

    # ---- Speech --------------------------------------------------------------

    def speak(self, text: Union[str, Sequence[Union[str, int]]], on_audio: Callable[[bytes], None],
              on_mark: Optional[Callable[[int], None]] = None) -> Utterance:
        """Queues an utterance and returns its Utterance at once.

        text is a str, or a sequence of str and int, the ints being marks
        reported to on_mark(value) when speech reaches them. on_audio(pcm)
        gets the utterance's audio as bytes. Both run on the client's reader
        thread, one at a time, and only for this utterance.
        """
        parts = [text] if isinstance(text, str) else list(text)
        middle = []
        for part in parts:
            if isinstance(part, str):
                middle.append(eci_pb2.TtsRequest(add_text=eci_pb2.AddText(text=part)))
            else:
                _check_caller_mark(part)
                middle.append(eci_pb2.TtsRequest(insert_index=eci_pb2.InsertIndex(index=part)))
        end = [
            eci_pb2.TtsRequest(insert_index=eci_pb2.InsertIndex(index=END_OF_UTTERANCE)),
            eci_pb2.TtsRequest(synth=eci_pb2.Synthesize()),
        ]
        with self._send_lock:
            if self._closed:
                raise Error("the client is closed")
            number = next(self._numbers)
            mark = RESERVED_MARK_FIRST + number % _RESERVED_MARK_COUNT
            utterance = Utterance(number, mark, on_audio, on_mark)
            opening = eci_pb2.TtsRequest(insert_index=eci_pb2.InsertIndex(index=mark))
            while True:
                stream = self._open_stream()
                with self._state:
                    if not stream.ended:  # else its reader ended just now: open another
                        utterance._stream = stream
                        self._spoken[mark] = utterance
                        break
            stream.outgoing.put((utterance, [opening] + middle + end))
        return utterance

    def close(self) -> None:
        """Ends the stream and the channel. Speech in progress is not stopped."""
        with self._send_lock:
            if self._closed:
                return
            self._closed = True
            stream = self._stream
            if stream is not None:
                stream.outgoing.put((None, [eci_pb2.TtsRequest(terminate=eci_pb2.Terminate())]))
                stream.outgoing.put(None)
            readers = [s.reader for s in self._replaced + [stream] if s is not None]
        with self._state:
            # A reader may be waiting for the callback we are inside of.
            inside_callback = self._callback_thread == threading.get_ident()
        if not inside_callback:
            for reader in readers:
                reader.join(self._call_timeout)
        self._channel.close()

    def __enter__(self) -> "Client":
        """The client itself; leaving the block closes it."""
        return self

    def __exit__(self, *exception: object) -> None:
        """Closes the client."""
        self.close()

    # ---- Inside ----------------------------------------------------------------

    def _unary_method(self, name, request_type, reply_type):
        return self._channel.unary_unary(
            f"/eci.ECI/{name}",
            request_serializer=request_type.SerializeToString,
            response_deserializer=reply_type.FromString)

    def _call(self, name, request, timeout=None):
        try:
            return self._methods[name](request, timeout=timeout or self._call_timeout)
        except grpc.RpcError as error:
            raise CallError(name, error.code(), error.details()) from error

    def _open_stream(self):
        """The stream to send on. Needs _send_lock.

        The one open while an utterance of ours is under way on it; else a
        new one, which takes the engine's events back from any stream
        another client opened since ours. The old one is cancelled: it
        carries nothing of ours still to be heard.
        """
        old = self._stream
        if old is not None and not old.ended:
            with self._state:
                if any(utterance._stream is old for utterance in self._spoken.values()):
                    return old
            old.call.cancel()  # its reader ends, and ends gRPC's taking of its requests
            self._replaced = [s for s in self._replaced if s.reader.is_alive()] + [old]
        stream = _TtsStream()
        stream.call = self._tts(stream.requests())
        stream.reader = threading.Thread(target=self._read_events, args=(stream,),
                                         name="eci-client-events", daemon=True)
        self._stream = stream
        stream.reader.start()
        return stream

    def _forget_spoken(self):
        """Marks every utterance sent so far stopped; returns them. Needs _send_lock."""
        with self._state:
            stopped = list(self._spoken.values())
            self._spoken.clear()
            if self._stream is not None:
                self._stream.current = None
            for utterance in stopped:
                utterance.stopped = True
        return stopped

    def _end_stopped(self, stopped):
        """Waits out a callback of a stopped utterance, unless we are inside it; then ends them."""
        with self._state:
            self._state.wait_for(lambda: self._callback_of is None or not self._callback_of.stopped
                                 or self._callback_thread == threading.get_ident())
            for utterance in stopped:
                utterance._end(stopped=True)

    def _read_events(self, stream):
        error = None
        try:
            for event in stream.call:
                self._route(stream, event)
        except grpc.RpcError as failure:
            error = CallError("Tts", failure.code(), failure.details())
        except Exception as failure:  # a fault of ours: the stream ends, the client goes on
            _log.exception("eci_client: reading the speech stream failed")
            error = Error(f"reading the speech stream failed: {failure}")
        finally:
            stream.outgoing.put(None)  # ends gRPC's taking of requests
            with self._state:
                stream.ended = True
                cut = [u for u in self._spoken.values() if u._stream is stream]
                for utterance in cut:
                    del self._spoken[utterance.mark]
                    utterance._end(stopped=True, error=error)
                stream.current = None

    def _route(self, stream, event):
        """Passes one event of `stream` to the utterance it belongs to, or drops it."""
        kind = event.WhichOneof("event")
        with self._state:
            # One callback at a time: a callback that stopped and spoke again
            # may still run on the old stream's reader.
            self._state.wait_for(lambda: self._callback_of is None)
            if kind == "index":
                value = event.index.value
                if _is_reserved(value):
                    # An utterance starts: ours and not stopped, or else its
                    # events are dropped.
                    stream.current = self._spoken.get(value)
                    return
                utterance = stream.current
                if utterance is None:
                    return
                if value == END_REPORTED:
                    stream.current = None
                    del self._spoken[utterance.mark]
                    utterance._end(stopped=False)
                    return
                callback, argument = utterance.on_mark, value
            elif kind == "audio":
                utterance = stream.current
                if utterance is None:
                    return
                callback, argument = utterance.on_audio, event.audio.pcm
            else:
                return  # `stopped`: the stream's end follows
            if callback is None:
                return
            self._callback_of = utterance
            self._callback_thread = threading.get_ident()
        try:
            callback(argument)
        except Exception:
            _log.exception("eci_client: a callback raised")
        finally:
            with self._state:
                self._callback_of = None
                self._callback_thread = None
                self._state.notify_all()
