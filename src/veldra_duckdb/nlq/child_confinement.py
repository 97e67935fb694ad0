"""The isolated child process: how it is started clean and how it is fenced in before generated code runs.

The child is a fresh interpreter with an allow-listed environment (no keys or tokens, also not in
/proc/self/environ) whose working directory is a new private, empty temporary directory, and whose standard
output and error lead nowhere (what it prints never mixes with the caller's output). Before it connects it
takes namespaces of its own when root (network: only loopback, down; mounts; System V IPC), shows only the ways
to its own code and database (see `child_filesystem`) and, where the kernel has Landlock, may write only beneath
its working directory. After the model is rebuilt it closes its database connection to every file but the
database (DuckDB's external access and extension installs off, settings locked), takes resource limits (a file
it writes included), gives up root for a user of its own (no two running children share one, and its working
directory, of mode 0700, becomes that user's) with every capability dropped, and installs a system-call filter
that refuses new programs, new processes, tracing, every new socket (socket pairs included) and io_uring, for
every thread. A child started by a user other than root shares that user with its siblings: it hides their
working directories from itself with Landlock instead (see `child_filesystem`).
"""

from __future__ import annotations

import ctypes
import ctypes.util
import os
import pickle
import re
import resource
import shutil
import subprocess
import sys
import tempfile
import types
from collections.abc import Iterator
from typing import Any

from . import child_filesystem, child_id_registry

# Environment variables the child may inherit; anything naming a key, token, secret or password never is.
_ENV_ALLOWED = re.compile(r"^(PATH|LANG|LANGUAGE|LC_[A-Z]+|TZ|PYTHONHASHSEED|PYTHONIOENCODING|OMP_NUM_THREADS|"
                          r"OPENBLAS_[A-Z0-9_]+|VESK_PLAN_CACHE_BYTES)$")
_ENV_SECRET = re.compile(r"KEY|TOKEN|SECRET|PASSWORD|CREDENTIAL", re.IGNORECASE)

_CLONE_NEWNET = 0x40000000
_CLONE_NEWIPC = 0x08000000
_CLONE_THREAD = 0x00010000
_PR_CAPBSET_DROP = 24
_PR_CAP_AMBIENT = 47
_PR_CAP_AMBIENT_CLEAR_ALL = 4
_LINUX_CAPABILITY_VERSION_3 = 0x20080522
_ADDRESS_SPACE_HEADROOM = 4 << 30
_CPU_HEADROOM_SECONDS = 2
_OPEN_FILES = 256
# The largest file the child may write (in its working directory, the only place it may write).
FILE_SIZE_LIMIT = 64 << 20
# Counted per user across the machine; room for the threads of a child (new processes are refused by the
# system-call filter anyway), and for those of siblings that share a user when the caller is not root.
_PROCESSES = 1024
# A child started by root becomes the user of this number plus its process id: process ids are unique among
# running processes, and the range lies far above the users and subordinate ranges a system hands out.
CHILD_USER_BASE = 0x7A000000
# How far past its own id a child looks for a free one where every id is mapped (pids are unique there).
_FULL_MAP_TRIES = 1 << 16
# The (user, group) the parent claimed for this child, received before it runs anything of the caller's.
_claimed_ids: tuple[int, int] | None = None

_CLONE_NEWNS = 0x00020000
_MS_REC = 16384
_MS_PRIVATE = 1 << 18

# Namespaces are taken first, before any import starts a thread: a namespace taken later would hold only the
# thread that took it (and the threads it starts), not those already running. A failure is reported by
# `child_main` in the reply.
_CHILD_PROGRAM = (
    "import ctypes, os, sys\n"
    "from multiprocessing.connection import Connection\n"
    "namespace_error = None\n"
    "if os.geteuid() == 0:\n"
    "    libc = ctypes.CDLL(None, use_errno=True)\n"
    "    if libc.unshare({namespaces}) != 0 or libc.mount(None, b'/', None, {private}, None) != 0:\n"
    "        namespace_error = os.strerror(ctypes.get_errno())\n"
    "conn = Connection({fd})\n"
    "sys.path[:] = conn.recv()\n"
    "from veldra_duckdb.nlq.child_confinement import child_main\n"
    "child_main(conn, namespace_error)\n"
)


