"""The engine's refusals of a problem told in the library's words.

The engine refuses a problem it cannot solve (a missing coefficient, a product of variables in a constraint, a
strict comparison over continuous terms, ...) while DuckDB binds the solve's statement, so DuckDB raises its binder
error with the statement quoted after the engine's sentence. The user gets the sentence alone, as a `SolveRefused`:
a `ValueError`, like the solver's other refusals, and still a DuckDB error for code that catches those.
"""

from __future__ import annotations

import contextlib
import re
from typing import Iterator

import duckdb

_BINDER_PREFIX = re.compile(r"^\s*Binder Error:\s*")
# The engine's words for a statement over the problem's data that DuckDB refused, and DuckDB's kind of error after.
_DATA_UNREAD = re.compile(r"^vesk_solve_prescriptive could not read the problem's data:\s*(?:[A-Za-z ]+ Error:\s*)?")

# The engine's words for a solve that an interrupt of the connection stopped.
_SOLVE_INTERRUPTED = "vesk_solve_prescriptive was interrupted"


class SolveRefused(duckdb.InvalidInputException, ValueError):
    """The engine refused to solve the problem as stated; nothing was written."""


def refusal_text(error: BaseException) -> str:
    """The engine's sentence of `error`, without DuckDB's kind of error and the statement it quotes."""
    from ...query_errors import without_internals

    text = without_internals(_BINDER_PREFIX.sub("", str(error)))
    return _DATA_UNREAD.sub("The solver could not read the problem's data: ", text)


@contextlib.contextmanager
def engine_refusals_told() -> Iterator[None]:
    """Raise the engine's refusal of the solve statement run in the block as a `SolveRefused`; an interrupt and
    every other error pass unchanged."""
    try:
        yield
    except duckdb.InterruptException:
        raise
    except duckdb.BinderException as error:
        if _SOLVE_INTERRUPTED in str(error):
            # The engine's solver stopped at an interrupt of the connection: the call ends as any interrupted one.
            raise duckdb.InterruptException("INTERRUPT Error: the solve was interrupted; nothing was solved or "
                                            "written.") from None
        raise SolveRefused(refusal_text(error)) from None
