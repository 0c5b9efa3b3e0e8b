"""Where the bundled engine, libeci-espeak.so, is installed."""
import os
import shutil
import sysconfig
from typing import List, Optional

ENGINE_FILE = "libeci-espeak.so"


def _library_dirs(prefix: str) -> List[str]:
    """The library folders of an install prefix: Debian's multiarch one first."""
    multiarch = sysconfig.get_config_var("MULTIARCH")
    names = ([os.path.join("lib", multiarch)] if multiarch else []) + ["lib", "lib64"]
    return [os.path.join(prefix, name) for name in names]


def _prefixes() -> List[str]:
    """Install prefixes to look in: the one eci-server is run from, then the usual ones."""
    prefixes = []
    server = shutil.which("eci-server")
    if server:
        prefixes.append(os.path.dirname(os.path.dirname(os.path.realpath(server))))
    prefixes += [os.path.expanduser("~/.local"), "/usr/local", "/usr"]
    unique: List[str] = []
    for prefix in prefixes:
        if prefix not in unique:
            unique.append(prefix)
    return unique


def candidates() -> List[str]:
    """Every path bundled_engine() tries, in its order."""
    override: Optional[str] = os.environ.get("ECI_ENGINE")
    paths = [override] if override else []
    for prefix in _prefixes():
        paths += [os.path.join(directory, "eci-server", ENGINE_FILE) for directory in _library_dirs(prefix)]
    return paths


def bundled_engine() -> str:
    """The path of the installed bundled engine, for Client.init().

    Tried in order: $ECI_ENGINE; <prefix>/lib/<multiarch>/eci-server,
    <prefix>/lib/eci-server and <prefix>/lib64/eci-server for the prefix
    of the eci-server on PATH, then ~/.local, /usr/local and /usr. Raises
    FileNotFoundError, naming every path tried, when none is there.
    """
    tried = candidates()
    for path in tried:
        if os.path.isfile(path):
            return path
    raise FileNotFoundError(f"the bundled engine ({ENGINE_FILE}) is not installed; tried: {', '.join(tried)}")