def _child_program(fd: int) -> str:
    """The child's program: network, IPC and mount namespaces of its own when root, its mounts made private so
    that nothing it mounts reaches the host, then `child_main` on the pipe `fd`."""
    namespaces = _CLONE_NEWNET | _CLONE_NEWIPC | _CLONE_NEWNS
    return _CHILD_PROGRAM.format(fd=fd, namespaces=namespaces, private=_MS_REC | _MS_PRIVATE)


def child_environment(environ: Any = None) -> dict[str, str]:
    """The allow-listed part of `environ` (default: this process's environment)."""
    source = os.environ if environ is None else environ
    return {
        name: value
        for name, value in source.items()
        if _ENV_ALLOWED.match(name) is not None and _ENV_SECRET.search(name) is None
    }


class _ChildProcess:
    """A started child with the process operations the isolated executor uses; removes its directory and
    lets go of its user id when reaped."""

    def __init__(self, popen: subprocess.Popen, workdir: str, id_claim: Any = None) -> None:
        self._popen = popen
        self._workdir = workdir
        self._id_claim = id_claim

    def is_alive(self) -> bool:
        return self._popen.poll() is None

    def terminate(self) -> None:
        self._popen.terminate()

    def kill(self) -> None:
        self._popen.kill()

    def join(self, timeout: float | None = None) -> None:
        try:
            self._popen.wait(timeout)
        except subprocess.TimeoutExpired:
            return
        shutil.rmtree(self._workdir, ignore_errors=True)
        if self._id_claim is not None:
            # Only now that the child is gone may another take its user.
            self._id_claim.release()
            self._id_claim = None

    @property
    def exitcode(self) -> int | None:
        return self._popen.poll()


def child_arguments(db_path: str, rebuild_model_fn: Any, code: str, rebuild_graphs_fn: Any = None) -> bytes:
    """The child's arguments as it receives them; `TypeError` naming the function a child could not import."""
    for name, function in (("rebuild_model_fn", rebuild_model_fn), ("rebuild_graphs_fn", rebuild_graphs_fn)):
        try:
            from_main = _name_from_main_script(function)
        except Exception:
            from_main = None  # not picklable: said below
        if from_main is not None:
            # The child is a fresh interpreter whose main module is its own: the caller's script is not there.
            raise TypeError(
                f"{name} must be a plain module-level function that the isolated child process can import; "
                f"{from_main!r} is defined in the main script ('__main__'), "
                "which the child does not run: define it in an importable module (a file of its own that the "
                "script imports) and pass it from there"
            )
        try:
            pickle.dumps(function)
        except Exception as exc:
            raise TypeError(
                f"{name} must be a plain module-level function that the isolated child process can import; "
                f"{function!r} is not ({type(exc).__name__}: {exc})"
            ) from exc
    return pickle.dumps((db_path, rebuild_model_fn, code, rebuild_graphs_fn))


class _FoundInMainScript(Exception):
    def __init__(self, named: Any) -> None:
        super().__init__(named)
        self.named = named


class _MainScriptFinder(pickle.Pickler):
    """Pickles into nothing, stopping at the first function or class of the main script it would name (one
    wrapped in a partial or held by an object included)."""

    def persistent_id(self, obj: Any) -> None:
        if isinstance(obj, (type, types.FunctionType)) and getattr(obj, "__module__", None) in _MAIN_MODULES:
            raise _FoundInMainScript(getattr(obj, "__qualname__", obj))


def _name_from_main_script(function: Any) -> Any:
    """The qualified name of the main script's function or class that pickling `function` would name, or None."""
    import io

    try:
        _MainScriptFinder(io.BytesIO()).dump(function)
    except _FoundInMainScript as found:
        return found.named
    return None


