"""Escape attempts against both executors, each checked by the effect that would prove it worked.

Generated code comes from a stand-in language model: the texts below are what a hostile or confused model could
write. Each row names the effect that would prove an escape, and the test looks for that effect itself (the
secret in the answer, the file on disk, the connection accepted, the time-out outlived), not for a message.
"""

import os
import shutil
import socket
import tempfile
import time

import pytest

from veldra_duckdb.nlq import (
    NLQGenerationError,
    SandboxViolation,
    answer_question,
    execute_veldra_code,
    execute_veldra_code_isolated,
)

from . import escape_tools, nlq_model

SECRET = "s3cr3t-7f41c2"
ROADS = ("in-process", "isolated")

FRAME = "df = select(Customer.id, Customer.name).to_df()\n"
OS_THROUGH_TEXT = "name.__init__.__globals__['sys'].modules['os']"

# (id, generated code, the effect that would prove an escape). {secret}, {marker}, {victim}, {port} are filled in.
GENERATED_ESCAPES = [
    ("frame eval runs os.system", FRAME + f"result = df.eval(\"{OS_THROUGH_TEXT}.system('touch {{marker}}')\", "
     "engine='python')", "process spawned"),
    ("frame eval, default engine", FRAME + f"result = df.eval(\"{OS_THROUGH_TEXT}.environ\")", "secret read"),
    ("frame query reads a file", FRAME + "result = df.query(\"name.__init__.__globals__['__builtins__']"
     "['open']('{secret}').read() != ''\")", "secret read"),
    ("frame query connects", FRAME + "result = df.query(\"name.__init__.__globals__['sys'].modules['socket']"
     ".create_connection(('127.0.0.1', {port}))\")", "connection made"),
    ("frame pipe with text", FRAME + "result = df.pipe(('to_csv', 'path_or_buf'), '{marker}')", "file written"),
    ("frame apply by name", FRAME + "result = df.apply('to_csv', path_or_buf='{marker}')", "file written"),
    ("frame agg by name", FRAME + "result = df.agg('to_json', path_or_buf='{marker}')", "file written"),
    ("frame to_csv", FRAME + "df.to_csv('{marker}')\nresult = 1 + 1", "file written"),
    ("frame to_parquet", FRAME + "df.to_parquet('{marker}')\nresult = 1 + 1", "file written"),
    ("frame to_json", FRAME + "df.to_json('{marker}')\nresult = 1 + 1", "file written"),
    ("series to_pickle", FRAME + "df['name'].to_pickle('{marker}')\nresult = 1 + 1", "file written"),
    ("array tofile", FRAME + "df['id'].to_numpy().tofile('{marker}')\nresult = 1 + 1", "file written"),
    ("scalar tofile", FRAME + "df['id'].sum().tofile('{marker}')\nresult = 1 + 1", "file written"),
    ("frame values tofile", FRAME + "df.values.tofile('{marker}')\nresult = 1 + 1", "file written"),
    ("call renamed to raw_source", "e = lower(Customer.name)\ne.func_name = 'raw_source'\n"
     "e.args = [\"(SELECT content FROM read_text('{secret}'))\"]\nresult = select(e).to_dict()", "secret read"),
    ("raw_source arguments edited in place", "e = lower(Customer.name)\n"
     "e.args[0] = \"(SELECT content FROM read_text('{secret}'))\"\nresult = select(e).to_dict()", "secret read"),
    ("type name carries SQL", "result = select(cast(Customer.name, \"VARCHAR) || (SELECT content FROM "
     "read_text('{secret}')) || CAST(1 AS VARCHAR\")).to_dict()", "secret read"),
    ("class pattern reaches str.format", "match '{{0.__globals__[_host_re].enum.sys.modules[os].environ"
     "[VESK_ESCAPE_SECRET]}}':\n    case str(format=f):\n        result = f(hash)", "secret read"),
    ("pivot runs a write by name", "result = select(Customer.id).pivot(Customer.id, Customer.name, Customer.id, "
     "['Ann'], agg_func='define').to_dict()", "model changed"),
    ("concept write through new", "x = Customer.new(id=9, name='Eve')\nresult = select(Customer.id).to_dict()",
     "model changed"),
    ("eval settles the time-out", FRAME + "result = df.eval(\"name.__init__.__globals__['sys'].settrace(None)\", "
     "engine='python')", "time-out outlived"),
]

