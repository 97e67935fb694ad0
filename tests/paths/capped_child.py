"""Runs a piece of test code in a fresh interpreter whose address space is capped, so that a search
that grows without bound fails that child instead of the machine."""

import json
import subprocess
import sys
import textwrap

_PRELUDE = """
import json, resource, sys
resource.setrlimit(resource.RLIMIT_AS, ({cap}, {cap}))
"""


def run_capped(code, cap_bytes=3 << 30, timeout=300):
    """Run ``code`` (which prints one JSON value last) under the cap; return (exit code, that value or None, stderr)."""
    script = _PRELUDE.format(cap=int(cap_bytes)) + textwrap.dedent(code)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=timeout)
    lines = [line for line in done.stdout.splitlines() if line.strip()]
    value = None
    if done.returncode == 0 and lines:
        value = json.loads(lines[-1])
    return done.returncode, value, done.stderr
