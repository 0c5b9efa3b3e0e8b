#!/usr/bin/env python3
"""Tests of the eci_client package against eci-test-host on a free port.

The paths come from the environment (tests/clients/CMakeLists.txt sets them):
ECI_TEST_HOST the host binary, ECI_TEST_ENGINE_LIBRARY the test engine,
ECI_ESPEAK_ENGINE the bundled engine (its tests are skipped when it is not
built), ECI_PROTOC and ECI_PROTO_DIR for the check of the generated stubs.
"""
import array
import os
import queue
import re
import shutil
import socket
import subprocess
import sys
import sysconfig
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "clients", "python"))

import grpc  # noqa: E402

import eci_client  # noqa: E402
from eci_client import client as client_module  # noqa: E402
from eci_client import eci_pb2  # noqa: E402

HOST = os.environ.get("ECI_TEST_HOST", "")
TEST_ENGINE = os.environ.get("ECI_TEST_ENGINE_LIBRARY", "")
ESPEAK_ENGINE = os.environ.get("ECI_ESPEAK_ENGINE", "")
BYTES_PER_SECOND = 22050
PATIENCE = 30  # seconds; far beyond what any wait here should take


class Host:
    """eci-test-host on a free port (or `port`), with the test engine configured by `engine_settings`."""

    def __init__(self, engine_settings=None, port=0):
        environment = dict(os.environ)
        if engine_settings:
            environment["ECI_TEST_ENGINE"] = engine_settings
        self.process = subprocess.Popen([HOST, str(port)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        env=environment, text=True)
        line = self.process.stdout.readline().strip()
        if not line.startswith("listening on "):
            self.close()
            raise RuntimeError(f"eci-test-host said {line!r}")
        self.address = line[len("listening on "):]

    def kill(self):
        """Ends the host at once, as a crash would."""
        self.process.kill()
        self.close()

    def close(self):
        self.process.stdin.close()
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


class HostedTest(unittest.TestCase):
    """One host per class; each test has a client of its own, closed after it."""

    engine_settings = None

    @classmethod
    def setUpClass(cls):
        cls.host = Host(cls.engine_settings)

    @classmethod
    def tearDownClass(cls):
        cls.host.close()

    def new_client(self):
        client = eci_client.Client(self.host.address)
        self.addCleanup(client.close)
        return client


def samples_of(pcm):
    samples = array.array("h", bytes(pcm))
    if sys.byteorder == "big":
        samples.byteswap()
    return samples


def is_counter_run(samples):
    """True when the samples are consecutive values of the test engine's counter."""
    return all((b - a) & 0xFFFF == 1 for a, b in zip(samples, samples[1:]))


class Recorder:
    """Callbacks that record what they get, in one list shared by every utterance given them."""

    def __init__(self, seconds_per_byte=0.0):
        self.lock = threading.Lock()  # guards `events`, `ends`, `running` and `overlaps`
        # ("audio", utterance name, bytes), ("mark", utterance name, value) or ("end", utterance name, reason)
        self.events = []
        self.ends = {}  # utterance name -> [(reason, monotonic time, thread id)], one per on_end call
        self.running = 0  # callbacks running now
        self.overlaps = 0  # callbacks that began while another ran
        self.seconds_per_byte = seconds_per_byte

    def _record(self, event):
        with self.lock:
            self.events.append(event)
            self.overlaps += self.running > 0
            self.running += 1

    def _done(self):
        with self.lock:
            self.running -= 1

    def audio(self, name):
        def on_audio(pcm):
            self._record(("audio", name, pcm))
            time.sleep(len(pcm) * self.seconds_per_byte)  # a player at its pace
            self._done()
        return on_audio

    def mark(self, name):
        def on_mark(value):
            self._record(("mark", name, value))
            self._done()
        return on_mark

    def end(self, name):
        def on_end(reason):
            self._record(("end", name, reason))
            with self.lock:
                self.ends.setdefault(name, []).append((reason, time.monotonic(), threading.get_ident()))
            self._done()
        return on_end

    def speak(self, client, name, text):
        return client.speak(text, self.audio(name), self.mark(name), self.end(name))

    def count(self):
        with self.lock:
            return len(self.events)

    def since(self, start):
        with self.lock:
            return self.events[start:]


class RawTtsStream:
    """Another client's Tts stream, opened on a channel of its own: it takes the engine's events over."""

    def __init__(self, address):
        self.channel = grpc.insecure_channel(address)
        self.requests = queue.Queue()  # TtsRequest, or None to close our side
        tts = self.channel.stream_stream("/eci.ECI/Tts", request_serializer=eci_pb2.TtsRequest.SerializeToString,
                                         response_deserializer=eci_pb2.TtsEvent.FromString)
        self.call = tts(iter(self.requests.get, None))
        self.audio = bytearray()  # read only after `ended`
        self.ended = threading.Event()  # its utterance was spoken to its end (-1)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for event in self.call:
            if event.WhichOneof("event") == "audio":
                self.audio.extend(event.audio.pcm)
            elif event.WhichOneof("event") == "index" and event.index.value == eci_client.END_REPORTED:
                self.ended.set()

    def speak(self, text):
        for request in (eci_pb2.TtsRequest(add_text=eci_pb2.AddText(text=text)),
                        eci_pb2.TtsRequest(insert_index=eci_pb2.InsertIndex(index=eci_client.END_OF_UTTERANCE)),
                        eci_pb2.TtsRequest(synth=eci_pb2.Synthesize())):
            self.requests.put(request)

    def close(self):
        self.requests.put(None)
        self.reader.join(PATIENCE)
        self.channel.close()


def audio_bytes(events):
    return sum(len(pcm) for kind, _, pcm in events if kind == "audio")


class GeneratedStubTest(unittest.TestCase):
    def test_checked_in_module_is_what_protoc_makes_of_eci_proto(self):
        with tempfile.TemporaryDirectory() as directory:
            subprocess.run([os.environ["ECI_PROTOC"], f"--proto_path={os.environ['ECI_PROTO_DIR']}",
                            f"--python_out={directory}", "eci.proto"], check=True,
                           cwd=os.environ["ECI_PROTO_DIR"])
            with open(os.path.join(directory, "eci_pb2.py"), "rb") as generated:
                expected = generated.read()
        with open(eci_pb2.__file__, "rb") as checked_in:
            self.assertEqual(checked_in.read(), expected,
                             "clients/python/eci_client/eci_pb2.py is stale: run clients/python/update-stubs")

    def test_client_calls_every_method_of_the_service_with_its_types(self):
        service = eci_pb2.DESCRIPTOR.services_by_name["ECI"]
        in_schema = {(m.name, m.input_type.name, m.output_type.name) for m in service.methods if m.name != "Tts"}
        in_client = {(name, request.DESCRIPTOR.name, reply.DESCRIPTOR.name)
                     for name, request, reply in client_module.UNARY_METHODS}
        self.assertEqual(in_client, in_schema)
        tts = service.methods_by_name["Tts"]
        self.assertEqual((tts.input_type.name, tts.output_type.name), ("TtsRequest", "TtsEvent"))


class UtteranceTest(HostedTest):
    # Each text: 2000 then 500 samples of the engine's running counter.
    engine_settings = "sizes=2000,500"

    def setUp(self):
        self.client = self.new_client()
        self.client.init(TEST_ENGINE)

    def test_each_utterance_gets_its_own_audio_and_marks_and_no_reserved_mark(self):
        recorder = Recorder()
        first = recorder.speak(self.client, "first", ["one", 5, "two", 7])
        second = recorder.speak(self.client, "second", ["three", 0x7EFFFFFF])  # sent at once, queued behind
        self.assertTrue(second.wait(PATIENCE))
        self.assertTrue(first.wait(0))
        self.assertEqual((first.stopped, first.error, second.stopped, second.error), (False, None, False, None))
        marks = [(name, value) for kind, name, value in recorder.events if kind == "mark"]
        self.assertEqual(marks, [("first", 5), ("first", 7), ("second", 0x7EFFFFFF)])
        for name, texts in (("first", 2), ("second", 1)):
            with self.subTest(utterance=name):
                pcm = b"".join(v for kind, n, v in recorder.events if kind == "audio" and n == name)
                self.assertEqual(len(pcm), texts * 2500 * 2)
                self.assertTrue(is_counter_run(samples_of(pcm)))

    def test_marks_that_would_confuse_the_routing_are_refused(self):
        refused = {
            "end of utterance": 65535,
            "end as reported": -1,
            "first reserved": eci_client.RESERVED_MARK_FIRST,
            "last reserved": eci_client.RESERVED_MARK_LAST,
            "beyond 32 bits": 2**31,
        }
        for name, mark in refused.items():
            with self.subTest(name):
                with self.assertRaises(ValueError):
                    self.client.speak(["text", mark], on_audio=lambda pcm: None)
        # Nothing of the refused ones was sent: the next utterance is alone.
        recorder = Recorder()
        utterance = recorder.speak(self.client, "after", "text")
        self.assertTrue(utterance.wait(PATIENCE))
        self.assertEqual(audio_bytes(recorder.events), 2500 * 2)

    def test_a_callback_that_raises_is_logged_and_speech_goes_on(self):
        def broken(pcm):
            raise RuntimeError("the player failed")

        with self.assertLogs("eci_client", level="ERROR") as logged:
            failing = self.client.speak(["one", 3], broken, on_mark=broken)
            self.assertTrue(failing.wait(PATIENCE))
        self.assertEqual((failing.stopped, failing.error), (False, None))
        self.assertEqual(len(logged.records), 2)  # the mark, then the one audio block
        audio = bytearray()
        after = self.client.speak("two", audio.extend)
        self.assertTrue(after.wait(PATIENCE))
        self.assertEqual(len(audio), 2500 * 2)

    def test_voice_and_engine_calls_reach_the_engine(self):
        # The test engine answers param * 7 - 3.
        self.assertEqual(self.client.get_voice_param(6), 39)
        self.assertEqual(self.client.get_voice_param(2), 11)
        self.client.set_voice_param(6, 150)
        self.client.set_param(1, 1)
        self.client.copy_voice(2)


class ParameterTest(HostedTest):
    """The named parameters and their ranges against the bundled engine."""

    def setUp(self):
        if not ESPEAK_ENGINE or not os.path.exists(ESPEAK_ENGINE):
            self.skipTest("the bundled engine is not built")
        self.client = self.new_client()
        self.client.init(ESPEAK_ENGINE)

    def test_every_voice_parameter_takes_the_ends_of_its_range_as_they_are(self):
        # The engine clamps what is out of its range: the ends reading back
        # as set shows the client's ranges are the engine's.
        for param, allowed in eci_client.VOICE_PARAM_RANGES.items():
            for value in (allowed.start, allowed.stop - 1):
                with self.subTest(param=param.name, value=value):
                    self.client.set_voice_param(param, value)
                    self.assertEqual(self.client.get_voice_param(param), value)

    def test_unknown_numbers_and_values_out_of_range_are_refused_without_a_call(self):
        self.client.set_voice_param(eci_client.VoiceParam.SPEED, 80)
        self.client.set_voice_param(eci_client.VoiceParam.VOLUME, 150)
        refused = {
            "voice parameter 99": lambda: self.client.set_voice_param(99, 1),
            "voice parameter -1": lambda: self.client.set_voice_param(-1, 1),
            "reading voice parameter 8": lambda: self.client.get_voice_param(8),
            "speed 251": lambda: self.client.set_voice_param(eci_client.VoiceParam.SPEED, 251),
            "speed -1": lambda: self.client.set_voice_param(eci_client.VoiceParam.SPEED, -1),
            "volume 201": lambda: self.client.set_voice_param(eci_client.VoiceParam.VOLUME, 201),
            "gender 2": lambda: self.client.set_voice_param(eci_client.VoiceParam.GENDER, 2),
            "speed as text": lambda: self.client.set_voice_param(eci_client.VoiceParam.SPEED, "80"),
            "parameter 0": lambda: self.client.set_param(0, 1),
            "input type 2": lambda: self.client.set_param(eci_client.Param.INPUT_TYPE, 2),
        }
        for name, call in refused.items():
            with self.subTest(name):
                with self.assertRaises(ValueError):
                    call()
        self.assertEqual(self.client.get_voice_param(eci_client.VoiceParam.SPEED), 80)
        self.assertEqual(self.client.get_voice_param(eci_client.VoiceParam.VOLUME), 150)


class PackageTest(unittest.TestCase):
    """clients/python installed with pip into a virtual environment, as an integrator does."""

    SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "clients", "python")
    CMAKELISTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "CMakeLists.txt")

    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.TemporaryDirectory()
        venv = os.path.join(cls.work.name, "venv")
        made = subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", venv],
                              capture_output=True, text=True)
        if made.returncode != 0:
            cls.work.cleanup()
            raise unittest.SkipTest(f"no virtual environment here: {made.stderr.strip()}")
        # pip builds in the folder it is given: a copy keeps the tree clean.
        source = os.path.join(cls.work.name, "source")
        shutil.copytree(cls.SOURCE, source, ignore=shutil.ignore_patterns("__pycache__"))
        cls.python = os.path.join(venv, "bin", "python")
        installed = subprocess.run([cls.python, "-m", "pip", "install", "--no-index", "--no-build-isolation",
                                    source], capture_output=True, text=True)
        if installed.returncode != 0:
            cls.work.cleanup()
            raise AssertionError(f"pip install failed:\n{installed.stdout}\n{installed.stderr}")

    @classmethod
    def tearDownClass(cls):
        cls.work.cleanup()

    def run_python(self, code, environment=None):
        ran = subprocess.run([self.python, "-c", code], capture_output=True, text=True, cwd=self.work.name,
                             env=dict(os.environ, **(environment or {})))
        self.assertEqual(ran.returncode, 0, ran.stderr)
        return ran.stdout.strip()

    def test_the_installed_package_has_the_projects_version_and_its_type_marker(self):
        with open(self.CMAKELISTS) as cmakelists:
            project_version = re.search(r"project\(eci_server VERSION (\S+)", cmakelists.read()).group(1)
        found = self.run_python("import eci_client, os; "
                                "print(eci_client.__version__, os.path.dirname(eci_client.__file__))").split()
        self.assertEqual(found[0], project_version)
        self.assertTrue(found[1].startswith(self.work.name), f"imported from {found[1]}, not the environment")
        self.assertTrue(os.path.isfile(os.path.join(found[1], "py.typed")))

    def test_bundled_engine_is_found_beside_the_server_on_path(self):
        prefix = os.path.join(self.work.name, "prefix")
        multiarch = sysconfig.get_config_var("MULTIARCH")
        cases = {
            "multiarch": os.path.join("lib", multiarch or "", "eci-server"),
            "plain lib": os.path.join("lib", "eci-server"),
        }
        for name, folder in cases.items():
            with self.subTest(name):
                shutil.rmtree(prefix, ignore_errors=True)
                os.makedirs(os.path.join(prefix, "bin"))
                os.makedirs(os.path.join(prefix, folder))
                server = os.path.join(prefix, "bin", "eci-server")
                engine = os.path.join(prefix, folder, "libeci-espeak.so")
                for path in (server, engine):
                    open(path, "w").close()
                os.chmod(server, 0o755)
                found = self.run_python("import eci_client; print(eci_client.bundled_engine())",
                                        {"PATH": os.path.join(prefix, "bin") + os.pathsep + os.environ["PATH"],
                                         "ECI_ENGINE": ""})
                self.assertEqual(found, engine)

    def test_bundled_engine_names_what_it_tried_when_there_is_none(self):
        code = ("import eci_client\n"
                "try:\n    eci_client.bundled_engine()\nexcept FileNotFoundError as error:\n    print(error)\n")
        said = self.run_python(code, {"PATH": "/nonexistent", "HOME": self.work.name, "ECI_ENGINE": ""})
        if "tried:" not in said:
            self.skipTest("an engine is installed on this machine")
        self.assertIn(os.path.join(self.work.name, ".local", "lib"), said)


