"""Drives a speech-dispatcher output module over its standard streams, as
speech-dispatcher does with audio_output_method=server: the module sends its
audio back in 705 events. Used to compare sd_eci with speech-dispatcher's own
eSpeak NG module (sd_espeak-ng), the peer it should sound like."""
import math
import os
import select
import struct
import subprocess
import time

STOCK_MODULE = "/usr/lib/speech-dispatcher-modules/sd_espeak-ng"
STOCK_CONFIG = "/etc/speech-dispatcher/modules/espeak-ng.conf"
SENTENCE = "Hello from the speech dispatcher. This sentence is spoken by the bundled engine."


class ModuleError(Exception):
    pass


class ModuleSession:
    """One module process from INIT to QUIT; every read is bounded."""

    def __init__(self, program, config, timeout=20):
        self.timeout = timeout
        self.process = subprocess.Popen([program, config], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.buffer = b""
        reply = self.command("INIT\n")
        if not reply[-1].startswith(b"299"):
            self.close()
            raise ModuleError(f"{program} did not initialize: {reply}")
        self.command("AUDIO\naudio_output_method=server\n.\n", replies=2)

    def line(self):
        deadline = time.monotonic() + self.timeout
        while b"\n" not in self.buffer:
            left = deadline - time.monotonic()
            ready, _, _ = select.select([self.process.stdout], [], [], max(left, 0))
            if not ready:
                raise ModuleError("no answer within %s s" % self.timeout)
            chunk = os.read(self.process.stdout.fileno(), 1 << 16)
            if not chunk:
                raise ModuleError("the module closed its output")
            self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\n", 1)
        return line

    def send(self, text):
        self.process.stdin.write(text.encode())
        self.process.stdin.flush()

    def command(self, text, replies=1):
        """Sends `text`; the lines up to the `replies`-th last line (`NNN `)."""
        self.send(text)
        lines = []
        while replies:
            line = self.line()
            lines.append(line)
            if line[3:4] == b" ":
                replies -= 1
        return lines

    def set(self, **settings):
        body = "".join(f"{key}={value}\n" for key, value in settings.items())
        self.command("SET\n" + body + ".\n", replies=2)

    def speak(self, text=SENTENCE):
        """Speaks SSML; (seconds to the first audio, samples, sample rate)."""
        started = time.monotonic()
        self.send(f"SPEAK\n<speak>{text}</speak>\n.\n")
        first_audio, pcm, rate = None, bytearray(), 0
        while True:
            line = self.line()
            if line.startswith(b"705-sample_rate="):
                rate = int(line[16:])
            elif line.startswith(b"705-AUDIO"):
                if first_audio is None:
                    first_audio = time.monotonic() - started
                pcm += unescape(line[10:])
            elif line[:4] in (b"702 ", b"703 ", b"704 ", b"301 "):
                if not line.startswith(b"702"):
                    raise ModuleError(f"the message ended with {line!r}")
                break
        count = len(pcm) // 2
        return first_audio, struct.unpack(f"<{count}h", bytes(pcm[:2 * count])), rate

    def close(self):
        try:
            self.send("QUIT\n")
            self.process.wait(10)
        except (OSError, subprocess.TimeoutExpired):
            self.process.kill()
            self.process.wait(5)


def unescape(data):
    """705 audio bytes: 0x7D escapes the byte after it (XOR 0x20)."""
    out, i = bytearray(), 0
    while i < len(data):
        if data[i] == 0x7D and i + 1 < len(data):
            out.append(data[i + 1] ^ 0x20)
            i += 2
        else:
            out.append(data[i])
            i += 1
    return out


def rms(samples):
    """Root mean square, as a fraction of full scale."""
    return math.sqrt(sum(s * s for s in samples) / max(len(samples), 1)) / 32768


def decibels(ratio):
    return 20 * math.log10(ratio)


def eci_config(path, engine, server_binary):
    with open(path, "w") as f:
        f.write(f'EciEngine "{engine}"\nEciServer "127.0.0.1:18951"\nEciServerBinary "{server_binary}"\n')
    return path
