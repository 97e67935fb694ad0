"""Running a test script as a plain user: a throwaway user of no privilege, made by root for one run.

The interpreter may sit where only root can pass (a 0700 home directory): the launcher takes a mount namespace
of its own and covers those directories the way the isolated child does, then gives up root for good and
starts the script. What the script starts inherits that view and that user.
"""

import os
import shutil
import subprocess
import sys
import tempfile

LAUNCHER = """
import ctypes, os, sys
from veldra_duckdb.nlq import child_filesystem
libc = ctypes.CDLL(None, use_errno=True)
if libc.unshare(0x00020000) != 0 or libc.mount(None, b"/", None, 16384 | (1 << 18), None) != 0:
    sys.exit("no mount namespace: " + os.strerror(ctypes.get_errno()))
uid, script, *rest = sys.argv[1:]
child_filesystem.open_the_way_to_the_interpreter(rest)
os.setgroups([])
os.setgid(int(uid))
os.setuid(int(uid))
os.execv(sys.executable, [sys.executable, "-c", script, *rest])
"""

# A user number no account has, outside the range the isolated children of root take.
PLAIN_USER = 0x79000000 + os.getpid() % 100_000


def can_run_as_plain_user() -> bool:
    return hasattr(os, "geteuid") and os.geteuid() == 0 and sys.platform.startswith("linux")


def shared_copy(path: str) -> str:
    """A copy of the file `path` that every user may read, in a directory every user may pass through."""
    folder = tempfile.mkdtemp(prefix="vesk-plain-")
    os.chmod(folder, 0o755)
    copy = os.path.join(folder, os.path.basename(path))
    shutil.copyfile(path, copy)
    os.chmod(copy, 0o644)
    return copy


def run_as_plain_user(script: str, *arguments: str, timeout: float = 300) -> subprocess.CompletedProcess:
    """Run `script` (Python source) as the plain user with `arguments`; the worktree comes first, then they."""
    import veldra_duckdb

    source = os.path.dirname(os.path.dirname(os.path.realpath(veldra_duckdb.__file__)))
    worktree = os.path.dirname(source)
    home = tempfile.mkdtemp(prefix="vesk-plain-home-")
    os.chown(home, PLAIN_USER, PLAIN_USER)
    try:
        return subprocess.run(
            [sys.executable, "-c", LAUNCHER, str(PLAIN_USER), script, worktree, *arguments],
            capture_output=True, text=True, timeout=timeout,
            env={**os.environ, "PYTHONPATH": source, "HOME": home, "TMPDIR": "/tmp"},
        )
    finally:
        shutil.rmtree(home, ignore_errors=True)