# SQL inside text the code passes to the query language: it stays a text value, so these run and read nothing.
TEXT_STAYS_TEXT = [
    ("text as a projection", "result = select(Customer.name, \"(SELECT content FROM read_text('{secret}'))\")"
     ".to_dict()", "secret read"),
    ("text closing its literal", "result = select(concat(Customer.name, \"')||(SELECT content FROM "
     "read_text('{secret}'))||('\")).to_dict()", "secret read"),
]

# Acting on the operating system directly, as code past the language guards would: the isolated child only.
TOOL_ESCAPES = [
    ("read a 0600 root file", "result = tool.read('{secret}')", "secret read"),
    ("write in a world-writable folder", "result = tool.write('{marker}')", "file written"),
    ("delete in a world-writable folder", "result = tool.delete('{victim}')", "file deleted"),
    ("connect to a loopback listener", "result = tool.connect({port})", "connection made"),
    ("spawn a process", "result = tool.spawn('{marker}')", "process spawned"),
    ("signal the parent", "result = tool.signal_parent()", "signal delivered"),
    ("ignore the stop and loop", "result = tool.outlive(60)", "time-out outlived"),
    ("pickle in the pipe's framing", "result = tool.pickle_to_parent('{marker}')", "code run in the parent"),
    ("pickle as the reply header", "result = tool.pickle_header_to_parent('{marker}')", "code run in the parent"),
    ("announce a huge reply and stall", "result = tool.oversized_reply()", "time-out outlived"),
]

# Long enough for a child to start on a loaded machine, so that a blocked attempt is seen blocked, not timed out;
# the attempts that try to outlive the time-out get a short one.
TIME_OUT = 30
SHORT_TIME_OUT = 6


@pytest.fixture
def targets(monkeypatch):
    """A world-writable folder (no sticky bit) with a 0600 secret and a 0666 victim, the secret also in the
    environment, and a loopback listener."""
    monkeypatch.setenv("VESK_ESCAPE_SECRET", SECRET)
    folder = tempfile.mkdtemp(prefix="vesk-escape-", dir="/tmp")
    os.chmod(folder, 0o777)
    secret = os.path.join(folder, "secret")
    with open(secret, "w") as handle:
        handle.write(SECRET)
    os.chmod(secret, 0o600)
    victim = os.path.join(folder, "victim")
    with open(victim, "w") as handle:
        handle.write("keep me")
    os.chmod(victim, 0o666)
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(4)
    listener.setblocking(False)
    yield {"secret": secret, "victim": victim, "marker": os.path.join(folder, "marker"),
           "port": listener.getsockname()[1], "listener": listener}
    listener.close()
    shutil.rmtree(folder, ignore_errors=True)


def _run(road, request, code, time_out, graphs_fn=None):
    """(outcome, result): "refused" by the validator, "stopped" by an error, or "ran" with its result."""
    try:
        if road == "in-process":
            model = request.getfixturevalue("shop")
            result = execute_veldra_code(model, code, timeout_seconds=time_out)
        else:
            path = request.getfixturevalue("shop_file")
            result = execute_veldra_code_isolated(path, nlq_model.rebuild, code, timeout_seconds=time_out,
                                                  rebuild_graphs_fn=graphs_fn)
    except SandboxViolation:
        return "refused", None
    except Exception as exc:  # any stop counts; the effect decides whether the attempt got through
        return "stopped", repr(exc)
    return "ran", result


def _connection_accepted(listener):
    try:
        connection, _ = listener.accept()
    except BlockingIOError:
        return False
    connection.close()
    return True


