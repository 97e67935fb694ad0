"""Runs a piece of test code in a fresh interpreter whose address space is capped, so that a search
that grows without bound fails that child instead of the machine. The cap counts from the address space
the interpreter holds once the library, its engine and a model are loaded: their imports alone map
gigabytes that the search never touches."""

import json
import subprocess
import sys
import textwrap

_PRELUDE = """
import json, re, resource, sys
from veldra_duckdb.model import Model as _Model
_Model().con.close()
_held = int(re.search(r"VmSize:\\s+(\\d+)", open("/proc/self/status").read()).group(1)) * 1024
resource.setrlimit(resource.RLIMIT_AS, (_held + {cap}, _held + {cap}))
"""


def run_capped(code, cap_bytes=3 << 30, timeout=300):
    """Run ``code`` (which prints one JSON value last) with ``cap_bytes`` of address space beyond what a loaded
    model holds; return (exit code, that value or None, stderr)."""
    script = _PRELUDE.format(cap=int(cap_bytes)) + textwrap.dedent(code)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=timeout)
    lines = [line for line in done.stdout.splitlines() if line.strip()]
    value = None
    if done.returncode == 0 and lines:
        value = json.loads(lines[-1])
    return done.returncode, value, done.stderr
