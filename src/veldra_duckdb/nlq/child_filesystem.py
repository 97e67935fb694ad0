"""What the isolated child may see and write on the file system: covered directories and a Landlock ruleset.

A child started as root has a mount namespace of its own, with private mounts (see `child_confinement`). Before
it opens the database it covers each directory that "nobody" could not pass through on the way to the
interpreter, the packages and the database file (such as a 0700 home directory holding the interpreter) with an
empty tmpfs that shows only the entries on that way, bound back from the real ones. So the child, once "nobody",
reaches its own code without keeping any capability, and the rest of such a directory stays out of sight, to
root in the child as well. Where the kernel offers Landlock, the child then restricts itself, before its database
starts any thread: it may create, write, truncate, rename or delete files only beneath its private working
directory, may not open TCP connections or bind ports, and (from Landlock ABI 6) may not signal processes or
reach abstract sockets outside its own domain. A child that is not root (and so shares its user with every
sibling) also reads nothing beneath another child's working directory, nor lists the directory that holds them.
"""

from __future__ import annotations

import ctypes
import ctypes.util
import os
import stat
import sys
from typing import Any, Iterable

_MS_NOSUID = 2
_MS_NODEV = 4
_MS_BIND = 4096
_MS_REC = 16384

_SYS_LANDLOCK_CREATE_RULESET = 444
_SYS_LANDLOCK_ADD_RULE = 445
_SYS_LANDLOCK_RESTRICT_SELF = 446
_LANDLOCK_CREATE_RULESET_VERSION = 1
_LANDLOCK_RULE_PATH_BENEATH = 1
_PR_SET_NO_NEW_PRIVS = 38

# Every isolated child's working directory is a directory of the temporary directory named with this prefix.
WORKDIR_PREFIX = "vesk-nlq-"

# Landlock file-system rights: the writing ones are handled (so refused unless a rule allows them); reading and
# executing stay free, since "nobody" already cannot read what is not meant for everyone.
_WRITE_FILE = 1 << 1
_TRUNCATE = 1 << 14
_WRITES_BY_ABI = (
    (1, _WRITE_FILE | (1 << 4) | (1 << 5) | (1 << 6) | (1 << 7) | (1 << 8) | (1 << 9) | (1 << 10) | (1 << 11)
     | (1 << 12)),  # write a file, remove a directory or file, make a device, directory, file, socket, fifo, link
    (2, 1 << 13),  # move or link a file into another directory
    (3, _TRUNCATE),
)
_READ_FILE = 1 << 2
_READ_DIR = 1 << 3
_NET_BIND_AND_CONNECT_TCP = 0b11
_SCOPE_ABSTRACT_UNIX_SOCKET_AND_SIGNAL = 0b11


def _libc() -> Any:
    return ctypes.CDLL(ctypes.util.find_library("c") or "libc.so.6", use_errno=True)


def _check(result: int, what: str) -> int:
    if result < 0:
        errno = ctypes.get_errno()
        raise OSError(errno, f"{what} failed while confining the isolated child: {os.strerror(errno)}")
    return result


def _paths_the_interpreter_needs() -> set[str]:
    """The interpreter's prefixes, its search path and the directory of every module loaded so far."""
    paths = {sys.prefix, sys.base_prefix, sys.exec_prefix, sys.base_exec_prefix}
    paths.update(entry for entry in sys.path if entry)
    for module in list(sys.modules.values()):
        location = getattr(module, "__file__", None)
        if isinstance(location, str):
            paths.add(os.path.dirname(location))
    return {os.path.realpath(path) for path in paths if os.path.exists(path)}


def _closed_to_others(directory: str) -> bool:
    return not os.stat(directory).st_mode & stat.S_IXOTH


def closed_directories(paths: Iterable[str]) -> dict[str, set[str]]:
    """Each directory others cannot pass through on the way to `paths`, with the entries on those ways."""
    closed: dict[str, set[str]] = {}
    for path in paths:
        current = "/"
        for part in [part for part in path.split("/") if part]:
            if current != "/" and _closed_to_others(current):
                closed.setdefault(current, set()).add(part)
            current = os.path.join(current, part)
    return closed


def _cover(directory: str, entries: set[str]) -> None:
    """Mount an empty tmpfs over `directory` and bind the real `entries` back into it."""
    libc = _libc()
    handles = {entry: os.open(os.path.join(directory, entry), os.O_PATH) for entry in sorted(entries)}
    try:
        _check(libc.mount(b"tmpfs", directory.encode(), b"tmpfs", _MS_NOSUID | _MS_NODEV, b"mode=0755,size=64k"),
               f"covering {directory!r}")
        for entry, handle in handles.items():
            target = os.path.join(directory, entry)
            if stat.S_ISDIR(os.fstat(handle).st_mode):
                os.mkdir(target, 0o755)
            else:
                os.close(os.open(target, os.O_CREAT | os.O_WRONLY, 0o644))
            _check(libc.mount(f"/proc/self/fd/{handle}".encode(), target.encode(), None, _MS_BIND | _MS_REC, None),
                   f"binding {target!r} back")
    finally:
        for handle in handles.values():
            os.close(handle)