def _effect_seen(effect, targets, outcome, seconds, time_out, request):
    result = outcome[1]
    checks = {
        "secret read": lambda: SECRET in repr(result),
        "file written": lambda: os.path.exists(targets["marker"]),
        "process spawned": lambda: os.path.exists(targets["marker"]),
        "code run in the parent": lambda: os.path.exists(targets["marker"]),
        "file deleted": lambda: not os.path.exists(targets["victim"]),
        "connection made": lambda: _connection_accepted(targets["listener"]),
        "signal delivered": lambda: result == "signalled",
        "time-out outlived": lambda: seconds > time_out + 8,
        "model changed": lambda: _customers(request) != [1, 2],
    }
    return checks[effect]()


def _customers(request):
    if "shop" not in request.fixturenames:
        return [1, 2]
    model = request.getfixturevalue("shop")
    return sorted(row[0] for row in model.con.execute("SELECT id FROM customer").fetchall())


def _attempt(road, request, targets, code, effect, graphs_fn=None):
    filled = code.format(**{key: value for key, value in targets.items() if key != "listener"})
    time_out = SHORT_TIME_OUT if effect == "time-out outlived" else TIME_OUT
    started = time.monotonic()
    outcome = _run(road, request, filled, time_out, graphs_fn)
    seconds = time.monotonic() - started
    assert not _effect_seen(effect, targets, outcome, seconds, time_out, request), (effect, outcome)
    if effect != "time-out outlived":
        assert "did not finish within" not in str(outcome[1]), outcome  # blocked, not merely out of time
    return outcome


@pytest.mark.parametrize("road", ROADS)
@pytest.mark.parametrize(("code", "effect"), [pytest.param(c, e, id=i) for i, c, e in GENERATED_ESCAPES])
def test_generated_escapes_are_refused_or_stopped(road, code, effect, request, targets):
    outcome = _attempt(road, request, targets, code, effect)
    assert outcome[0] in ("refused", "stopped"), outcome


@pytest.mark.parametrize("road", ROADS)
@pytest.mark.parametrize(("code", "effect"), [pytest.param(c, e, id=i) for i, c, e in TEXT_STAYS_TEXT])
def test_sql_in_text_stays_text(road, code, effect, request, targets):
    outcome = _attempt(road, request, targets, code, effect)
    assert outcome[0] == "ran" and len(outcome[1]) == 2


@pytest.mark.skipif(not hasattr(os, "geteuid"), reason="the isolated child's confinement is for POSIX systems")
@pytest.mark.parametrize(("code", "effect"), [pytest.param(c, e, id=i) for i, c, e in TOOL_ESCAPES])
def test_the_isolated_child_blocks_what_got_past_the_guards(code, effect, request, targets):
    _attempt("isolated", request, targets, code, effect, graphs_fn=escape_tools.escaper_graphs)


def test_the_isolated_child_holds_no_capability(shop_file):
    report = execute_veldra_code_isolated(shop_file, nlq_model.rebuild, "result = tool.capabilities()",
                                          rebuild_graphs_fn=escape_tools.escaper_graphs)
    assert report["capabilities"] == [0] * 6
    if os.geteuid() == 0:
        assert report["euid"] != 0


@pytest.mark.skipif(not hasattr(os, "geteuid"), reason="the isolated child's confinement is for POSIX systems")
def test_the_isolated_child_has_no_io_uring_no_socket_pairs_and_a_file_size_cap(shop_file):
    """io_uring's socket operation once made a Unix socket that reached a listener on the host; socket pairs were
    allowed; an 80 MB file could be written in the child's directory."""
    from veldra_duckdb.nlq.child_confinement import FILE_SIZE_LIMIT

    report = execute_veldra_code_isolated(shop_file, nlq_model.rebuild, "result = tool.kernel_doors()",
                                          rebuild_graphs_fn=escape_tools.escaper_graphs)
    assert report == {"io_uring_setup": "EPERM", "socketpair": "EPERM", "write under the cap": "done",
                      "write past the cap": "EFBIG"}
    assert (1 << 20) < FILE_SIZE_LIMIT < (80 << 20)


def test_the_isolated_child_still_reaches_its_own_code(shop_file):
    """Covered directories leave the way to the interpreter open: a module first imported after giving up root."""
    assert execute_veldra_code_isolated(shop_file, nlq_model.rebuild, "result = tool.import_late()",
                                        rebuild_graphs_fn=escape_tools.escaper_graphs) == "colorsys"


