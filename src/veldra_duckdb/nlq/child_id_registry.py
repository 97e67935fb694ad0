"""Which user ids the running children of root hold, so that no two of them ever share one.

A pid-derived id is unique only where the namespace maps every id; in a container's range two pids a multiple
of the usable range apart fold onto one id, and a child could then enter its sibling's 0700 directory. The
parent therefore claims each child's id: an exclusive lock on a file of that id in a root-only directory,
taken without waiting (the next candidate is tried when it is held). The lock stays with the open file, so it
holds for as long as the claim is kept and goes by itself when the holding process ends.
"""

from __future__ import annotations

import fcntl
import os
import pwd
import stat
import tempfile
from collections.abc import Iterable

# Never a child's: "nobody", and the id the kernel shows for an unmapped one.
RESERVED_IDS = frozenset({65534, 65535})
_REGISTRY_NAME = "vesk-child-ids"


class ChildIdClaim:
    """An id held for one child: `release` (or the holder's end) lets the next child take it."""

    def __init__(self, child_id: int, fd: int, path: str) -> None:
        self.child_id = child_id
        self._fd: int | None = fd
        self._path = path

    def release(self) -> None:
        if self._fd is not None:
            # Removed while still locked, so the directory does not fill up with the ids of ended children; a
            # claimer that opened the file before it went checks the name still leads to it (see `_lock`).
            try:
                os.unlink(self._path)
            finally:
                os.close(self._fd)
            self._fd = None


def default_registry() -> str:
    """The registry's directory: beneath /run where root owns it, else beneath the temporary directory."""
    try:
        run = os.lstat("/run")
    except OSError:
        run = None
    if run is not None and stat.S_ISDIR(run.st_mode) and run.st_uid == 0:
        return os.path.join("/run", _REGISTRY_NAME)
    return os.path.join(tempfile.gettempdir(), _REGISTRY_NAME)


def _open_registry(registry: str) -> None:
    """Make the directory (mode 0700) or check that the existing one is a real directory of this user's alone:
    one that another user made or may write could hand out locks it controls."""
    try:
        os.mkdir(registry, 0o700)
    except FileExistsError:
        pass
    status = os.lstat(registry)
    if not stat.S_ISDIR(status.st_mode) or status.st_uid != os.geteuid() or status.st_mode & 0o077:
        raise OSError(f"the registry of child user ids {registry!r} is not a directory of this user's alone "
                      "(mode 0700); remove it")


def _has_account(candidate: int) -> bool:
    try:
        pwd.getpwuid(candidate)
    except KeyError:
        return False
    return True


def _lock(path: str) -> int | None:
    """A descriptor holding the lock of the file at `path`, or None when another holds it."""
    while True:
        # Read-only: a lock needs no more, and the file is never written.
        fd = os.open(path, os.O_RDONLY | os.O_CREAT | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            locked = os.fstat(fd)
            try:
                named = os.lstat(path)
            except FileNotFoundError:
                named = None
        except BlockingIOError:
            os.close(fd)
            return None
        except BaseException:
            os.close(fd)
            raise
        if named is not None and (named.st_dev, named.st_ino) == (locked.st_dev, locked.st_ino):
            return fd
        os.close(fd)  # locked a file its holder removed on release: take the one the name leads to now


def claim_child_id(candidates: Iterable[int], registry: str | None = None) -> ChildIdClaim:
    """The first of `candidates` that no running child holds, no account owns and is not reserved, claimed.

    `OSError` when every candidate is taken."""
    registry = default_registry() if registry is None else registry
    _open_registry(registry)
    for candidate in candidates:
        if candidate in RESERVED_IDS or _has_account(candidate):
            continue
        path = os.path.join(registry, str(candidate))
        fd = _lock(path)
        if fd is not None:
            return ChildIdClaim(candidate, fd, path)
    raise OSError("every user id an isolated child may take is held by a running child; wait for one to end")
