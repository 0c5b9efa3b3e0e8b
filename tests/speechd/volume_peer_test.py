#!/usr/bin/python3
"""sd_eci against speech-dispatcher's own eSpeak NG module (sd_espeak-ng),
both driven directly over their standard streams: at volume 0 they are
equally loud (within 1 dB) in American English and in `en` (British English
for the stock module), and at volume 100 sd_eci is about 6 dB louder than
at 0, as the stock module is. Skipped (77) where sd_espeak-ng is not
installed. sd_eci starts its own eci-server on port 18951."""
import os
import sys
import tempfile

from e2e_support import module_test_arguments, port_answers, wait_until
from module_session import (STOCK_CONFIG, STOCK_MODULE, ModuleSession, decibels, eci_config,
                            rms)

SKIP = 77
VOLUMES = (-50, 0, 50, 100)
LANGUAGES = ("en-US", "en")


def loudness(session):
    """RMS of the sentence at each (language, volume)."""
    levels = {}
    for language in LANGUAGES:
        for volume in VOLUMES:
            session.set(volume=volume, rate=0, pitch=0, language=language)
            levels[language, volume] = rms(session.speak()[1])
    return levels


def main():
    args = module_test_arguments()
    if not os.access(STOCK_MODULE, os.X_OK):
        print(f"{STOCK_MODULE} is not installed (scripts/install-deps installs it)")
        return SKIP
    if port_answers():
        print("something already listens on 127.0.0.1:18951")
        return 1

    with tempfile.TemporaryDirectory(prefix="sd-volume-") as root:
        stock = ModuleSession(STOCK_MODULE, STOCK_CONFIG)
        try:
            stock_levels = loudness(stock)
        finally:
            stock.close()
        eci = ModuleSession(args.module, eci_config(os.path.join(root, "eci.conf"), args.engine, args.server))
        try:
            eci_levels = loudness(eci)
        finally:
            eci.close()
    wait_until(lambda: not port_answers(), 10)

    failures = []
    print("language  volume  sd_espeak-ng  sd_eci  difference")
    for language in LANGUAGES:
        for volume in VOLUMES:
            stock_level, eci_level = stock_levels[language, volume], eci_levels[language, volume]
            print(f"{language:8s}  {volume:6d}  {stock_level:12.3f}  {eci_level:6.3f}  "
                  f"{decibels(eci_level / stock_level):+.1f} dB")
        at_zero = decibels(eci_levels[language, 0] / stock_levels[language, 0])
        if abs(at_zero) > 1.0:
            failures.append(f"{language} at volume 0: sd_eci is {at_zero:+.1f} dB from sd_espeak-ng "
                            "(1 dB allowed)")
        boost = decibels(eci_levels[language, 100] / eci_levels[language, 0])
        if not 4.5 <= boost <= 7.0:
            failures.append(f"{language}: volume 100 is {boost:+.1f} dB over volume 0 (about 6 dB expected)")
        for lower, higher in zip(VOLUMES, VOLUMES[1:]):
            if not eci_levels[language, higher] > eci_levels[language, lower]:
                failures.append(f"{language}: volume {higher} is not louder than {lower}")
    for failure in failures:
        print("FAILED: " + failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