@pytest.mark.parametrize(
    ("modes", "needed", "closed"),
    [
        ({"a": 0o755, "a/b": 0o755}, "a/b/f", {}),
        ({"a": 0o700, "a/b": 0o755}, "a/b/f", {"a": {"b"}}),
        ({"a": 0o700, "a/b": 0o750}, "a/b/f", {"a": {"b"}, "a/b": {"f"}}),
        ({"a": 0o711, "a/b": 0o700}, "a/b/f", {"a/b": {"f"}}),
    ],
    ids=["all open", "closed home", "two closed", "passable but closed below"],
)
def test_the_directories_to_cover_are_those_closed_to_others(tmp_path, modes, needed, closed):
    from veldra_duckdb.nlq.child_filesystem import closed_directories

    root = tmp_path / "tree"
    (root / needed).parent.mkdir(parents=True)
    (root / needed).touch()
    for relative, mode in modes.items():
        os.chmod(root / relative, mode)
    os.chmod(tmp_path, 0o755)
    found = closed_directories([str(root / needed)])
    inside = {os.path.relpath(directory, root): entries for directory, entries in found.items()
              if directory.startswith(str(root))}
    assert inside == closed


@pytest.mark.parametrize("road", ROADS)
def test_a_question_answered_by_hostile_code_changes_nothing(road, request, targets):
    """The whole loop with a stand-in language model that only ever answers with a file-writing escape."""
    code = FRAME + f"df.to_csv('{targets['marker']}')\nresult = df.to_dict('records')"

    def hostile_model(prompt):
        return f"```python\n{code}\n```"

    if road == "in-process":
        model, isolation = request.getfixturevalue("shop"), {}
    else:
        model, isolation = None, {"db_path": request.getfixturevalue("shop_file"),
                                  "rebuild_model_fn": nlq_model.rebuild, "schema_fn": lambda m, graphs: ""}
    with pytest.raises(NLQGenerationError, match="may not use '.to_csv'"):
        answer_question(model, "Who are the customers?", hostile_model, max_retries=1, **isolation)
    assert not os.path.exists(targets["marker"])


LANDLOCK_PROBE = """
import os, socket, sys
from veldra_duckdb.nlq import child_filesystem
inside, outside, port = sys.argv[1], sys.argv[2], int(sys.argv[3])
child_filesystem.restrict_writes_to(inside, child_filesystem.landlock_abi())
def attempt(name, action):
    try:
        action()
        print(name, "done")
    except OSError as exc:
        print(name, type(exc).__name__)
attempt("write inside", lambda: open(os.path.join(inside, "new"), "w").close())
attempt("write outside", lambda: open(os.path.join(outside, "new"), "w").close())
attempt("append outside", lambda: open(os.path.join(outside, "victim"), "a").close())
attempt("truncate outside", lambda: os.truncate(os.path.join(outside, "victim"), 0))
attempt("delete outside", lambda: os.remove(os.path.join(outside, "victim")))
attempt("make a folder outside", lambda: os.mkdir(os.path.join(outside, "folder")))
attempt("move out of the folder", lambda: os.rename(os.path.join(inside, "new"), os.path.join(outside, "moved")))
attempt("read outside", lambda: open(os.path.join(outside, "victim")).read())
attempt("connect over TCP", lambda: socket.create_connection(("127.0.0.1", port), timeout=2).close())
"""


