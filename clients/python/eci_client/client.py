"""The Client: unary calls with deadlines, and Tts streams whose events are
routed to the utterance they belong to.

Streams. The server hands the engine's events to the Tts stream opened last,
which may be another client's. So an utterance spoken while none of ours is
under way goes out on a new stream, which takes the events back, and the
old stream is cancelled. Utterances spoken while one is under way go behind
it on its stream. Every stream asks first (report_cuts) to be told when its
speech is cut short; the server then sends it one `cut` event, after
everything of the speech before it, and drops whatever the stream sends
after. A cut this client did not cause itself (another client opened a
stream, or called Stop or Init) ends every unfinished utterance of that
stream with the reason REASON_CUT_SHORT, and the next speak() opens a new
stream. stop() and init() abandon the stream: its utterances end with
REASON_STOPPED and the next speak() opens a new one, once the server has
ended the abandoned stream (see _wait_for_closing_streams). So no utterance is
left half-sent on a stream that goes on speaking: the server speaks text
only together with the synth that follows it, and drops what a cut or
ended stream sent without one.

Routing. A stream carries audio and marks in the order of speech, and
nothing in an event says which utterance it belongs to. So every utterance
starts with a mark of our own, 0x7F000000 plus its number: that mark makes
its utterance the current one of the stream, audio and marks go to the
current utterance, and -1 ends it. Events of an abandoned stream are
dropped, so after stop() returns nothing of the stopped speech reaches a
callback, however far behind the reader is.

Restarts. A call that finds no server makes the next call go out on a new
channel, so that a server that comes back is reached at once rather than
after gRPC's growing wait between attempts to connect. init() remembers
the engine it brought up. When the server answers that no engine is up (it
was restarted), a unary call brings that engine up again and is made once
more, and a stream refused for that reason before any event is opened
again with the same utterances.

Threads. Every method may be called from any thread, and from inside a
callback. The caller's threads send (speak, stop, init, the other calls);
gRPC's own thread takes requests from a stream's queue; one reader thread
per stream takes the events and runs the callbacks, one callback at a time
across all streams. on_end of utterances that stop() or init() ends runs
on the thread that called them, before they return. A callback may run
before speak() has returned its Utterance (the server can be that quick).
stop() waits for a callback of the old speech that is running: an
on_audio that blocks while a sound device drains delays stop() as long, and
that audio is heard; a player should flush or stop its device first (from
another thread) and make its on_audio return soon.
"""
import collections
import logging
import queue
import threading
import time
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

# The most UTF-8 bytes of text sent in one add_text request: the server
# refuses requests over 4 MiB, and the request's own fields take a few
# bytes. Longer texts go out in several requests, cut after a space.
MAX_TEXT_BYTES = 4 * 1024 * 1024 - 1024

# Utterance.reason when it did not end at its end (None when it did).
REASON_STOPPED = "stopped"  # this client's stop() or init()
REASON_CUT_SHORT = "cut short by another client"  # another client's Tts, Stop or Init

# How long a new stream waits for the server to end the streams stop() or
# init() closed (it ends them at once: they have nothing left to say); past
# it they are cancelled.
_CLOSING_STREAM_WAIT = 1.0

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


def _engine_missing(error):
    """True when a call failed because the server has no engine up (it was restarted)."""
    return (error.code() == grpc.StatusCode.FAILED_PRECONDITION
            and (error.details() or "").startswith("engine is not initialized"))


_SPACES = (b" ", b"\n", b"\t", b"\r")


