"""Vetting and running generated code: the static validator, the restricted namespace and the two executors.

The validator is a lint that turns away the plainly dangerous; the boundary is the isolated child process, which
runs the code on a read-only connection with a clean environment, resource limits, no network and a system-call
filter. In-process runs are for trusted settings: they have a time-out that generated code cannot swallow, and that
answers the caller on time even while the code sits in a native call, but they share the caller's process and model.
"""

from __future__ import annotations

import ast
import multiprocessing
import os
import sys
import threading
import time
from typing import Any, Self

from ..std import aggregates as _aggregates_module
from ..std import numbers as _numbers_module
from .own_thread_run import RunTimedOut, run_on_own_thread
from .type_words import core_types_only


class SandboxViolation(Exception):
    """The generated code failed the static check; none of it ran."""


class SandboxExecutionError(Exception):
    """The code passed the static check, but its run was stopped or rejected."""


# Exception handling and with-blocks are refused too: they could swallow the time-out's stop. Match statements
# are refused because a class pattern reads attributes by names the syntax tree holds as plain text (a string's
# `format` among them), out of reach of the attribute rules and of the run-time allow-lists.
_FORBIDDEN_NODE_TYPES = (
    ast.Import,
    ast.ImportFrom,
    ast.FunctionDef,
    ast.AsyncFunctionDef,
    ast.ClassDef,
    ast.Lambda,
    ast.Global,
    ast.Nonlocal,
    ast.Delete,
    ast.Try,
    ast.TryStar,
    ast.With,
    ast.AsyncWith,
    ast.Match,
)

# Members of the library's own objects that generated code must not reach, the formatting methods, and the
# frame, generator and traceback links through which code could climb to its caller's globals and built-ins.
_FORBIDDEN_ATTRS = frozenset(
    {
        "Concept", "Enum", "Property", "Relationship", "Table", "aggregator", "bind_name", "check_requirements",
        "column_name", "con", "data", "define", "directed", "exec_gql", "exec_sql", "extends", "flush_and_evaluate",
        "flush_pending_rules", "format", "format_map", "identify_by", "lookup", "mapped_to", "model", "new",
        "partition_by", "partitions", "path", "prop_obj", "properties", "register_fks", "require", "semiring",
        "sql_type", "table_name", "to_identity", "weighted",
        "gi_frame", "gi_code", "cr_frame", "ag_frame", "f_back", "f_globals", "f_locals", "f_builtins", "f_code",
        "tb_frame", "tb_next", "mro",
    }
)  # fmt: skip

_FORBIDDEN_CALLS = frozenset(
    {
        "__import__", "breakpoint", "compile", "delattr", "dir", "eval", "exec", "exit", "getattr", "globals",
        "help", "input", "locals", "memoryview", "open", "quit", "setattr", "vars",
    }
)  # fmt: skip

_FORMAT_CALLS = ("format", "format_map")

_BARE_LITERAL_MESSAGE = (
    "'result' is assigned a bare literal value, not the output of a real query -- this looks like a guess at what "
    "the answer might be, not a computed one. Build the answer with real calls, e.g. "
    "`result = select(...).where(...).to_dict()`."
)