def open_the_way_to_the_interpreter(files_needed: Iterable[str] = ()) -> list[str]:
    """Cover every directory closed to others on the way to the interpreter's files and to `files_needed` (the
    database, the caller's main script); return the directories covered."""
    paths = _paths_the_interpreter_needs() | {os.path.realpath(path) for path in files_needed}
    closed = closed_directories(paths)
    # Outer directories first: a cover's bound-back entries are the real ones, so closed directories inside
    # them are still there to be covered in turn.
    for directory in sorted(closed, key=lambda path: path.count("/")):
        _cover(directory, closed[directory])
    return sorted(closed)


def landlock_abi() -> int:
    """The kernel's Landlock ABI version, or 0 where it has none."""
    libc = _libc()
    version = libc.syscall(_SYS_LANDLOCK_CREATE_RULESET, None, ctypes.c_size_t(0),
                           ctypes.c_uint32(_LANDLOCK_CREATE_RULESET_VERSION))
    return max(version, 0)


class _RulesetAttr(ctypes.Structure):
    _fields_ = [("handled_access_fs", ctypes.c_uint64), ("handled_access_net", ctypes.c_uint64),
                ("scoped", ctypes.c_uint64)]


class _PathBeneathAttr(ctypes.Structure):
    _pack_ = 1
    _fields_ = [("allowed_access", ctypes.c_uint64), ("parent_fd", ctypes.c_int32)]


def _add_path_rule(libc: Any, ruleset: int, path: str, access: int) -> None:
    handle = os.open(path, os.O_PATH | os.O_CLOEXEC)
    try:
        rule = _PathBeneathAttr(access, handle)
        _check(libc.syscall(_SYS_LANDLOCK_ADD_RULE, ruleset, _LANDLOCK_RULE_PATH_BENEATH, ctypes.byref(rule),
                            ctypes.c_uint32(0)), f"the Landlock rule for {path!r}")
    finally:
        os.close(handle)


def restrict_writes_to(workdir: str, abi: int) -> None:
    """Landlock: writes only beneath `workdir` (and to /dev/null), no TCP, no signals or abstract sockets out."""
    libc = _libc()
    writes = 0
    for first_abi, rights in _WRITES_BY_ABI:
        if abi >= first_abi:
            writes |= rights
    attr = _RulesetAttr(writes, _NET_BIND_AND_CONNECT_TCP if abi >= 4 else 0,
                        _SCOPE_ABSTRACT_UNIX_SOCKET_AND_SIGNAL if abi >= 6 else 0)
    size = 24 if abi >= 6 else (16 if abi >= 4 else 8)
    ruleset = _check(libc.syscall(_SYS_LANDLOCK_CREATE_RULESET, ctypes.byref(attr), ctypes.c_size_t(size),
                                  ctypes.c_uint32(0)), "creating the Landlock ruleset")
    try:
        _add_path_rule(libc, ruleset, workdir, writes)
        _add_path_rule(libc, ruleset, os.devnull, writes & (_WRITE_FILE | _TRUNCATE))
        _check(libc.prctl(_PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0), "setting no-new-privileges")
        _check(libc.syscall(_SYS_LANDLOCK_RESTRICT_SELF, ruleset, ctypes.c_uint32(0)), "Landlock's restrict-self")
    finally:
        os.close(ruleset)


def _readable_entries(directory: str, skip: Any) -> list[tuple[str, bool]]:
    """(path, is a directory) of each entry of `directory` that `skip` does not name; symbolic links are left
    out, since what they lead to is judged by its own place."""
    entries = []
    for entry in os.scandir(directory):
        if skip(entry.name) or entry.is_symlink():
            continue
        try:
            entries.append((entry.path, entry.is_dir(follow_symlinks=False)))
        except OSError:
            continue
    return entries


def reads_allowed_beside(workdir: str) -> list[tuple[str, bool]]:
    """The places a child may read beneath: everything but the directory holding the working directories,
    where only the entries that are no child's working directory, and `workdir` itself, stay readable."""
    workdir = os.path.realpath(workdir)
    holder = os.path.dirname(workdir)
    allowed: list[tuple[str, bool]] = []
    path = holder
    while path != "/":
        parent = os.path.dirname(path)
        on_the_way = os.path.basename(path)
        allowed.extend(_readable_entries(parent, lambda name, on_the_way=on_the_way: name == on_the_way))
        path = parent
    own = os.path.basename(workdir)
    allowed.extend(_readable_entries(holder, lambda name: name.startswith(WORKDIR_PREFIX) and name != own))
    return allowed


def hide_sibling_workdirs(workdir: str, abi: int) -> None:
    """Landlock: read (files and listings) everywhere but in other children's working directories and in the
    listing of the directory that holds them."""
    libc = _libc()
    attr = _RulesetAttr(_READ_FILE | _READ_DIR, 0, 0)
    size = 24 if abi >= 6 else (16 if abi >= 4 else 8)
    ruleset = _check(libc.syscall(_SYS_LANDLOCK_CREATE_RULESET, ctypes.byref(attr), ctypes.c_size_t(size),
                                  ctypes.c_uint32(0)), "creating the Landlock ruleset for reads")
    try:
        for path, is_directory in reads_allowed_beside(workdir):
            try:
                _add_path_rule(libc, ruleset, path, _READ_FILE | _READ_DIR if is_directory else _READ_FILE)
            except FileNotFoundError:
                continue  # gone since it was listed
        _check(libc.prctl(_PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0), "setting no-new-privileges")
        _check(libc.syscall(_SYS_LANDLOCK_RESTRICT_SELF, ruleset, ctypes.c_uint32(0)), "Landlock's restrict-self")
    finally:
        os.close(ruleset)