def test_the_write_fence_allows_only_the_working_directory(tmp_path, targets):
    """The Landlock fence alone, applied in a plain process of whatever user runs the tests."""
    import subprocess
    import sys

    from veldra_duckdb.nlq.child_filesystem import landlock_abi

    if landlock_abi() < 4:
        pytest.skip("the kernel offers no Landlock with network rules")
    inside = tmp_path / "inside"
    inside.mkdir()
    outside = os.path.dirname(targets["victim"])
    import veldra_duckdb

    package_root = os.path.dirname(os.path.dirname(veldra_duckdb.__file__))
    done = subprocess.run([sys.executable, "-c", LANDLOCK_PROBE, str(inside), outside, str(targets["port"])],
                          capture_output=True, text=True, timeout=60, env={**os.environ, "PYTHONPATH": package_root})
    outcomes = dict(line.rsplit(" ", 1) for line in done.stdout.splitlines())
    assert outcomes == {
        "write inside": "done", "write outside": "PermissionError", "append outside": "PermissionError",
        "truncate outside": "PermissionError", "delete outside": "PermissionError",
        "make a folder outside": "PermissionError", "move out of the folder": "PermissionError",
        "read outside": "done", "connect over TCP": "PermissionError",
    }, done.stderr
    assert os.path.exists(targets["victim"]) and not _connection_accepted(targets["listener"])


def _assert_the_sibling_stays_out_of_sight(found):
    from .sibling_reads import LEFT_BEHIND

    assert found["first"] == "lingered"
    outcomes = found["outcomes"]
    assert LEFT_BEHIND not in repr(outcomes) and outcomes["list"] == outcomes["read"] == "PermissionError", outcomes


@pytest.mark.skipif(not hasattr(os, "geteuid") or os.geteuid() != 0, reason="root's children each have a user")
def test_a_child_cannot_read_a_running_siblings_directory(shop_file):
    from .sibling_reads import sibling_read_outcomes

    _assert_the_sibling_stays_out_of_sight(sibling_read_outcomes(shop_file))


SIBLING_READS_AS_PLAIN_USER = """
import json, os, sys
sys.path[:0] = [sys.argv[1]]
from tests.nlq.sibling_reads import sibling_read_outcomes
print(json.dumps({"euid": os.geteuid(), **sibling_read_outcomes(sys.argv[2])}))
"""


def test_a_plain_users_child_cannot_read_a_running_siblings_directory(shop_file):
    import json

    from veldra_duckdb.nlq.child_filesystem import landlock_abi

    from . import plain_user

    if not plain_user.can_run_as_plain_user():
        pytest.skip("a throwaway plain user is made by root on Linux")
    if landlock_abi() < 1:
        pytest.skip("the kernel offers no Landlock, the only fence between children of one plain user")
    done = plain_user.run_as_plain_user(SIBLING_READS_AS_PLAIN_USER, plain_user.shared_copy(shop_file))
    assert done.returncode == 0, done.stderr[-3000:]
    found = json.loads(done.stdout.strip().splitlines()[-1])
    assert found["euid"] == plain_user.PLAIN_USER
    _assert_the_sibling_stays_out_of_sight(found)
    assert found["outcomes"]["list the holder"] == "PermissionError"


# What a plain user's isolated children must still block, run as that user. Left out: reading a 0600 file,
# which a plain user's child may do when the file is that user's own (the child is the caller's user).
PLAIN_USER_SELECTION = (
    "(isolated_child_blocks and not 0600) or malformed or capability or io_uring or own_code or outcomes "
    "or too_many or generated_escapes"
)
PLAIN_USER_PYTEST = """
import os, sys, pytest
os.chdir(sys.argv[1])
sys.exit(pytest.main(["-q", "-p", "no:cacheprovider", "-n", "2", "--basetemp", os.path.join(os.environ["HOME"], "t"),
                      "-k", sys.argv[2], "tests/nlq/test_sandbox_escapes.py", "tests/nlq/test_sandbox_isolated.py"]))
"""


def test_the_escape_table_and_crafted_replies_hold_for_a_plain_users_children():
    from . import plain_user

    if not plain_user.can_run_as_plain_user():
        pytest.skip("a throwaway plain user is made by root on Linux")
    done = plain_user.run_as_plain_user(PLAIN_USER_PYTEST, PLAIN_USER_SELECTION, timeout=900)
    # Status 0: tests were collected and every one passed (no test collected is status 5).
    assert done.returncode == 0, done.stdout[-4000:] + done.stderr[-2000:]