class _SafetyVisitor(ast.NodeVisitor):
    """One walk of the syntax tree that records every breach of the deny rules."""

    def __init__(self) -> None:
        self.violations: list[str] = []
        self.result_is_bare_literal = False

    def generic_visit(self, node: ast.AST) -> None:
        if isinstance(node, _FORBIDDEN_NODE_TYPES):
            line = getattr(node, "lineno", "?")
            self.violations.append(f"{type(node).__name__} is not allowed at line {line}")
            return
        super().generic_visit(node)

    def visit_Name(self, node: ast.Name) -> None:
        if node.id.startswith("_"):
            self.violations.append(f"reference to '{node.id}' is not allowed at line {node.lineno}")
        self.generic_visit(node)

    @staticmethod
    def _is_bare_literal(node: ast.AST | None) -> bool:
        if isinstance(node, ast.Constant):
            return True
        if isinstance(node, (ast.List, ast.Tuple, ast.Set)):
            return all(_SafetyVisitor._is_bare_literal(element) for element in node.elts)
        if isinstance(node, ast.Dict):
            return all(
                (key is None or _SafetyVisitor._is_bare_literal(key)) and _SafetyVisitor._is_bare_literal(value)
                for key, value in zip(node.keys, node.values)
            )
        return False

    def visit_Assign(self, node: ast.Assign) -> None:
        if any(isinstance(target, ast.Name) and target.id == "result" for target in node.targets):
            self.result_is_bare_literal = _SafetyVisitor._is_bare_literal(node.value)
        self.generic_visit(node)

    def visit_Attribute(self, node: ast.Attribute) -> None:
        if node.attr.startswith("_") or node.attr in _FORBIDDEN_ATTRS:
            self.violations.append(f"attribute access '.{node.attr}' is not allowed at line {node.lineno}")
        elif not isinstance(node.ctx, ast.Load):
            # Rebinding a field of a library object (a call's function name, its arguments) changes what the
            # library runs; generated code only reads.
            self.violations.append(f"assignment to attribute '.{node.attr}' is not allowed at line {node.lineno}")
        self.generic_visit(node)

    def visit_Subscript(self, node: ast.Subscript) -> None:
        key = node.slice
        if isinstance(key, ast.Constant) and isinstance(key.value, str):
            if key.value.startswith("_") or key.value in _FORBIDDEN_ATTRS:
                self.violations.append(f"subscript access ['{key.value}'] is not allowed at line {node.lineno}")
        self.generic_visit(node)

    def visit_Call(self, node: ast.Call) -> None:
        func = node.func
        if isinstance(func, ast.Name) and func.id in _FORBIDDEN_CALLS:
            self.violations.append(f"call to '{func.id}()' is not allowed at line {node.lineno}")
        elif isinstance(func, ast.Attribute) and func.attr in _FORMAT_CALLS:
            self.violations.append(f"call to '.{func.attr}(...)' is not allowed at line {node.lineno}")
        self.generic_visit(node)


def validate_generated_code(code: str) -> ast.Module:
    """Parse `code` and check it against the deny rules; return its syntax tree or raise `SandboxViolation`."""
    try:
        tree = ast.parse(code, mode="exec")
    except SyntaxError as exc:
        raise SandboxViolation(f"generated code is not valid Python: {exc}") from exc
    visitor = _SafetyVisitor()
    visitor.visit(tree)
    if visitor.violations:
        raise SandboxViolation("; ".join(visitor.violations))
    if visitor.result_is_bare_literal:
        raise SandboxViolation(_BARE_LITERAL_MESSAGE)
    return tree


# ---------------------------------------------------------------------------------------------------------------
# The restricted namespace

_SAFE_BUILTINS = {
    "len": len, "range": range, "list": list, "dict": dict, "tuple": tuple, "set": set, "str": str, "int": int,
    "float": float, "bool": bool, "sorted": sorted, "enumerate": enumerate, "zip": zip, "True": True,
    "False": False, "None": None,
}  # fmt: skip

_TOP_LEVEL_DSL_NAMES = (
    "select", "where", "not_", "not_sql", "union", "intersect", "except_", "alias", "distinct", "count", "sum",
    "min", "max", "avg", "per", "exists", "not_exists",
)  # fmt: skip

_PRIMITIVE_TYPE_NAMES = ("Float", "Integer", "String", "Boolean", "Date", "DateTime")

_AGGREGATE_NAMES = ("per", *_aggregates_module.PUBLIC_NAMES)

_DATETIME_NAMES = (
    "date", "datetime", "year", "month", "day", "days", "hours", "minutes", "seconds", "milliseconds",
    "microseconds", "weeks", "months", "years", "now", "current_date", "current_time", "date_trunc", "date_diff",
    "age", "epoch", "strftime", "strptime",
)  # fmt: skip

_MATH_NAMES = (
    "clip", "round", "floor", "ceil", "abs", "sqrt", "pow", "exp", "sin", "cos", "tan", "asin", "acos", "atan",
    "sinh", "cosh", "tanh", "factorial", "isnan", "isinf", "log", "maximum", "minimum", "modulo", "coalesce",
    "haversine", "isclose", "ln", "log10", "log2", "radians", "degrees", "pi", "sign", "acosh", "asinh", "atanh",
    "random", "cbrt", "cot", "acot", "coth", "acoth", "gamma", "lgamma", "urand", "bitwise_and", "bitwise_or",
    "bitwise_xor", "bitwise_not", "bitwise_shift_left", "bitwise_shift_right", "least", "greatest",
)  # fmt: skip

_STRINGS_NAMES = (
    "concat", "length", "lower", "upper", "strip", "join", "replace", "like", "startswith", "endswith",
    "split_part", "contains", "substring", "levenshtein", "split", "regex_match", "soundex", "instr", "left",
    "right", "lpad", "rpad", "trim", "ltrim", "rtrim", "reverse", "repeat", "ascii", "chr", "ilike", "glob", "md5",
    "sha256",
)  # fmt: skip