def _split_text(text, limit=MAX_TEXT_BYTES):
    """The text in pieces of at most `limit` UTF-8 bytes, which joined give it back.

    Each piece ends just after the last space it can hold; a piece with no
    space in reach ends at the last whole character that fits.
    """
    encoded = text.encode("utf-8")
    if len(encoded) <= limit:
        return [text]
    pieces = []
    start = 0
    while len(encoded) - start > limit:
        end = start + limit
        cut = max(encoded.rfind(space, start, end) for space in _SPACES) + 1
        if cut <= start:
            cut = end
            while encoded[cut] & 0xC0 == 0x80:  # a continuation byte: inside a character
                cut -= 1
        pieces.append(encoded[start:cut].decode("utf-8"))
        start = cut
    pieces.append(encoded[start:].decode("utf-8"))
    return pieces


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

    wait(timeout) returns True once the utterance has ended (after its
    on_end returned), False if the timeout passed first. Then `reason` is
    None when it was spoken to its end; else REASON_STOPPED (this client's
    stop() or init()), REASON_CUT_SHORT (another client's Tts, Stop or
    Init), or what ended its stream. `stopped` is True whenever `reason` is
    not None; `error` holds the CallError of a stream that failed, else None.
    """

    def __init__(self, number: int, mark: int, on_audio: Callable[[bytes], None],
                 on_mark: Optional[Callable[[int], None]],
                 on_end: Optional[Callable[[Optional[str]], None]]) -> None:
        self.number = number
        self.mark = mark
        self.on_audio = on_audio
        self.on_mark = on_mark
        self.on_end = on_end
        self.stopped = False
        self.reason: Optional[str] = None
        self.error: Optional[Error] = None
        self._ended = threading.Event()
        self._stream = None  # the stream it was sent on
        self._requests = None  # what it sends, kept to send again after a restart until it ends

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


class _TtsStream:
    """One Tts call: the queue its requests are taken from, and its reader."""

    def __init__(self, generation, channel):
        # Items: the requests of one utterance, or None, the end of the requests.
        self.outgoing = queue.Queue()
        self.call = None
        self.reader = None
        self.generation = generation  # the client's engine generation when it was opened
        self.channel = channel  # the channel it was opened on
        self.resent = False  # its utterances were refused by a server without engine once already
        # Guarded by the client's _state:
        self.ended = False  # set by the reader when the call is over
        self.abandoned = False  # stop(), init() or a newer stream of ours: its events are dropped
        self.cut = False  # the server cut its speech: it speaks no more
        self.cut_by_init = False  # cut while our own init() was under way: init() decides whose
        self.events_seen = False
        self.current = None  # the utterance whose events are arriving; None: drop them
        self.cancelled = False  # cancelled by us: the server has or will have no handler for it
        self.read_to_end = threading.Event()  # the reader saw the call's end

    def usable(self):
        """Whether an utterance sent on it can still be spoken. Needs the client's _state."""
        return not (self.ended or self.abandoned or self.cut)

    def requests(self):
        yield eci_pb2.TtsRequest(report_cuts=eci_pb2.ReportCuts())
        while True:
            item = self.outgoing.get()
            # An utterance is sent whole or not at all: one not begun when
            # the stream was given up or cut is not sent, and our side ends.
            # The flags are read without the lock: they are only ever set.
            if item is None or self.abandoned or self.cut:
                return
            yield from item


