"""Stand-ins for the long calls generated code can sit in, offered to it as a caller's tool named "tool".

`native_wait` is one native call that ignores interrupts, as a C loop would: it holds the alarm signal back on its
thread and waits on an event the test sets (or for its seconds). The others run long statements on the model's
connection, as the library does for a query, and record how each ended.
"""

import signal
import threading
import time

import duckdb

# About a minute of DuckDB work on two threads: stopped only by an interrupt.
LONG_QUERY = "SELECT sum(hash(a.range * b.range)) FROM range(200000) a, range(200000) b"
LONG_INSERT = (
    "INSERT INTO item SELECT 1000000 + a.range * 200000 + b.range, 0 FROM range(200000) a, range(200000) b "
    "WHERE hash(a.range * b.range) % 1000000007 = 0"
)
QUICK_INSERT = "INSERT INTO item SELECT 1000000 + range, 0 FROM range(10)"


class StallTool:
    def __init__(self, model):
        self._model = model
        self.release = threading.Event()
        self.outcomes = []

    def _record(self, call):
        try:
            call()
            self.outcomes.append("ran")
        except duckdb.InterruptException:
            self.outcomes.append("interrupted")
        except duckdb.Error as exc:
            self.outcomes.append(f"error: {exc}")

    def native_wait(self, seconds):
        held = signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGALRM})
        try:
            self.release.wait(seconds)
        finally:
            signal.pthread_sigmask(signal.SIG_SETMASK, held)
        return "waited"

    def python_loop(self, seconds):
        """Python work outside the generated code, where its line tracer does not look."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline and not self.release.is_set():
            pass
        return "looped"

    def long_query(self):
        self._record(lambda: self._model.con.execute(LONG_QUERY).fetchall())
        return self.outcomes

    def long_insert(self):
        self._record(lambda: self._model.con.execute(LONG_INSERT))
        return self.outcomes

    def two_statements_in_one_hold(self):
        """Two long statements straight on DuckDB's connection, held between them, as the library's own sequences
        of statements run: an interrupt sent during the first is spent by the time the second starts."""
        raw = self._model.con.__dict__["_con"]
        with self._model.con.statement_lock():
            self._record(lambda: raw.execute(LONG_QUERY).fetchall())
            self._record(lambda: raw.execute(LONG_QUERY).fetchall())
        return self.outcomes

    def native_wait_then_insert(self, seconds):
        """A native call, then a statement: one issued once the run was given up must not run."""
        self.native_wait(seconds)
        self._record(lambda: self._model.con.execute(QUICK_INSERT))
        return self.outcomes