_NUMBERS_NAMES = tuple(_numbers_module.PUBLIC_NAMES)

# Casts whose type name could name an extension's type, which DuckDB would install and load on the spot.
_CASTS = ("cast", "try_cast")


def build_restricted_namespace(model: Any, graphs: Any = None) -> dict:
    """The only names generated code can reach: 16 built-ins, the query language, the model's concepts, graphs."""
    import veldra_duckdb as root

    from ..semantic_helpers import concat as _concat_queries
    from ..std import datetime as datetime_module
    from ..std import math as math_module
    from ..std import strings as strings_module
    from ..union_query import UnionQuery

    namespace: dict[str, Any] = {"__builtins__": dict(_SAFE_BUILTINS)}
    for name in _TOP_LEVEL_DSL_NAMES:
        namespace[name] = getattr(root, name)
    from ..types import Type

    for name in _PRIMITIVE_TYPE_NAMES:
        role = getattr(root, name)
        namespace[name] = Type(role.name, role.sql_type)
    namespace["UnionQuery"] = UnionQuery
    namespace["union_all"] = _concat_queries
    for module, names in (
        (_aggregates_module, _AGGREGATE_NAMES),
        (datetime_module, _DATETIME_NAMES),
        (math_module, _MATH_NAMES),
        (strings_module, _STRINGS_NAMES),
        (_numbers_module, _NUMBERS_NAMES),
    ):
        for name in names:
            namespace[name] = getattr(module, name)
    for name in _CASTS:
        namespace[name] = core_types_only(namespace[name])
    for name, concept in model.concept_index.items():
        namespace[name] = concept
    if graphs:
        for name, graph in graphs.items():
            namespace[name] = graph
    return namespace


# ---------------------------------------------------------------------------------------------------------------
# In-process execution


def _timeout_message(seconds: Any) -> str:
    return f"generated query did not finish within {seconds}s"


class _LineDeadline:
    """Stops generated code at the first line it reaches once its time is up or its run was given up.

    A line tracer on the generated code's own frames raises the time-out there; generated code has no exception
    handling or with-blocks, so nothing in it can swallow the stop. It binds the thread that enters it.
    """

    def __init__(self, timeout_seconds: Any) -> None:
        self._seconds = timeout_seconds
        self._deadline = time.monotonic() + float(timeout_seconds)
        self._expired = False
        self._previous_trace: Any = None

    def expire(self) -> None:
        """Stop the code at its next line, however much time is left."""
        self._expired = True

    def __enter__(self) -> Self:
        self._previous_trace = sys.gettrace()
        sys.settrace(self._trace_calls)
        return self

    def _stop_if_expired(self) -> None:
        if self._expired or time.monotonic() >= self._deadline:
            self._expired = True
            raise SandboxExecutionError(_timeout_message(self._seconds))

    def _trace_lines(self, frame: Any, event: str, arg: Any) -> Any:
        if event == "line":
            self._stop_if_expired()
        return self._trace_lines

    def _trace_calls(self, frame: Any, event: str, arg: Any) -> Any:
        if frame.f_code.co_filename != _GENERATED_FILE_NAME:
            return None
        self._stop_if_expired()
        return self._trace_lines

    def __exit__(self, exc_type: Any, exc_val: Any, exc_tb: Any) -> bool:
        sys.settrace(self._previous_trace)
        return False


def _run_generated(model: Any, compiled: Any, namespace: dict, deadline: _LineDeadline | None) -> None:
    """Execute the compiled code with `model` as this thread's active model, its members read-only."""
    from .. import query
    from ..concept_helpers import members_read_only

    try:
        previous_active_model = query.get_active_model()
    except ValueError:
        previous_active_model = None
    query.set_active_model(model)
    try:
        # Answering a question only reads: a member the schema lacks is an error, never a new declaration.
        with members_read_only():
            if deadline is None:
                exec(compiled, namespace)
            else:
                with deadline:
                    exec(compiled, namespace)
    finally:
        if previous_active_model is not None:
            query.set_active_model(previous_active_model)


def _adopt_if_none_active(model: Any) -> None:
    """Make `model` the calling thread's active model when it has none, as a run on this thread leaves it; a
    timed run executes on a thread of its own, which the caller's thread does not see."""
    from .. import query

    try:
        query.get_active_model()
    except ValueError:
        query.set_active_model(model)