class LongSpeechTest(HostedTest):
    """A client with the engine up, and a text that takes a while to speak."""

    # Each text: 10 blocks of 3300 samples, 20 ms apart: 0.2 s to produce, 3 s to play.
    engine_settings = "async=1;delay_us=20000;sizes=" + ",".join(["3300"] * 10)
    long_text = ["one", "two", "three", "four", "five", "six"]

    def setUp(self):
        self.client = self.new_client()
        self.client.init(TEST_ENGINE)

    def speak_long(self, client, recorder, name):
        """Speaks the long text with the recorder's callbacks; returns once its first audio came."""
        first_audio = threading.Event()
        on_audio = recorder.audio(name)

        def audio(pcm):
            first_audio.set()
            on_audio(pcm)
        utterance = client.speak(self.long_text, audio, recorder.mark(name), recorder.end(name))
        self.assertTrue(first_audio.wait(PATIENCE), "no audio")
        return utterance


class StopTest(LongSpeechTest):

    def test_wait_says_how_the_utterance_ended(self):
        recorder = Recorder(seconds_per_byte=1 / BYTES_PER_SECOND)
        stopped = recorder.speak(self.client, "stopped", self.long_text)
        self.assertFalse(stopped.wait(0.3), "ended while it was still being spoken")
        self.assertFalse(stopped.done)
        self.client.stop()
        self.assertTrue(stopped.wait(0), "not ended when stop() returned")
        self.assertTrue(stopped.done)
        self.assertEqual((stopped.stopped, stopped.error), (True, None))
        spoken = self.client.speak("one", on_audio=lambda pcm: None)
        self.assertTrue(spoken.wait(PATIENCE))
        self.assertEqual((spoken.stopped, spoken.error), (False, None))

    def test_stop_from_inside_a_callback_returns_and_ends_the_utterance(self):
        recorder = Recorder()
        stop_returned = threading.Event()
        calls = []

        def stop_at_first_block(pcm):
            calls.append(len(pcm))
            if len(calls) == 1:
                self.client.stop()
                stop_returned.set()

        utterance = self.client.speak(self.long_text, stop_at_first_block)
        self.assertTrue(stop_returned.wait(PATIENCE), "stop() inside the callback did not return")
        self.assertTrue(utterance.wait(PATIENCE))
        self.assertTrue(utterance.stopped)
        after = recorder.speak(self.client, "after", "one")
        self.assertTrue(after.wait(PATIENCE))
        self.assertEqual(calls, [6600], "the stopped utterance's audio went on")
        self.assertEqual(audio_bytes(recorder.events), 10 * 3300 * 2)

    def test_speech_spoken_from_a_stopping_callback_is_heard_after_the_callback_returns(self):
        # The new utterance goes out on a new stream with a reader of its
        # own, which must still not run a callback beside this one.
        heard = []
        spoken = {}

        def stop_and_speak_at_first_block(pcm):
            if spoken:
                heard.append("old audio after the stop")
                return
            self.client.stop()
            spoken["new"] = self.client.speak("one", on_audio=lambda pcm: heard.append(len(pcm)))
            time.sleep(0.5)  # the new utterance's first block is ready after 20 ms
            heard.append("old callback returned")
            returned.set()

        returned = threading.Event()
        old = self.client.speak(self.long_text, stop_and_speak_at_first_block)
        self.assertTrue(returned.wait(PATIENCE))
        self.assertTrue(old.wait(0))
        self.assertTrue(old.stopped)
        self.assertTrue(spoken["new"].wait(PATIENCE))
        self.assertEqual(heard, ["old callback returned"] + [6600] * 10)

    def test_stop_returns_only_after_a_running_callback_of_the_old_speech(self):
        entered = threading.Event()
        state = {"finished": False, "calls": 0}

        def slow_first_block(pcm):
            state["calls"] += 1
            if state["calls"] == 1:
                entered.set()
                time.sleep(0.5)
                state["finished"] = True

        self.client.speak(self.long_text, slow_first_block)
        self.assertTrue(entered.wait(PATIENCE))
        self.client.stop()
        self.assertTrue(state["finished"], "stop() returned while the old callback ran")
        calls_at_stop = state["calls"]
        time.sleep(0.3)
        self.assertEqual(state["calls"], calls_at_stop, "a callback of the old speech ran after stop()")
        self.assertEqual(calls_at_stop, 1)

    def test_init_drops_the_speech_before_it(self):
        recorder = Recorder(seconds_per_byte=1 / BYTES_PER_SECOND)
        old = recorder.speak(self.client, "old", self.long_text)
        time.sleep(0.5)
        self.client.init(TEST_ENGINE)
        self.assertTrue(old.wait(0))
        self.assertTrue(old.stopped)
        start = recorder.count()
        new = recorder.speak(self.client, "new", "one")
        self.assertTrue(new.wait(PATIENCE))
        after = recorder.since(start)
        self.assertEqual({name for _, name, _ in after}, {"new"})
        self.assertEqual(audio_bytes(after), 10 * 3300 * 2)