class Client:
    """A client of one eci.ECI server.

    call_timeout is the deadline of every unary call but Init, which gets
    init_timeout (loading an engine may take a while).
    """

    def __init__(self, address: str = "127.0.0.1:18951", call_timeout: float = 10.0,
                 init_timeout: float = 60.0) -> None:
        self._address = address
        self._call_timeout = call_timeout
        self._init_timeout = init_timeout
        # The channel and its calls: replaced, under _send_lock, by a new
        # channel after a call found no server; read without the lock.
        self._channel = None
        self._methods = None
        self._tts = None
        self._connect()
        self._old_channels = []  # guarded by _send_lock: channels replaced, for close() to close

        # Held while requests are queued or Stop and Init are called, so
        # that the server sees them in the order the caller made them.
        # Reentrant: Stop may bring the engine up again under it. Never
        # taken while _state is held.
        self._send_lock = threading.RLock()
        self._closed = False  # guarded by _send_lock
        self._stream = None  # guarded by _send_lock: the stream speak() uses
        self._retired = []  # guarded by _send_lock: streams cancelled or abandoned, for close() to join
        self._next_number = 0  # guarded by _send_lock: the number of the next utterance
        self._engine = None  # guarded by _send_lock: (path, language) of the last engine init() brought up
        # Guarded by _send_lock; read without it by _call (an int is read whole):
        # how many times this client brought an engine up.
        self._generation = 0

        # Guards the routing state below and each stream's flags; waited on
        # for a callback's end. Never held while a callback runs.
        self._state = threading.Condition()
        self._spoken = {}  # mark -> Utterance sent and not ended
        self._init_in_flight = False  # our own Init is under way: a cut for Init may be ours
        self._callback_of = None  # the utterance whose callback runs now
        self._callback_thread = None  # the thread that runs it

    # ---- Calls ---------------------------------------------------------------

    def init(self, engine_path: str, language: int = 0x10000) -> AudioFormat:
        """Brings the engine up; returns its AudioFormat, raises InitError if refused.

        Speech spoken before it is stopped, as by stop(). The engine is
        remembered: should the server restart, the client brings it up
        again by itself.
        """
        request = eci_pb2.InitRequest(eci_path=engine_path, voice_lang_id=language)
        reply = None
        ended, reason, first_alive = [], REASON_STOPPED, 0
        try:
            with self._send_lock:
                with self._state:
                    self._init_in_flight = True
                try:
                    reply = self._call("Init", request, self._init_timeout)
                finally:
                    with self._state:
                        self._init_in_flight = False
                        if reply is not None and reply.ok:
                            # The server ended the old engine's speech, as
                            # Stop does, and cut our stream.
                            ended, streams = self._abandon_speech()
                        else:
                            # The engine in use goes on; a cut that came
                            # meanwhile was another client's Init.
                            ended, reason, streams = self._take_deferred_cut(), REASON_CUT_SHORT, []
                    first_alive = self._next_number
                    self._close_sides(streams)
                if not reply.ok:
                    raise InitError(reply.message)
                self._engine = (engine_path, language)
                self._generation += 1
        finally:
            self._end_now(ended, reason, first_alive)
        return AudioFormat(reply.sample_rate, reply.channels, reply.sample_bits)

    def stop(self) -> None:
        """Stops all speech; after it returns, no callback of an utterance spoken before it runs.

        Every utterance not yet ended ends with REASON_STOPPED, and its
        on_end runs on this thread before stop() returns. A callback of the
        old speech that is running is waited for; from inside a callback,
        stop() returns without waiting for that one.
        """
        ended = []
        first_alive = 0
        try:
            with self._send_lock:
                with self._state:
                    ended, streams = self._abandon_speech()
                first_alive = self._next_number
                try:
                    self._call("Stop", eci_pb2.Empty())
                finally:
                    self._close_sides(streams)
        finally:
            self._end_now(ended, REASON_STOPPED, first_alive)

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
              on_mark: Optional[Callable[[int], None]] = None,
              on_end: Optional[Callable[[Optional[str]], None]] = None) -> Utterance:
        """Queues an utterance and returns its Utterance at once.

        text is a str, or a sequence of str and int, the ints being marks
        reported to on_mark(value) when speech reaches them. on_audio(pcm)
        gets the utterance's audio as bytes. on_end(reason) is called once
        when the utterance is over, with its Utterance.reason (None when it
        was spoken to its end). They run one at a time, only for this
        utterance, on the client's reader thread (on_end of an utterance
        that stop() or init() ends: on the thread that called them), and
        may run before speak() has returned. A text over MAX_TEXT_BYTES goes
        out in several pieces, cut after spaces, and is spoken as one.
        """
        parts = [text] if isinstance(text, str) else list(text)
        middle = []
        for part in parts:
            if isinstance(part, str):
                middle.extend(eci_pb2.TtsRequest(add_text=eci_pb2.AddText(text=piece))
                              for piece in _split_text(part))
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
            number = self._next_number
            self._next_number += 1
            mark = RESERVED_MARK_FIRST + number % _RESERVED_MARK_COUNT
            utterance = Utterance(number, mark, on_audio, on_mark, on_end)
            opening = eci_pb2.TtsRequest(insert_index=eci_pb2.InsertIndex(index=mark))
            utterance._requests = [opening] + middle + end
            while True:
                stream = self._open_stream()
                with self._state:
                    if stream.usable():  # else it was cut or ended just now: open another
                        utterance._stream = stream
                        self._spoken[mark] = utterance
                        break
            stream.outgoing.put(utterance._requests)
        return utterance

    def close(self) -> None:
        """Ends the stream and the channel. Speech in progress is not stopped."""
        with self._send_lock:
            if self._closed:
                return
            self._closed = True
            stream = self._stream
            if stream is not None:
                stream.outgoing.put([eci_pb2.TtsRequest(terminate=eci_pb2.Terminate())])
                stream.outgoing.put(None)
            readers = [s.reader for s in self._retired + [stream] if s is not None]
            channels = self._old_channels + [self._channel]
        with self._state:
            # A reader may be waiting for the callback we are inside of.
            inside_callback = self._callback_thread == threading.get_ident()
        if not inside_callback:
            for reader in readers:
                reader.join(self._call_timeout)
        for channel in channels:
            channel.close()

    def __enter__(self) -> "Client":
        """The client itself; leaving the block closes it."""
        return self

    def __exit__(self, *exception: object) -> None:
        """Closes the client."""
        self.close()

    # ---- Inside ----------------------------------------------------------------

    def _connect(self):
        """Makes a new channel and its calls. Needs _send_lock (or the constructor).

        A channel of its own, not one that shares a failed connection (and
        its back-off) with the channel it replaces: a restarted server is
        reached at once, not after seconds of waiting to try again.
        """
        self._channel = grpc.insecure_channel(self._address, options=[("grpc.use_local_subchannel_pool", 1)])
        self._methods = {name: self._unary_method(name, request, reply) for name, request, reply in UNARY_METHODS}
        self._tts = self._channel.stream_stream(
            "/eci.ECI/Tts",
            request_serializer=eci_pb2.TtsRequest.SerializeToString,
            response_deserializer=eci_pb2.TtsEvent.FromString)

    def _reconnect_after(self, error, channel):
        """After a call on `channel` found no server: the next call goes out on a new channel."""
        if error.code() != grpc.StatusCode.UNAVAILABLE:
            return
        with self._send_lock:
            if self._closed or self._channel is not channel:
                return  # closing, or replaced already
            # Kept open until close(): streams may still be ending on it.
            self._old_channels.append(channel)
            self._connect()

    def _unary_method(self, name, request_type, reply_type):
        return self._channel.unary_unary(
            f"/eci.ECI/{name}",
            request_serializer=request_type.SerializeToString,
            response_deserializer=reply_type.FromString)

    def _call(self, name, request, timeout=None):
        """One unary call; when the server has no engine, the remembered one is brought up and the call made again."""
        generation = self._generation
        channel, methods = self._channel, self._methods
        try:
            return methods[name](request, timeout=timeout or self._call_timeout)
        except grpc.RpcError as error:
            failure = error
        if name != "Init" and _engine_missing(failure) and self._restore_engine(generation):
            channel, methods = self._channel, self._methods
            try:
                return methods[name](request, timeout=timeout or self._call_timeout)
            except grpc.RpcError as error:
                failure = error
        self._reconnect_after(failure, channel)
        raise CallError(name, failure.code(), failure.details()) from failure

    def _restore_engine(self, seen_generation):
        """Brings the last engine init() brought up up again; False when there is none or it fails.

        Nothing is done when an engine was brought up since `seen_generation`.
        """
        with self._send_lock:
            if self._engine is None:
                return False
            if self._generation != seen_generation:
                return True
            path, language = self._engine
            channel = self._channel
            try:
                reply = self._methods["Init"](eci_pb2.InitRequest(eci_path=path, voice_lang_id=language),
                                              timeout=self._init_timeout)
            except grpc.RpcError as error:
                self._reconnect_after(error, channel)
                return False
            if not reply.ok:
                _log.warning("eci_client: the engine could not be brought up again: %s", reply.message)
                return False
            self._generation += 1
            return True

    def _open_stream(self):
        """The stream to send on. Needs _send_lock.

        The one open while an utterance of ours is under way on it; else a
        new one, which takes the engine's events back from any stream
        another client opened since ours. The old one is cancelled: it
        carries nothing of ours still to be heard.
        """
        old = self._stream
        if old is not None:
            with self._state:
                if old.usable() and any(utterance._stream is old for utterance in self._spoken.values()):
                    return old
                old.abandoned = True  # its cut, for the new stream, is our own
                old.current = None
            old.cancelled = True
            old.call.cancel()  # its reader ends, and ends gRPC's taking of its requests
            self._retire([old])
        self._wait_for_closing_streams()
        stream = _TtsStream(self._generation, self._channel)
        stream.call = self._tts(stream.requests())
        stream.reader = threading.Thread(target=self._read_events, args=(stream,),
                                         name="eci-client-events", daemon=True)
        self._stream = stream
        stream.reader.start()
        return stream

    def _wait_for_closing_streams(self):
        """Before a new stream opens: waits until the server has ended the streams we closed. Needs _send_lock.

        gRPC may run the server's handlers of two calls on one connection
        out of order. A stream that stop() or init() closed just before
        would then take the engine's events from the new one, opened after
        it, and the new one's utterance would be cut short. The server ends
        a closed stream at once, so this costs about a round trip; streams
        not ended within _CLOSING_STREAM_WAIT are cancelled. A cancelled
        stream needs no wait: its cancellation reaches the server ahead of
        the new stream, and a handler that runs late for a cancelled call
        takes nothing. Inside a callback the closed stream's reader may be
        waiting for that very callback, so nothing is waited for there.
        """
        with self._state:
            if self._callback_thread == threading.get_ident():
                return
        closing = [s for s in self._retired if not s.cancelled and not s.read_to_end.is_set()]
        deadline = time.monotonic() + _CLOSING_STREAM_WAIT
        for stream in closing:
            if not stream.read_to_end.wait(max(0.0, deadline - time.monotonic())):
                stream.cancelled = True
                stream.call.cancel()

    def _retire(self, streams):
        """Keeps streams given up on for close() to join. Needs _send_lock."""
        self._retired = [s for s in self._retired if s.reader.is_alive()] + list(streams)

    def _abandon_speech(self):
        """Takes every utterance not yet ended; their streams are abandoned. Needs _send_lock and _state.

        Returns the utterances, in order, and the streams, whose side the
        caller closes once the server has stopped their speech. The next
        speak() opens a new stream.
        """
        streams = {utterance._stream for utterance in self._spoken.values()}
        if self._stream is not None:
            streams.add(self._stream)
        for stream in streams:
            stream.abandoned = True
            stream.current = None
        ended = sorted(self._spoken.values(), key=lambda utterance: utterance.number)
        self._spoken.clear()
        self._stream = None
        self._retire(streams)
        return ended, list(streams)

    @staticmethod
    def _close_sides(streams):
        """Ends our side of abandoned streams, after the utterance being sent, if any, went out whole.

        Not cancelled: an utterance cut in the middle would leave text
        without its synth at the server. The server answers with stopped,
        and the reader, which drops their events, ends.
        """
        for stream in streams:
            stream.outgoing.put(None)

    def _take_utterances_of(self, stream):
        """Takes the utterances of `stream` not yet ended, in order. Needs _state."""
        taken = sorted((u for u in self._spoken.values() if u._stream is stream), key=lambda u: u.number)
        for utterance in taken:
            del self._spoken[utterance.mark]
        return taken

    def _take_deferred_cut(self):
        """After our own init() failed: the utterances of a stream cut by an Init meanwhile. Needs _state."""
        stream = self._stream
        if stream is None or not stream.cut_by_init:
            return []
        stream.cut_by_init = False
        return self._take_utterances_of(stream)

    def _end_now(self, utterances, reason, first_alive):
        """Ends utterances on this thread, after a callback of an utterance numbered below first_alive.

        That callback is waited for unless it is this thread's own (stop()
        or init() from inside a callback); then on_end runs nested in it.
        """
        me = threading.get_ident()
        with self._state:
            inside = self._callback_thread == me
            if not inside:
                if utterances:
                    self._state.wait_for(lambda: self._callback_of is None)
                    self._callback_of = utterances[0]
                    self._callback_thread = me
                else:
                    self._state.wait_for(lambda: self._callback_of is None or self._callback_of.number >= first_alive)
                    return
        try:
            self._end(utterances, reason)
        finally:
            if not inside:
                self._release_callback()

    def _end(self, utterances, reason, error=None):
        """Runs each utterance's on_end, then lets its wait() return. The caller holds the callback turn."""
        for utterance in utterances:
            utterance.stopped = reason is not None
            utterance.reason = reason
            utterance.error = error
            utterance._requests = None
            if utterance.on_end is not None:
                self._invoke(utterance.on_end, reason)
            utterance._ended.set()

    @staticmethod
    def _invoke(callback, argument):
        try:
            callback(argument)
        except Exception:
            _log.exception("eci_client: a callback raised")

    def _release_callback(self):
        with self._state:
            self._callback_of = None
            self._callback_thread = None
            self._state.notify_all()

    def _read_events(self, stream):
        error = None
        try:
            for event in stream.call:
                self._route(stream, event)
        except grpc.RpcError as failure:
            error = failure
        except Exception as failure:  # a fault of ours: the stream ends, the client goes on
            _log.exception("eci_client: reading the speech stream failed")
            error = Error(f"reading the speech stream failed: {failure}")
        finally:
            stream.read_to_end.set()
            stream.outgoing.put(None)  # ends gRPC's taking of requests
            self._stream_over(stream, error)

    def _stream_over(self, stream, error):
        """Ends what is left of a stream whose call is over, or sends it again after a restart."""
        if isinstance(error, grpc.RpcError):
            if _engine_missing(error) and self._send_again(stream):
                return
            self._reconnect_after(error, stream.channel)
            error = CallError("Tts", error.code(), error.details())
        with self._state:
            self._state.wait_for(lambda: self._callback_of is None)
            stream.ended = True
            stream.current = None
            if stream.cut_by_init:
                return  # our own init() under way ends its utterances, as it turns out
            over = self._take_utterances_of(stream)
            if not over:
                return
            self._callback_of = over[0]
            self._callback_thread = threading.get_ident()
        try:
            self._end(over, f"the speech stream failed: {error}" if error else "the speech stream ended", error)
        finally:
            self._release_callback()

    def _send_again(self, stream):
        """After a stream was refused for want of an engine: brings the engine up and sends its utterances on a new stream.

        Only for a stream that got no event (the server refuses at the first
        request, so none of it was spoken), once. False when it is not done.
        """
        with self._state:
            if stream.resent or stream.events_seen or stream.abandoned:
                return False
        if not self._restore_engine(stream.generation):
            return False
        with self._send_lock:
            with self._state:
                stream.ended = True
                waiting = self._take_utterances_of(stream)
            if not waiting:
                return True
            fresh = self._open_stream()  # a new one: this one is no longer usable
            fresh.resent = True
            with self._state:
                for utterance in waiting:
                    utterance._stream = fresh
                    self._spoken[utterance.mark] = utterance
            for utterance in waiting:
                fresh.outgoing.put(utterance._requests)
        _log.info("eci_client: the engine was brought up again after a server restart")
        return True

    def _route(self, stream, event):
        """Passes one event of `stream` to the utterance it belongs to, or drops it."""
        kind = event.WhichOneof("event")
        ended = []
        with self._state:
            # One callback at a time: a callback that stopped and spoke again
            # may still run on the old stream's reader.
            self._state.wait_for(lambda: self._callback_of is None)
            if stream.abandoned:
                return
            stream.events_seen = True
            if kind == "cut":
                ended = self._cut(stream, event.cut.reason)
                if not ended:
                    return
                utterance = ended[0]
            elif kind == "index":
                value = event.index.value
                if _is_reserved(value):
                    # An utterance starts: ours and not ended, or else its
                    # events are dropped.
                    stream.current = self._spoken.get(value)
                    return
                utterance = stream.current
                if utterance is None:
                    return
                if value == END_REPORTED:
                    stream.current = None
                    del self._spoken[utterance.mark]
                    ended = [utterance]
                elif utterance.on_mark is None:
                    return
                else:
                    callback, argument = utterance.on_mark, value
            elif kind == "audio":
                utterance = stream.current
                if utterance is None:
                    return
                callback, argument = utterance.on_audio, event.audio.pcm
            else:
                return  # `stopped`: the stream's end follows
            if not ended and callback is None:
                return
            self._callback_of = utterance
            self._callback_thread = threading.get_ident()
        try:
            if kind == "cut":
                self._end(ended, REASON_CUT_SHORT)
            elif ended:
                self._end(ended, None)
            else:
                self._invoke(callback, argument)
        finally:
            self._release_callback()

    def _cut(self, stream, reason):
        """The server cut the stream's speech: takes the utterances that end with it. Needs _state.

        The stream speaks no more: our side of it ends, and the next speak()
        opens a new one. A cut by Init while our own init() is under way is
        left for init() to judge by its outcome.
        """
        stream.cut = True
        stream.current = None
        stream.outgoing.put(None)
        if reason == eci_pb2.Cut.INIT and self._init_in_flight:
            stream.cut_by_init = True
            return []
        return self._take_utterances_of(stream)