def _run_timed(model: Any, compiled: Any, namespace: dict, timeout_seconds: Any) -> None:
    """Run the code on a thread of its own and raise the time-out at ``timeout_seconds``, whatever it is doing.

    At the time-out the code is stopped at its next line, the statement it runs on the model's connection is
    interrupted and every later one refused, so the caller's next statement finds the connection free as soon as
    that one ends; a native call that ignores interrupts goes on, on the abandoned thread, until it returns. A
    transaction the caller has open is lent to the run and taken back when the run ends or is given up.
    """
    con = getattr(model, "con", None)
    lock = con.statement_lock() if hasattr(con, "statement_lock") else None
    caller = threading.current_thread()
    deadline = _LineDeadline(timeout_seconds)

    def work() -> None:
        runner = threading.current_thread()
        lent = lock is not None and lock.lend_transaction(caller, runner)
        try:
            _run_generated(model, compiled, namespace, deadline)
        finally:
            if lent:
                lock.take_back_transaction(runner, caller)
            if lock is not None:
                lock.forget_refused(runner)

    def stop(runner: threading.Thread) -> None:
        deadline.expire()
        stop_statements = getattr(con, "stop_statements_of", None)
        if stop_statements is not None:
            stop_statements(runner)
        else:
            _interrupt_connection(con)
        if lock is not None:
            lock.take_back_transaction(runner, caller)

    try:
        run_on_own_thread(work, float(timeout_seconds), stop)
    except RunTimedOut:
        raise SandboxExecutionError(_timeout_message(timeout_seconds)) from None


def _interrupt_connection(con: Any) -> None:
    interrupt = getattr(con, "interrupt", None)
    if interrupt is None:
        return
    try:
        interrupt()
    except Exception:
        pass  # nothing was running on the connection: the line tracer stops the code


_GENERATED_FILE_NAME = "<nlq-generated>"
_MISSING_RESULT_MESSAGE = (
    "generated code must assign its final, materialized answer to a variable named 'result' "
    "(e.g. `result = select(...).where(...).to_dict()`)"
)


def execute_veldra_code(model: Any, code: str, timeout_seconds: Any = 30, graphs: Any = None) -> Any:
    """Run generated code against `model` in a restricted namespace and return what it bound to `result`.

    Every attribute the code reads and every object it stores items in is checked against the allow-lists of
    `namespace_access` while it runs. Raises `SandboxViolation` when the code fails the static check,
    `SandboxExecutionError` on the time-out, on an attribute or store the allow-lists refuse, on members or concept
    names the run changed, or when `result` is missing; the code's own errors pass unchanged.

    With a time-out the code runs on a thread of its own and the time-out is raised at ``timeout_seconds`` whatever
    the code is doing (see `_run_timed`); with None it runs on the caller's thread, without a time-out.
    """
    from . import namespace_access

    tree = namespace_access.guard_tree(validate_generated_code(code))
    namespace = build_restricted_namespace(model, graphs=graphs)
    namespace.update(namespace_access.guard_names(namespace_access.AccessGuard(graphs.values() if graphs else ())))
    known_properties_before = {name: set(c.properties.keys()) for name, c in model.concept_index.items()}
    concept_names_before = {name: c._concept_name for name, c in model.concept_index.items()}
    compiled = compile(tree, _GENERATED_FILE_NAME, "exec")
    if timeout_seconds is None:
        _run_generated(model, compiled, namespace, None)
    else:
        _adopt_if_none_active(model)
        _run_timed(model, compiled, namespace, timeout_seconds)

    property_entries = []
    for name, concept in model.concept_index.items():
        if name not in known_properties_before:
            continue
        added = set(concept.properties.keys()) - known_properties_before[name]
        if added:
            property_entries.append(name + ".{" + ", ".join(sorted(added)) + "}")
    if property_entries:
        raise SandboxExecutionError(
            "generated code referenced propert(y/ies) not declared in the schema: "
            + "; ".join(property_entries)
            + ". Only reference names shown in the schema."
        )
    identity_entries = []
    for name, concept in model.concept_index.items():
        if name not in concept_names_before:
            continue
        if concept._concept_name != concept_names_before[name]:
            identity_entries.append(f"{name} -> {concept._concept_name}")
            concept._concept_name = concept_names_before[name]
    if identity_entries:
        raise SandboxExecutionError(
            "generated code changed a concept's identity: "
            + "; ".join(identity_entries)
            + ". Only reference concepts by the names shown in the schema."
        )
    if "result" not in namespace:
        raise SandboxExecutionError(_MISSING_RESULT_MESSAGE)
    return namespace["result"]


# ---------------------------------------------------------------------------------------------------------------
# Isolated execution

