"""Helpers shared by the end-to-end and install tests: every wait bounded."""
import argparse
import signal
import socket
import subprocess
import time


def port_answers(port=18951):
    """True when something accepts connections on 127.0.0.1:port."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.2):
            return True
    except OSError:
        return False


def wait_until(predicate, timeout):
    """Polls `predicate` until it holds (True) or `timeout` seconds pass (False)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.05)
    return False


def end_process(process, timeout):
    """SIGTERM, then SIGKILL if it has not ended within `timeout` seconds."""
    process.send_signal(signal.SIGTERM)
    try:
        process.wait(timeout)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait(5)


def module_test_arguments():
    """The command line of a test of sd_eci: --module (sd_eci), --server
    (eci-server, which the module starts) and --engine (the engine it loads)."""
    parser = argparse.ArgumentParser()
    parser.add_argument("--module", required=True)
    parser.add_argument("--server", required=True)
    parser.add_argument("--engine", required=True)
    return parser.parse_args()