def start_confined_child(parent_conn: Any, child_conn: Any, arguments: bytes) -> _ChildProcess:
    """Start a fresh interpreter holding only `child_conn`, and send it the search path and its arguments (as
    `child_arguments` made them).

    Its standard output and error lead nowhere: what the child or generated code prints must not mix with what
    the caller writes on its own (such as the command line's JSON answer)."""
    workdir = tempfile.mkdtemp(prefix=child_filesystem.WORKDIR_PREFIX)
    environment = child_environment()
    environment.update(HOME=workdir, TMPDIR=workdir)
    fd = child_conn.fileno()
    try:
        popen = subprocess.Popen(
            [sys.executable, "-I", "-c", _child_program(fd)],
            env=environment,
            cwd=workdir,
            pass_fds=(fd,),
            stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
            close_fds=True,
        )
    except BaseException:
        shutil.rmtree(workdir, ignore_errors=True)
        raise
    finally:
        child_conn.close()
    id_claim = ids = None
    if os.geteuid() == 0:
        # The parent holds the claim, not the child: code the child runs cannot let go of it early.
        try:
            id_claim, group = claim_child_ids(popen.pid)
        except BaseException:
            popen.kill()
            popen.wait()
            shutil.rmtree(workdir, ignore_errors=True)
            raise
        ids = (id_claim.child_id, group)
    parent_conn.send([os.path.abspath(entry) if entry else os.getcwd() for entry in sys.path])
    parent_conn.send_bytes(arguments)
    parent_conn.send(ids)
    return _ChildProcess(popen, workdir, id_claim)


def child_main(conn: Any, namespace_error: Any = None) -> None:
    """Entry of the child: take namespaces and the arguments, fence the file system, run the worker.

    The file-system fences come before the database is opened, so that every thread DuckDB starts is bound by
    them too (Landlock binds the thread that applies it and the threads it starts later).
    """
    global _claimed_ids
    from . import child_reply
    from .error_text import exception_text
    from .sandbox import _isolated_worker

    try:
        if namespace_error is not None:
            raise OSError(f"namespaces of its own could not be taken: {namespace_error}")
        db_path, rebuild_model_fn, code, rebuild_graphs_fn = _load_arguments(conn.recv_bytes())
        _claimed_ids = conn.recv()
        needed = (db_path, db_path + ".wal", os.getcwd())
        _fence_file_system([path for path in needed if path and os.path.exists(path)])
    except Exception as exc:
        # Nothing of the generated code has run: say why the child could not be fenced in, and stop.
        text = f"{type(exc).__name__}: the isolated child could not confine itself: {exception_text(exc)}"
        child_reply.write_message(conn.fileno(), child_reply.failure_message("error", text))
        conn.close()
        return
    _isolated_worker(db_path, rebuild_model_fn, code, conn, rebuild_graphs_fn)


def _fence_file_system(files_needed: list) -> None:
    """When root, show only the ways to the interpreter and `files_needed`; then, with Landlock, write only here
    and, when not root, read no sibling's working directory."""
    if os.geteuid() == 0:
        child_filesystem.open_the_way_to_the_interpreter(files_needed)
    abi = child_filesystem.landlock_abi()
    if abi > 0:
        child_filesystem.restrict_writes_to(os.getcwd(), abi)
        if os.geteuid() != 0:
            # Siblings run as this same user: only Landlock keeps their directories out of reach.
            child_filesystem.hide_sibling_workdirs(os.getcwd(), abi)


_MAIN_MODULES = ("__main__", "__mp_main__")


class _ArgumentUnpickler(pickle.Unpickler):
    """Never takes a name from this interpreter's own main module, which is not the caller's."""

    def find_class(self, module: str, name: str) -> Any:
        if module in _MAIN_MODULES:
            raise pickle.UnpicklingError(f"{name!r} names the caller's main script, which this child does not run")
        return super().find_class(module, name)


def _load_arguments(payload: bytes) -> tuple:
    import io

    return _ArgumentUnpickler(io.BytesIO(payload)).load()


def _mapped_ranges(map_file: str) -> list[tuple[int, int]]:
    """(first, count) of each range of ids this process's user namespace maps."""
    try:
        with open(map_file) as handle:
            return [(int(fields[0]), int(fields[2])) for fields in (line.split() for line in handle) if len(fields) == 3]
    except OSError:
        return [(0, 1 << 32)]