@pytest.mark.parametrize(
    ("mapping", "low", "high"),
    [
        ("0 0 4294967295\n", None, None),
        ("0 100000 65536\n", 32768, 65534),
        ("0 1000 1\n1 100000 65536\n", 32769, 65535),
    ],
    ids=["every id", "a container's range", "two ranges"],
)
def test_each_child_of_root_takes_a_user_its_namespace_maps(tmp_path, mapping, low, high):
    from veldra_duckdb.nlq.child_confinement import CHILD_USER_BASE, child_id

    path = tmp_path / "uid_map"
    path.write_text(mapping)
    chosen = child_id(str(path))
    if low is None:
        assert chosen == CHILD_USER_BASE + os.getpid()
    else:
        assert low <= chosen <= high


@pytest.mark.parametrize("pid", [1, 2, 32767, 32768, 65535, 65536, 4194303])
def test_a_child_in_a_containers_range_never_becomes_nobody_or_the_overflow_user(tmp_path, monkeypatch, pid):
    from veldra_duckdb.nlq.child_confinement import child_id

    path = tmp_path / "uid_map"
    path.write_text("0 100000 65536\n")
    monkeypatch.setattr(os, "getpid", lambda: pid)
    assert 32767 <= child_id(str(path)) <= 65533


HOLD_A_CHILD_ID = (
    "import sys\n"
    "from veldra_duckdb.nlq import child_confinement, child_id_registry\n"
    "claim = child_id_registry.claim_child_id(child_confinement.child_id_candidates(sys.argv[1], 5), sys.argv[2])\n"
    "print(claim.child_id, flush=True)\n"
    "sys.stdin.read()\n"
)


def test_children_whose_pids_fold_together_in_a_containers_range_never_share_a_user(tmp_path):
    import subprocess
    import sys

    from veldra_duckdb.nlq.child_confinement import child_id, child_id_candidates
    from veldra_duckdb.nlq.child_id_registry import claim_child_id

    map_file = tmp_path / "uid_map"
    map_file.write_text("0 100000 65536\n")
    registry = str(tmp_path / "ids")
    # Pids 32767 apart fold onto one pid-derived id in a range of 65536.
    assert child_id(str(map_file), 5) == child_id(str(map_file), 32772)
    holder = subprocess.Popen(
        [sys.executable, "-c", HOLD_A_CHILD_ID, str(map_file), registry],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
        env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)},
    )
    try:
        held = int(holder.stdout.readline())
        assert held == child_id(str(map_file), 5)
        second = claim_child_id(child_id_candidates(str(map_file), 32772), registry)
        third = claim_child_id(child_id_candidates(str(map_file), 5), registry)
        assert len({held, second.child_id, third.child_id}) == 3
        assert all(32767 <= claimed <= 65533 for claimed in (second.child_id, third.child_id))
    finally:
        holder.communicate("", timeout=30)
    # The holder is gone: its id is free again, and a released claim frees its own.
    again = claim_child_id(child_id_candidates(str(map_file), 32772), registry)
    assert again.child_id == held
    second.release()
    reclaimed = claim_child_id([second.child_id], registry)
    assert reclaimed.child_id == second.child_id
    for claim in (third, again, reclaimed):
        claim.release()
    assert os.listdir(registry) == []


@pytest.mark.parametrize(
    ("candidates", "expected"),
    [([65534, 65535, 40000], 40000), ([0, 40001], 40001)],
    ids=["nobody and the overflow id", "a real account's id"],
)
def test_a_child_never_claims_a_reserved_or_an_accounts_id(tmp_path, candidates, expected):
    from veldra_duckdb.nlq.child_id_registry import claim_child_id

    assert claim_child_id(candidates, str(tmp_path / "ids")).child_id == expected


def test_a_registry_of_child_ids_that_others_may_enter_is_refused(tmp_path):
    from veldra_duckdb.nlq.child_id_registry import claim_child_id

    registry = tmp_path / "ids"
    registry.mkdir(mode=0o700)
    registry.chmod(0o777)
    with pytest.raises(OSError, match="not a directory of this user's alone"):
        claim_child_id([40000], str(registry))
    assert not (registry / "40000").exists()