class OtherClientTest(HostedTest):
    """The server hands the engine's events to the Tts stream opened last, which may be another client's."""

    # Each text: 3300 then 1000 samples of the engine's running counter, 20 ms apart.
    engine_settings = "async=1;delay_us=20000;sizes=3300,1000"
    engine = TEST_ENGINE
    sentence = "two"
    long_text = ["one"] * 20
    tolerance = 0.0  # of the sentence's audio, against the sentence spoken alone

    def other_client_speaks(self, other):
        """Another client speaks a text on a stream of its own."""
        if other == "client":
            other_client = self.new_client()
            audio = bytearray()
            self.assertTrue(other_client.speak("Another client's text.", audio.extend).wait(PATIENCE))
            self.assertGreater(len(audio), 0)
            return
        stream = RawTtsStream(self.host.address)
        self.addCleanup(stream.close)
        stream.speak("Another client's text.")
        self.assertTrue(stream.ended.wait(PATIENCE), "the other stream was not spoken to")
        self.assertGreater(len(stream.audio), 0)
        if other == "raw stream, closed":
            stream.close()

    def test_the_next_utterance_is_heard_whole_after_another_client_spoke(self):
        alone_audio = bytearray()
        alone_client = self.new_client()
        alone_client.init(self.engine)
        self.assertTrue(alone_client.speak(self.sentence, alone_audio.extend).wait(PATIENCE))
        alone = len(alone_audio)
        self.assertGreater(alone, 0)
        cases = {
            # name: (this client stops its first utterance, the other client)
            "after the end, raw stream closed": (False, "raw stream, closed"),
            "after the end, raw stream open": (False, "raw stream, open"),
            "after stop, raw stream open": (True, "raw stream, open"),
            "after the end, other eci_client open": (False, "client"),
        }
        for name, (stop_first, other) in cases.items():
            with self.subTest(name):
                client = self.new_client()
                client.init(self.engine)
                # Read at playback pace, the long text is still under way when it is stopped.
                recorder = Recorder(seconds_per_byte=1 / BYTES_PER_SECOND if stop_first else 0.0)
                first = recorder.speak(client, "first", self.long_text if stop_first else self.sentence)
                if stop_first:
                    time.sleep(0.3)
                    client.stop()
                self.assertTrue(first.wait(PATIENCE))
                self.assertEqual(first.stopped, stop_first)

                self.other_client_speaks(other)

                start = recorder.count()
                second = recorder.speak(client, "second", self.sentence)
                self.assertTrue(second.wait(10), "the second utterance's speech went to the other stream")
                self.assertEqual((second.stopped, second.error), (False, None))
                after = recorder.since(start)
                self.assertEqual({utterance for _, utterance, _ in after}, {"second"})
                self.assertAlmostEqual(audio_bytes(after), alone, delta=alone * self.tolerance)