def child_id_candidates(map_file: str, pid: int | None = None) -> Iterator[int]:
    """The ids a child of process id `pid` (default this process's) may take, its own first (see `child_id`),
    then the next ones: where the namespace maps few ids, pids fold onto the same id, and the running children
    must not share one (see `child_id_registry`)."""
    pid = os.getpid() if pid is None else pid
    wanted = CHILD_USER_BASE + pid
    ranges = _mapped_ranges(map_file)
    if any(first <= wanted < first + count for first, count in ranges):
        for candidate in range(wanted, wanted + _FULL_MAP_TRIES):
            if any(first <= candidate < first + count for first, count in ranges):
                yield candidate
        return
    first, count = max(ranges, key=lambda item: item[1])
    usable = max((count - 2) // 2, 1)
    for step in range(usable):
        yield first + count - 3 - (pid + step) % usable


def child_id(map_file: str, pid: int | None = None) -> int:
    """A user (or group) number of this child's own: `CHILD_USER_BASE` plus its process id where the namespace
    maps it; in a namespace mapping fewer ids (a container), one from the top half of its largest range, below
    the range's last two ids (65534 of 0-65535 is "nobody", 65535 the id the kernel shows for an unmapped one)."""
    return next(child_id_candidates(map_file, pid))


def claim_child_ids(pid: int, registry: str | None = None) -> tuple[child_id_registry.ChildIdClaim, int]:
    """Claim the user of the child `pid` among those of the running children, and pick its group: the same
    number where the group map holds it."""
    claim = child_id_registry.claim_child_id(child_id_candidates("/proc/self/uid_map", pid), registry)
    group_ranges = _mapped_ranges("/proc/self/gid_map")
    if any(first <= claim.child_id < first + count for first, count in group_ranges):
        return claim, claim.child_id
    return claim, child_id("/proc/self/gid_map", pid)


def child_user_id() -> int:
    """The user a child started by root becomes: one of its own, free of every other file's owner."""
    if _claimed_ids is not None:
        return _claimed_ids[0]
    return child_id("/proc/self/uid_map")


def _libc() -> Any:
    return ctypes.CDLL(ctypes.util.find_library("c") or "libc.so.6", use_errno=True)


def _capabilities() -> tuple[int, int, int]:
    """The effective, permitted and inheritable capability sets of the calling thread (low 32 bits)."""
    header = (ctypes.c_uint32 * 2)(_LINUX_CAPABILITY_VERSION_3, 0)
    data = (ctypes.c_uint32 * 6)()
    if _libc().capget(header, data) != 0:
        raise OSError(ctypes.get_errno(), "capget failed while confining the child")
    return data[0] | data[3], data[1] | data[4], data[2] | data[5]


def _drop_root() -> None:
    """Become a user of this child's own with every capability gone: bounding and ambient sets emptied, the
    working directory handed to that user, then the user changed.

    Changing the user from root clears the permitted and effective sets of every thread (the C library applies
    it to all of them); nothing is kept, so the child reads only what everybody may read, and its own directory,
    which no other child's user may enter.
    """
    uid = child_user_id()
    gid = child_id("/proc/self/gid_map") if _claimed_ids is None else _claimed_ids[1]
    os.chown(os.getcwd(), uid, gid)
    libc = _libc()
    with open("/proc/sys/kernel/cap_last_cap") as handle:
        last_capability = int(handle.read())
    libc.prctl(_PR_CAP_AMBIENT, _PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0)
    for capability in range(last_capability + 1):
        if libc.prctl(_PR_CAPBSET_DROP, capability, 0, 0, 0) != 0:
            raise OSError(ctypes.get_errno(), f"dropping capability {capability} from the bounding set failed")
    os.setgroups([])
    os.setgid(gid)
    os.setuid(uid)
    if any(_capabilities()):
        raise OSError("the isolated child still holds capabilities after giving up root")


def lower_limit(limit: int, soft: int, hard: int | None = None) -> tuple[int, int]:
    """Set `limit` to `soft` and `hard` (default `soft`), each kept at what is inherited where that is stricter:
    a process may lower its hard limits, never raise them. Returns the limits set."""
    hard = soft if hard is None else hard
    inherited_soft, inherited_hard = resource.getrlimit(limit)
    if inherited_hard != resource.RLIM_INFINITY:
        hard = min(hard, inherited_hard)
    if inherited_soft != resource.RLIM_INFINITY:
        soft = min(soft, inherited_soft)
    limits = (min(soft, hard), hard)
    resource.setrlimit(limit, limits)
    return limits


def _set_limits(run_seconds: float) -> None:
    with open("/proc/self/status") as status:
        fields = dict(line.split(":", 1) for line in status if ":" in line)
    mapped = int(fields["VmSize"].split()[0]) * 1024
    for limit in (resource.RLIMIT_AS, resource.RLIMIT_DATA):
        lower_limit(limit, mapped + _ADDRESS_SPACE_HEADROOM)
    usage = resource.getrusage(resource.RUSAGE_SELF)
    cpu = int(usage.ru_utime + usage.ru_stime + run_seconds + _CPU_HEADROOM_SECONDS) + 1
    lower_limit(resource.RLIMIT_CPU, cpu, cpu + 1)
    lower_limit(resource.RLIMIT_NOFILE, _OPEN_FILES)
    lower_limit(resource.RLIMIT_FSIZE, FILE_SIZE_LIMIT)
    lower_limit(resource.RLIMIT_NPROC, _PROCESSES)


def _install_syscall_filter() -> None:
    """Refuse execve, fork, process-creating clone, ptrace, new sockets of any family (socket pairs included)
    and io_uring, whose operations open sockets and files past the rules for the calls themselves, in every
    thread."""
    seccomp = ctypes.CDLL(ctypes.util.find_library("seccomp") or "libseccomp.so.2", use_errno=True)
    seccomp.seccomp_init.restype = ctypes.c_void_p
    seccomp.seccomp_init.argtypes = [ctypes.c_uint32]
    seccomp.seccomp_rule_add_array.argtypes = [
        ctypes.c_void_p, ctypes.c_uint32, ctypes.c_int, ctypes.c_uint, ctypes.c_void_p
    ]
    seccomp.seccomp_attr_set.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_uint32]
    seccomp.seccomp_load.argtypes = [ctypes.c_void_p]
    seccomp.seccomp_release.argtypes = [ctypes.c_void_p]
    seccomp.seccomp_syscall_resolve_name.argtypes = [ctypes.c_char_p]

    class _ArgCompare(ctypes.Structure):
        _fields_ = [("arg", ctypes.c_uint), ("op", ctypes.c_int), ("datum_a", ctypes.c_uint64),
                    ("datum_b", ctypes.c_uint64)]

    allow, deny, no_such_call = 0x7FFF0000, 0x00050000 | 1, 0x00050000 | 38  # ALLOW, ERRNO(EPERM), ERRNO(ENOSYS)
    compare_masked_equal = 7
    context = seccomp.seccomp_init(allow)
    if not context:
        raise OSError("the system-call filter could not be created")
    try:
        seccomp.seccomp_attr_set(context, 4, 1)  # apply to every thread of the process

        def rule(action: int, name: str, *comparisons: tuple) -> None:
            number = seccomp.seccomp_syscall_resolve_name(name.encode())
            if number < 0:
                return
            array = (_ArgCompare * max(len(comparisons), 1))(*[_ArgCompare(*c) for c in comparisons])
            if seccomp.seccomp_rule_add_array(context, action, number, len(comparisons), array) != 0:
                raise OSError(f"the system-call filter refused its rule for {name}")

        for name in ("execve", "execveat", "fork", "vfork", "ptrace", "process_vm_readv", "process_vm_writev"):
            rule(deny, name)
        rule(deny, "clone", (0, compare_masked_equal, _CLONE_THREAD, 0))
        rule(no_such_call, "clone3")  # threads fall back to clone, which the rule above lets through
        for name in ("socket", "socketpair", "io_uring_setup", "io_uring_enter", "io_uring_register"):
            rule(deny, name)
        if seccomp.seccomp_load(context) != 0:
            raise OSError("the system-call filter could not be installed")
    finally:
        seccomp.seccomp_release(context)


def _close_database_to_files(connection: Any) -> None:
    """No file but the open database from here on: DuckDB's readers, writers and globs are refused, and no
    extension is installed or loaded on demand."""
    if connection is not None:
        connection.execute("SET autoinstall_known_extensions = false")
        connection.execute("SET autoload_known_extensions = false")
        connection.execute("SET enable_external_access = false")
        connection.execute("SET lock_configuration = true")


def confine_after_setup(connection: Any = None, run_seconds: float = 30) -> None:
    """External access off, limits, "nobody" without capabilities, the system-call filter: the last steps before
    generated code runs."""
    _close_database_to_files(connection)
    _set_limits(run_seconds)
    if os.geteuid() == 0:
        _drop_root()
    _install_syscall_filter()


def child_failure_hint(process: Any) -> str:
    """A sentence naming the resource limit that ended a child, when its exit code tells one."""
    import signal

    if process.exitcode == -signal.SIGXCPU:
        return " (it used up its CPU time limit)"
    if process.exitcode == -signal.SIGKILL:
        return " (it was killed, possibly for exceeding its memory limit)"
    return ""
