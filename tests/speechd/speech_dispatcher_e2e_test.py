#!/usr/bin/python3
"""End to end: a private speech-dispatcher speaks through sd_eci and eci-server.

Nothing of the system's speech-dispatcher set-up is used or touched: the
configuration (-C), socket (-S), log directory, HOME and XDG directories are
all in a temporary directory; autospawn is disabled there; audio goes to an
ALSA `type file` device that writes raw PCM into the same directory. The
module starts eci-server itself (port 18951) and ends it when it quits.

Checks that `spd-say -o eci -w` gives speech of the expected length (against
espeak-ng speaking the same text at the same rate), that a mark in a
client's SSML message is reported back to the client, that a mark name
holding line breaks neither ends the message early nor hides the marks after
it, and that a language the engine lacks is spoken in the default language.
"""
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import threading
import wave

from e2e_support import end_process, module_test_arguments, port_answers, wait_until

SKIP = 77
TEXT = "Hello from the speech dispatcher. This sentence is spoken by the bundled engine."


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)


def wait_for(predicate, timeout, what):
    if not wait_until(predicate, timeout):
        raise AssertionError(f"timed out after {timeout} s waiting for {what}")


def samples_of_raw(path):
    with open(path, "rb") as f:
        data = f.read()
    return struct.unpack(f"<{len(data) // 2}h", data[: len(data) // 2 * 2])


def espeak_seconds(text):
    """Length of the same text spoken by espeak-ng itself at its normal rate."""
    with tempfile.NamedTemporaryFile(suffix=".wav") as out:
        subprocess.run(["espeak-ng", "-v", "en-us", "-s", "175", "-w", out.name, text],
                       check=True, timeout=30)
        with wave.open(out.name) as w:
            return w.getnframes() / w.getframerate()


def read_text(path):
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except OSError:
        return ""


def speak_and_collect(client, ssml, timeout=60):
    """Speaks `ssml`; the events and the index marks the client was told of."""
    events, marks, done = [], [], threading.Event()

    def callback(kind, index_mark=None):
        events.append(kind)
        if kind == speechd.CallbackType.INDEX_MARK:
            marks.append(index_mark)
        if kind in (speechd.CallbackType.END, speechd.CallbackType.CANCEL):
            done.set()

    client.speak(ssml, callback=callback,
                 event_types=(speechd.CallbackType.INDEX_MARK, speechd.CallbackType.END,
                              speechd.CallbackType.CANCEL))
    if not done.wait(timeout):
        events.append("(no end within %d s)" % timeout)
    return events, marks


def main():
    args = module_test_arguments()

    for program in ("speech-dispatcher", "spd-say", "espeak-ng"):
        if shutil.which(program) is None:
            print(f"{program} is not installed (scripts/install-deps installs it)")
            return SKIP
    try:
        global speechd
        import speechd  # Debian: python3-speechd
    except ImportError:
        print("python3-speechd is not installed (scripts/install-deps installs it)")
        return SKIP
    if port_answers():
        print("something already listens on 127.0.0.1:18951")
        return 1

    root = tempfile.mkdtemp(prefix="sd-e2e-")
    conf, logs, home, run = (os.path.join(root, d) for d in ("conf", "log", "home", "run"))
    for d in (logs, run):
        os.makedirs(d)
    sock = os.path.join(run, "speechd.sock")
    capture = os.path.join(root, "capture.raw")
    write(os.path.join(conf, "speechd.conf"), f"""
CommunicationMethod "unix_socket"
SocketPath "{sock}"
LogLevel 3
LogDir "{logs}"
AudioOutputMethod "alsa"
AudioALSADevice "ecicapture"
AddModule "eci" "{args.module}" "eci.conf"
DefaultModule eci
DefaultLanguage "en"
DefaultRate 0
""")
    write(os.path.join(conf, "modules", "eci.conf"),
          f'EciEngine "{args.engine}"\nEciServer "127.0.0.1:18951"\nEciServerBinary "{args.server}"\n')
    # Any autospawn (by a client that finds no server) is refused.
    write(os.path.join(home, ".config", "speech-dispatcher", "speechd.conf"), "DisableAutoSpawn\n")
    # ALSA reads ~/.asoundrc: a device that writes what is played, raw, to a file.
    write(os.path.join(home, ".asoundrc"), f"""
pcm.ecicapture {{
    type file
    slave.pcm "null"
    file "{capture}"
    format "raw"
}}
""")
    env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"),
               XDG_RUNTIME_DIR=run, SPEECHD_ADDRESS=f"unix_socket:{sock}")
    env.pop("PULSE_SERVER", None)
    dispatcher = subprocess.Popen(
        ["speech-dispatcher", "-s", "-t", "0", "-C", conf, "-S", sock, "-L", logs,
         "-P", os.path.join(run, "speechd.pid")],
        env=env, stdout=subprocess.DEVNULL, stderr=open(os.path.join(logs, "stderr.txt"), "w"))
    failures = []
    try:
        wait_for(lambda: os.path.exists(sock) or dispatcher.poll() is not None, 15, "speech-dispatcher's socket")
        if dispatcher.poll() is not None:
            raise AssertionError(f"speech-dispatcher exited with {dispatcher.returncode}")

        # 1. spd-say, waiting until the message is spoken.
        said = subprocess.run(["spd-say", "-o", "eci", "-w", TEXT], env=env, timeout=60,
                              capture_output=True, text=True)
        if said.returncode != 0:
            failures.append(f"spd-say exited with {said.returncode}: {said.stderr.strip()}")
        wait_for(lambda: os.path.exists(capture), 10, "the captured audio")
        samples = samples_of_raw(capture)
        seconds = len(samples) / 11025
        expected = espeak_seconds(TEXT)
        peak = max((abs(s) for s in samples), default=0)
        loud = sum(1 for s in samples if abs(s) > 1000) / max(len(samples), 1)
        print(f"captured {seconds:.2f} s (espeak-ng: {expected:.2f} s), peak {peak}, {loud:.0%} loud samples")
        if not 0.8 * expected <= seconds <= 1.25 * expected:
            failures.append(f"captured {seconds:.2f} s of audio, expected about {expected:.2f} s")
        if peak < 5000 or loud < 0.15:
            failures.append(f"the captured audio is not speech (peak {peak}, {loud:.0%} loud samples)")

        # 2. A client's own marks come back to it, in order, the whole
        # message through, whatever their names hold.
        client = speechd.SSIPClient("e2e", address=f"unix_socket:{sock}", autospawn=False)
        try:
            client.set_output_module("eci")
            client.set_data_mode(speechd.DataMode.SSML)
            for ssml, expected in (
                ('<speak>Before the mark <mark name="client_mark"/> and after it.</speak>',
                 ["client_mark"]),
                ('<speak>One <mark name="x&#10;702 END&#10;701 BEGIN"/> two three four five six '
                 '<mark name="last"/> seven.</speak>',
                 ["x 702 END 701 BEGIN", "last"]),
            ):
                events, marks = speak_and_collect(client, ssml)
                print(f"marks reported to the client: {marks}")
                if marks != expected or events[-1:] != [speechd.CallbackType.END]:
                    failures.append(f"expected the marks {expected} then the end, got marks {marks}, "
                                    f"events {events}")
        finally:
            client.close()

        # 3. A language the engine lacks: spoken in the default one, said in the log.
        said = subprocess.run(["spd-say", "-o", "eci", "-l", "ru", "-w", "Hello."], env=env, timeout=60,
                              capture_output=True, text=True)
        eci_log = read_text(os.path.join(logs, "eci.log"))
        if said.returncode != 0 or "the engine has no language ru; speaking en-US" not in eci_log:
            failures.append(f"-l ru: spd-say exited with {said.returncode}; the module's log:\n{eci_log[-2000:]}")
    finally:
        end_process(dispatcher, 15)
        try:
            wait_for(lambda: not port_answers(), 10, "the module's eci-server to end")
        except AssertionError as error:
            failures.append(str(error))
        if failures or sys.exc_info()[0] is not None:
            for name in sorted(os.listdir(logs)):
                with open(os.path.join(logs, name), errors="replace") as f:
                    print(f"---- {name} (last lines)\n" + "".join(f.readlines()[-30:]))
        shutil.rmtree(root, ignore_errors=True)

    for failure in failures:
        print("FAILED: " + failure)
    print(f"{0 if failures else 1} passed, {len(failures) and 1} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