@unittest.skipUnless(os.path.exists(ESPEAK_ENGINE), "the bundled engine is not built")
class EspeakOtherClientTest(OtherClientTest):
    engine_settings = None
    engine = ESPEAK_ENGINE
    sentence = "A short sentence, spoken after another client's."
    long_text = ["This is the first of many sentences that make up a long text."] * 10
    # The bundled engine may end a text with a bit of extra silence after a Stop.
    tolerance = 0.05


class RefusalTest(HostedTest):
    # The test engine refuses French.
    engine_settings = f"refuse={0x30000}"

    def test_calls_before_init_fail_and_the_stream_is_opened_again_after(self):
        client = self.new_client()
        with self.assertRaises(eci_client.CallError) as raised:
            client.get_voice_param(6)
        self.assertEqual(raised.exception.code, grpc.StatusCode.FAILED_PRECONDITION)
        ends = []
        failed = client.speak("too early", on_audio=lambda pcm: None, on_end=ends.append)
        self.assertTrue(failed.wait(PATIENCE))
        self.assertTrue(failed.stopped)
        self.assertEqual(failed.error.code, grpc.StatusCode.FAILED_PRECONDITION)
        self.assertEqual(ends, [failed.reason])
        self.assertTrue(failed.reason.startswith("the speech stream failed: Tts failed: FAILED_PRECONDITION"),
                        failed.reason)

        client.init(TEST_ENGINE)
        audio = bytearray()
        spoken = client.speak("in time", on_audio=audio.extend)
        self.assertTrue(spoken.wait(PATIENCE))
        self.assertEqual((spoken.stopped, spoken.error), (False, None))
        self.assertGreater(len(audio), 0)

    def test_refused_init_raises_with_the_servers_message(self):
        client = self.new_client()
        missing = os.path.join(tempfile.gettempdir(), "no-such-engine.so")
        cases = {
            "language refused": (TEST_ENGINE, 0x30000, "eciNewEx failed"),
            "no library": (missing, 0x10000, f"LoadLibraryEx failed: {missing}: "),
        }
        for name, (path, language, message) in cases.items():
            with self.subTest(name):
                with self.assertRaises(eci_client.InitError) as raised:
                    client.init(path, language)
                self.assertTrue(raised.exception.message.startswith(message), raised.exception.message)
        self.assertEqual(client.init(TEST_ENGINE).sample_rate, 11025)

    def test_unary_calls_give_up_at_their_deadline(self):
        # A listening socket that never answers: the call waits for nothing.
        with socket.socket() as silent:
            silent.bind(("127.0.0.1", 0))
            silent.listen()
            address = f"127.0.0.1:{silent.getsockname()[1]}"
            with eci_client.Client(address, call_timeout=0.5) as client:
                started = time.monotonic()
                with self.assertRaises(eci_client.CallError) as raised:
                    client.get_voice_param(6)
                self.assertLess(time.monotonic() - started, 5)
        self.assertEqual(raised.exception.code, grpc.StatusCode.DEADLINE_EXCEEDED)


