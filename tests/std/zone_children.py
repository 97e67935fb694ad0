"""Running a child interpreter with the machine's time zone set, and reading the JSON its last line prints."""

from __future__ import annotations

import json
import os
import subprocess
import sys

ZONES = ["UTC", "Asia/Tokyo", "America/Los_Angeles"]


def run_in_zone(child: str, payload: object, zone: str, timeout: float = 300) -> object:
    """The JSON value `child` prints last, run with `payload` as JSON on its standard input under TZ=`zone`."""
    result = subprocess.run([sys.executable, "-c", child], input=json.dumps(payload), capture_output=True, text=True,
                            timeout=timeout, env={**os.environ, "TZ": zone})
    assert result.returncode == 0, result.stderr[-3000:]
    return json.loads(result.stdout.strip().splitlines()[-1])