# How long the parent waits when the caller sets no time-out: the child's own time-out stops the code after 30 s,
# so a child silent for longer is stuck and is ended.
_UNLIMITED_WAIT_CAP_SECONDS = 35


_HELD_FOR_WRITING = (
    "another process holds the database file for writing (the caller's own model, if it opened the file "
    "read-write): open it read-only there, or close it, before running isolated"
)


def _isolated_worker(db_path: str, rebuild_model_fn: Any, code: str, conn: Any, rebuild_graphs_fn: Any = None) -> None:
    """The child's work: open the database read-only, rebuild the model, confine the process, run, reply once.

    The reply is written as data (see `child_reply`), never pickled: the parent must not rebuild objects that
    the child chose.
    """
    from . import child_confinement, child_reply
    from .error_text import described_exception, exception_text

    try:
        import duckdb

        try:
            connection = duckdb.connect(db_path, read_only=True, config={"allow_unsigned_extensions": "true"})
        except duckdb.IOException as exc:
            if "lock" not in str(exc).lower():
                raise
            raise duckdb.IOException(f"{exc} -- {_HELD_FOR_WRITING}") from exc
        model = rebuild_model_fn(connection)
        graphs = rebuild_graphs_fn(model) if rebuild_graphs_fn is not None else None
        child_confinement.confine_after_setup(connection)
        result = execute_veldra_code(model, code, graphs=graphs)
        message = child_reply.success_message(result)
    except SandboxViolation as exc:
        message = child_reply.failure_message("violation", exception_text(exc))
    except SandboxExecutionError as exc:
        message = child_reply.failure_message("execution_error", exception_text(exc))
    except Exception as exc:
        message = child_reply.failure_message("error", described_exception(exc))
    try:
        child_reply.write_message(conn.fileno(), message)
    finally:
        conn.close()


def _terminate_isolated_process(process: Any) -> None:
    """End and reap a child: politely, then by force after five seconds."""
    if not process.is_alive():
        process.join(timeout=5)
        return
    process.terminate()
    process.join(timeout=5)
    if process.is_alive():
        process.kill()
        process.join()


def execute_veldra_code_isolated(
    db_path: str, rebuild_model_fn: Any, code: str, timeout_seconds: Any = 30, rebuild_graphs_fn: Any = None
) -> Any:
    """Run generated code in a fresh, confined child process on a read-only connection; return its `result`.

    `rebuild_model_fn` (connection to `Model`) and `rebuild_graphs_fn` (`Model` to graphs) must be module-level
    functions the child can import (`TypeError` before any child starts otherwise); a relative `db_path` is taken
    from this process's working directory. The parent's model must hold the file read-only (or be closed), since
    DuckDB refuses a second process while one holds it for writing. With no time-out the parent still waits
    at most 35 seconds, decoding of the reply included. The child's reply is checked data (see `child_reply`); a
    reply of any other form, or one over its size caps, fails the run. However the call ends, the child is ended
    and its working directory removed.
    """
    from . import child_confinement, child_reply

    validate_generated_code(code)
    arguments = child_confinement.child_arguments(os.path.abspath(db_path), rebuild_model_fn, code, rebuild_graphs_fn)
    wait = _UNLIMITED_WAIT_CAP_SECONDS if timeout_seconds is None else timeout_seconds
    parent_conn, child_conn = multiprocessing.Pipe(duplex=True)
    process = child_confinement.start_confined_child(parent_conn, child_conn, arguments)
    reply = unreadable = None
    timed_out = False
    try:
        deadline = time.monotonic() + wait
        reply = child_reply.parse_message(child_reply.read_message(parent_conn.fileno(), deadline), deadline)
    except child_reply.NoReply as exc:
        # The child closed its end, died, stayed silent past the time-out, or its reply took too long to decode.
        timed_out = exc.timed_out or process.is_alive()
    except child_reply.MalformedReply as exc:
        unreadable = exc
    finally:
        parent_conn.close()
        _terminate_isolated_process(process)
    if unreadable is not None:
        raise SandboxExecutionError(
            f"isolated worker sent a reply that is not a valid message: {unreadable}"
        ) from unreadable
    if reply is None:
        if timed_out:
            raise SandboxExecutionError(f"isolated query did not finish within {wait}s and was terminated")
        raise SandboxExecutionError(
            f"isolated worker process ended unexpectedly (exit code {process.exitcode}) without a result"
            + child_confinement.child_failure_hint(process)
        )
    status, payload = reply
    if status == "ok":
        return payload
    if status == "violation":
        raise SandboxViolation(payload)
    raise SandboxExecutionError(payload)