@unittest.skipUnless(os.path.exists(ESPEAK_ENGINE), "the bundled engine is not built")
class PacedReaderTest(HostedTest):
    """A reader at playback pace: after stop() or init() it hears only the new utterance."""

    long_text = ["This is the first of many sentences that make up a long text.", 1,
                 "It goes on for a while, so that much of it waits in the connection.", 2,
                 "And a third sentence makes sure there is plenty left to stop.", 3] * 6
    # Long enough that the bit of extra silence the bundled engine may end a
    # text with after a Stop (up to about 70 ms) stays well within 5 %.
    short_text = "A short sentence, spoken after the stop."

    def setUp(self):
        self.client = self.new_client()
        self.client.init(ESPEAK_ENGINE)

    def short_alone(self):
        audio = bytearray()
        utterance = self.client.speak(self.short_text, on_audio=audio.extend)
        self.assertTrue(utterance.wait(PATIENCE))
        return len(audio)

    def test_only_the_new_utterance_is_heard_after_the_old_is_cut(self):
        alone = self.short_alone()
        self.assertGreater(alone, BYTES_PER_SECOND // 2)

        def pause_first_block(recorder):
            first = recorder.audio("old")
            paused = threading.Event()

            def on_audio(pcm):
                if not paused.is_set():
                    paused.set()
                    time.sleep(3)
                first(pcm)
            return on_audio

        cases = {
            "paced, stop": (self.client.stop, None),
            "paused 3 s, stop": (self.client.stop, pause_first_block),
            "paced, init": (lambda: self.client.init(ESPEAK_ENGINE), None),
        }
        for name, (cut, old_audio) in cases.items():
            with self.subTest(name):
                recorder = Recorder(seconds_per_byte=1 / BYTES_PER_SECOND)
                old = self.client.speak(self.long_text, old_audio(recorder) if old_audio else recorder.audio("old"),
                                        recorder.mark("old"))
                time.sleep(1)
                cut()
                start = recorder.count()
                new = recorder.speak(self.client, "new", self.short_text)
                self.assertTrue(new.wait(PATIENCE), "the new utterance did not end: old speech played first?")
                self.assertTrue(old.stopped)
                after = recorder.since(start)
                self.assertEqual([e for e in after if e[1] != "new"], [], "old speech after the cut")
                self.assertAlmostEqual(audio_bytes(after), alone, delta=alone * 0.05)


class TextSplittingTest(unittest.TestCase):
    """How a text too long for one request is cut into requests."""

    def test_pieces_fit_and_join_to_the_text(self):
        cases = {
            # name: (text, limit, pieces)
            "fits": ("one two", 7, ["one two"]),
            "cut after the last space in reach": ("one two three", 9, ["one two ", "three"]),
            "a space right at the limit": ("one two three", 8, ["one two ", "three"]),
            "newline counts as a space": ("one\ntwo three", 6, ["one\n", "two ", "three"]),
            "no space: at the limit": ("abcdefghij", 4, ["abcd", "efgh", "ij"]),
            "no space: two-byte characters stay whole": ("ééééé", 5, ["éé", "éé", "é"]),
            "no space: four-byte characters stay whole": ("\U0001F600" * 3, 6, ["\U0001F600"] * 3),
            "space beyond a long word": ("abcdefgh ij", 4, ["abcd", "efgh", " ij"]),
        }
        for name, (text, limit, pieces) in cases.items():
            with self.subTest(name):
                got = client_module._split_text(text, limit)
                self.assertEqual(got, pieces)
                self.assertEqual("".join(got), text)
                self.assertTrue(all(len(piece.encode("utf-8")) <= limit for piece in got))

    def test_the_limit_leaves_room_for_the_request_around_the_text(self):
        text = "x" * client_module.MAX_TEXT_BYTES
        request = eci_pb2.TtsRequest(add_text=eci_pb2.AddText(text=text))
        self.assertLessEqual(request.ByteSize(), 4 * 1024 * 1024)
        self.assertEqual(client_module._split_text(text), [text])


class LongTextTest(HostedTest):
    # Each text: one whole block of 3300 samples, sent at once, so the
    # audio between two marks says how many texts the engine got there.
    engine_settings = "log=0;sizes=3300"

    def test_a_text_over_the_request_limit_is_spoken_whole_with_its_marks_in_place(self):
        client = self.new_client()
        client.init(TEST_ENGINE)
        block = 3300 * 2
        cases = {
            # name: (long text, texts the engine gets for it)
            "words": ("word " * (900 * 1024), 2),
            "one word of two-byte characters": ("é" * (2200 * 1024), 2),
        }
        for name, (long_text, pieces) in cases.items():
            with self.subTest(name):
                self.assertGreater(len(long_text.encode("utf-8")), 4 * 1024 * 1024)
                recorder = Recorder()
                utterance = recorder.speak(client, name, ["Before.", 1, long_text, 2, "After."])
                self.assertTrue(utterance.wait(PATIENCE))
                self.assertEqual((utterance.reason, utterance.error), (None, None))
                between = []  # audio bytes before mark 1, between the marks, after mark 2
                for kind, _, value in recorder.events:
                    if kind == "mark" or not between:
                        between.append(0)
                    if kind == "audio":
                        between[-1] += len(value)
                marks = [value for kind, _, value in recorder.events if kind == "mark"]
                self.assertEqual(marks, [1, 2])
                self.assertEqual(between, [block, pieces * block, block])


class RestartTest(unittest.TestCase):
    """The server restarts on the same port: the client brings the engine it had up again by itself."""

    def start_host(self, port=0):
        host = Host(port=port)
        self.addCleanup(host.close)
        return host

    def test_calls_after_a_restart_work_without_init(self):
        host = self.start_host()
        port = int(host.address.rsplit(":", 1)[1])
        client = eci_client.Client(host.address)
        self.addCleanup(client.close)
        client.init(TEST_ENGINE)
        self.assertTrue(client.speak("before", on_audio=lambda pcm: None).wait(PATIENCE))

        def speak_first():
            audio = bytearray()
            utterance = client.speak("after", on_audio=audio.extend)
            self.assertTrue(utterance.wait(PATIENCE))
            self.assertEqual((utterance.reason, utterance.error), (None, None))
            self.assertEqual(len(audio), (3300 + 1000) * 2)

        def fails_while_down():
            with self.assertRaises(eci_client.CallError) as raised:
                client.get_voice_param(6)
            self.assertEqual(raised.exception.code, grpc.StatusCode.UNAVAILABLE)

        cases = {
            # name: (called while the server is down, the first call after)
            "speak": (None, speak_first),
            "voice parameter": (None, lambda: self.assertEqual(client.get_voice_param(6), 39)),
            "stop, then speak": (None, lambda: (client.stop(), speak_first())),
            # gRPC would wait a second or more before it tried to connect again.
            "speak after a call found no server": (fails_while_down, speak_first),
        }
        for name, (while_down, first_call) in cases.items():
            with self.subTest(name):
                host.kill()
                if while_down:
                    while_down()
                host = self.start_host(port)
                first_call()
                # The engine is up again for everything after it.
                self.assertEqual(client.get_voice_param(2), 11)
                speak_first()


class EndCallbackTest(LongSpeechTest):
    def test_on_end_is_called_once_with_the_reason_after_the_utterances_other_callbacks(self):
        def spoken_whole(recorder):
            return [recorder.speak(self.client, "whole", ["one", 3])], None

        def stopped(recorder, end_it):
            utterances = [self.speak_long(self.client, recorder, "first"),
                          recorder.speak(self.client, "behind", "one")]
            end_it()
            return utterances, threading.get_ident()

        cases = {
            # name: (what is spoken and how it ends -> (utterances, thread of on_end), reason)
            "spoken to its end": (spoken_whole, None),
            "stopped": (lambda r: stopped(r, self.client.stop), eci_client.REASON_STOPPED),
            "stopped by init": (lambda r: stopped(r, lambda: self.client.init(TEST_ENGINE)),
                                eci_client.REASON_STOPPED),
        }
        for name, (speak_and_end, reason) in cases.items():
            with self.subTest(name):
                recorder = Recorder()
                utterances, ending_thread = speak_and_end(recorder)
                if ending_thread is not None:
                    # Ended before stop() or init() returned, on its thread.
                    self.assertTrue(all(u.done for u in utterances))
                for utterance in utterances:
                    self.assertTrue(utterance.wait(PATIENCE))
                    self.assertEqual((utterance.reason, utterance.stopped), (reason, reason is not None))
                # Another utterance spoken to its end: no second call for the first ones.
                self.assertTrue(self.client.speak("one", on_audio=lambda pcm: None).wait(PATIENCE))
                names = [name for kind, name, _ in recorder.events if kind == "end"]
                self.assertEqual(names, sorted(recorder.ends, key=names.index))  # in the order spoken
                for utterance_name, calls in recorder.ends.items():
                    self.assertEqual([call[0] for call in calls], [reason], utterance_name)
                    if ending_thread is not None:
                        self.assertEqual(calls[0][2], ending_thread)
                    # Nothing of the utterance after its end.
                    last = max(i for i, e in enumerate(recorder.events) if e[1] == utterance_name)
                    self.assertEqual(recorder.events[last][0], "end")
                self.assertEqual(recorder.overlaps, 0)


class CutTest(LongSpeechTest):
    """Another client's Tts, Stop or Init cuts this client's speech short."""

    def test_a_cut_ends_the_utterances_at_once_and_the_next_one_speaks(self):
        cases = {
            "another client's Tts": lambda other: other.speak("Another client's text.", on_audio=lambda pcm: None),
            "another client's Stop": lambda other: other.stop(),
            "another client's Init": lambda other: other.init(TEST_ENGINE),
        }
        for name, other_acts in cases.items():
            with self.subTest(name):
                client = self.new_client()
                client.init(TEST_ENGINE)
                other = self.new_client()
                recorder = Recorder()
                cut = self.speak_long(client, recorder, "cut")
                behind = recorder.speak(client, "behind", "one")  # queued on the same stream
                started = time.monotonic()
                other_acts(other)
                for utterance, utterance_name in ((cut, "cut"), (behind, "behind")):
                    self.assertTrue(utterance.wait(2), f"{utterance_name} did not end")
                    self.assertEqual((utterance.reason, utterance.stopped, utterance.error),
                                     (eci_client.REASON_CUT_SHORT, True, None))
                    [(reason, ended_at, _)] = recorder.ends[utterance_name]
                    self.assertEqual(reason, eci_client.REASON_CUT_SHORT)
                    self.assertLess(ended_at - started, 0.1)

                start = recorder.count()
                after = recorder.speak(client, "after", "one")
                self.assertTrue(after.wait(PATIENCE), "the next utterance was not spoken")
                self.assertEqual((after.reason, after.error), (None, None))
                events = recorder.since(start)
                self.assertEqual({utterance_name for _, utterance_name, _ in events}, {"after"})
                self.assertEqual(audio_bytes(events), 10 * 3300 * 2)
                self.assertTrue(is_counter_run(samples_of(b"".join(v for k, _, v in events if k == "audio"))))


class StopRoundsTest(HostedTest):
    """speak(A); stop(); speak(B), many times: B is heard as it is alone, never with part of A."""

    # Each text: 2000 then 500 samples, held back together until the end of
    # the utterance: a text of A spoken with B would come in B's block.
    engine_settings = "log=0;sizes=2000,500"
    rounds = 400

    def test_the_utterance_after_a_stop_is_its_own(self):
        client = self.new_client()
        client.init(TEST_ENGINE)
        a_text = ["a one", 1, "a two", 2, "a three"]
        b_text = ["b one", 3, "b two"]

        def speak_b():
            recorder = Recorder()
            utterance = recorder.speak(client, "B", b_text)
            self.assertTrue(utterance.wait(5), "B was not spoken")
            pcm = b"".join(v for kind, _, v in recorder.events if kind == "audio")
            marks = [v for kind, _, v in recorder.events if kind == "mark"]
            return utterance.reason, len(pcm), is_counter_run(samples_of(pcm)), marks

        alone = speak_b()
        self.assertEqual(alone, (None, 2 * 2500 * 2, True, [3]))
        wrong = []
        for round_number in range(self.rounds):
            a = client.speak(a_text, on_audio=lambda pcm: None)
            client.stop()
            self.assertEqual(a.reason, eci_client.REASON_STOPPED)
            b = speak_b()
            if b != alone:
                wrong.append((round_number, b))
        self.assertEqual(wrong, [], f"{len(wrong)} of {self.rounds} rounds")


class ThreadsTest(HostedTest):
    """speak(), stop() and the other calls from several threads at once, callbacks among them."""

    engine_settings = "log=0;async=1;sizes=2000,500"

    def test_every_utterance_ends_once_and_speech_goes_on(self):
        client = self.new_client()
        client.init(TEST_ENGINE)
        recorder = Recorder(seconds_per_byte=1e-6)  # an audio callback takes a few ms: others come meanwhile
        lock = threading.Lock()  # guards `utterances`
        utterances = []

        def work(worker):
            for step in range(100):
                name = f"{worker}.{step}"
                if step % 7 == 3:
                    client.stop()
                elif step % 11 == 5:
                    client.get_voice_param(6)
                else:
                    def stop_in_callback(pcm, step=step):  # some callbacks stop, as a player's key might
                        if step % 13 == 0:
                            client.stop()
                    on_audio = stop_in_callback if step % 13 == 0 else recorder.audio(name)
                    utterance = client.speak(["one", step + 1, "two"], on_audio, recorder.mark(name),
                                             recorder.end(name))
                    with lock:
                        utterances.append((name, utterance))

        workers = [threading.Thread(target=work, args=(worker,), daemon=True) for worker in range(4)]
        for worker in workers:
            worker.start()
        for worker in workers:
            worker.join(PATIENCE)
            self.assertFalse(worker.is_alive(), "a call did not return")
        for name, utterance in utterances:
            self.assertTrue(utterance.wait(PATIENCE), f"{name} never ended")
            self.assertIn(utterance.reason, (None, eci_client.REASON_STOPPED), name)
        with recorder.lock:
            self.assertEqual(sorted(recorder.ends), sorted(name for name, _ in utterances))
            self.assertEqual([name for name, calls in recorder.ends.items() if len(calls) != 1], [])
        self.assertEqual(recorder.overlaps, 0)
        audio = bytearray()
        last = client.speak("three", audio.extend)
        self.assertTrue(last.wait(PATIENCE))
        self.assertEqual((last.reason, len(audio)), (None, 2500 * 2))


if __name__ == "__main__":
    unittest.main()
