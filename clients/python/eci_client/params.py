"""Engine and voice parameter numbers, with the values each one takes.

The server passes parameters to the engine as they are; these are the
numbers and ranges of the bundled engine, which the client checks before it
sends anything (check_param, check_voice_param), so that a wrong number or
an out-of-range value is a ValueError here rather than a value the engine
clamps or ignores without a word.
"""
import enum
from typing import Dict, Optional


class Param(enum.IntEnum):
    """Engine-wide parameters (Client.set_param)."""

    #: How text is read: 0 plain text, 1 text with inline annotations. The
    #: server sets 1 at every Init.
    INPUT_TYPE = 1


class VoiceParam(enum.IntEnum):
    """Parameters of the voice in use (Client.set_voice_param, get_voice_param)."""

    #: 0 male, 1 female.
    GENDER = 0
    #: 0..100; a larger head sounds deeper.
    HEAD_SIZE = 1
    #: 0..100; 50 is the voice's own pitch.
    PITCH_BASELINE = 2
    #: 0..100; 50 is the voice's own pitch range.
    PITCH_FLUCTUATION = 3
    #: 0..100.
    ROUGHNESS = 4
    #: 0..100.
    BREATHINESS = 5
    #: 0..250; 50 is the presets' speed.
    SPEED = 6
    #: 0..200, in percent: 100 is full scale, above it amplifies up to twice.
    VOLUME = 7


#: The values each engine-wide parameter takes.
PARAM_RANGES: Dict[Param, range] = {
    Param.INPUT_TYPE: range(0, 2),
}

#: The values each voice parameter takes.
VOICE_PARAM_RANGES: Dict[VoiceParam, range] = {
    VoiceParam.GENDER: range(0, 2),
    VoiceParam.HEAD_SIZE: range(0, 101),
    VoiceParam.PITCH_BASELINE: range(0, 101),
    VoiceParam.PITCH_FLUCTUATION: range(0, 101),
    VoiceParam.ROUGHNESS: range(0, 101),
    VoiceParam.BREATHINESS: range(0, 101),
    VoiceParam.SPEED: range(0, 251),
    VoiceParam.VOLUME: range(0, 201),
}


def _checked(kind: str, ranges: Dict, param: int, value: Optional[int]) -> None:
    named = next((known for known in ranges if known == param), None)
    if named is None:
        raise ValueError(f"{kind} {param!r} is not one of {', '.join(f'{p.name} ({int(p)})' for p in ranges)}")
    if value is None:
        return
    allowed = ranges[named]
    if isinstance(value, bool) or not isinstance(value, int) or value not in allowed:
        raise ValueError(f"{named.name} takes {allowed.start}..{allowed.stop - 1}, not {value!r}")


def check_param(param: int, value: int) -> None:
    """Raises ValueError unless `param` is a Param and `value` in its range."""
    _checked("parameter", PARAM_RANGES, param, value)


def check_voice_param(param: int, value: Optional[int] = None) -> None:
    """Raises ValueError unless `param` is a VoiceParam and `value` (when given) in its range."""
    _checked("voice parameter", VOICE_PARAM_RANGES, param, value)
