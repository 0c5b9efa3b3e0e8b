#!/usr/bin/python3
"""`cmake --install` into a temporary prefix, then the installed programs
speak with the installed engine: eci-say with no --engine option, and sd_eci
with no configuration, which also starts the installed eci-server itself.
Uses port 18951."""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import wave

from e2e_support import end_process, port_answers, wait_until

failures = []


def check(condition, message):
    if not condition:
        failures.append(message)
    return condition


def find(root, name):
    for directory, _, files in os.walk(root):
        if name in files:
            return os.path.join(directory, name)
    return None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    args = parser.parse_args()
    if port_answers():
        print("something already listens on 127.0.0.1:18951")
        return 1

    root = tempfile.mkdtemp(prefix="eci-install-")
    prefix = os.path.join(root, "prefix")
    try:
        installed = subprocess.run(["cmake", "--install", args.build, "--prefix", prefix],
                                   capture_output=True, text=True, timeout=120)
        if not check(installed.returncode == 0, "cmake --install failed:\n" + installed.stdout + installed.stderr):
            return 1
        files = {name: find(prefix, name) for name in
                 ("eci-server", "eci-say", "libeci-espeak.so", "sd_eci", "eci.conf", "eci-server.service")}
        for name, path in files.items():
            check(path is not None, f"{name} is not installed under {prefix}")
        if failures:
            return 1
        for name, path in sorted(files.items()):
            print(f"installed {os.path.relpath(path, prefix)}")
        check(files["eci-server"].startswith(os.path.join(prefix, "bin")), "eci-server is not in bin/")
        check(files["eci-say"].startswith(os.path.join(prefix, "bin")), "eci-say is not in bin/")
        with open(files["eci-server.service"]) as unit:
            unit_text = unit.read()
            check(f"ExecStart={files['eci-server']}\n" in unit_text,
                  f"the user unit does not start {files['eci-server']}:\n{unit_text}")

        # sd_eci with no configuration: the installed engine, and the
        # installed server started by the module for its first message and
        # ended when it quits.
        module = subprocess.run([files["sd_eci"], "/nonexistent/eci.conf"],
                                input=b"INIT\nSPEAK\n<speak>Hello.</speak>\n.\nQUIT\n",
                                capture_output=True, timeout=60)
        out = module.stdout.decode(errors="replace")
        log = module.stderr.decode(errors="replace")
        check("299 OK LOADED SUCCESSFULLY" in out, f"installed sd_eci did not initialize:\n{out}\n{log}")
        check(files["libeci-espeak.so"] in out.replace("/./", "/") or
              os.path.realpath(files["libeci-espeak.so"]) in out,
              f"installed sd_eci did not use the installed engine:\n{out}")
        check("started " in log and os.path.join(prefix, "bin") in log,
              f"installed sd_eci did not start the installed server:\n{log}")
        check(wait_until(lambda: not port_answers(), 10), "the server sd_eci started outlived it")

        # eci-say with no --engine, against the installed server.
        server = subprocess.Popen([files["eci-server"]], stdout=subprocess.DEVNULL)
        try:
            if check(wait_until(port_answers, 15), "the installed eci-server does not listen"):
                wav = os.path.join(root, "hello.wav")
                said = subprocess.run([files["eci-say"], "--wav", wav, "Hello from the installed tree."],
                                      capture_output=True, text=True, timeout=60)
                if check(said.returncode == 0, f"installed eci-say failed ({said.returncode}): {said.stderr}"):
                    with wave.open(wav) as w:
                        seconds = w.getnframes() / w.getframerate()
                    print(f"installed eci-say spoke {seconds:.2f} s")
                    check(1.0 < seconds < 6.0, f"{seconds:.2f} s of audio for a short sentence")
        finally:
            end_process(server, 10)
    finally:
        shutil.rmtree(root, ignore_errors=True)
        for failure in failures:
            print("FAILED: " + failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
