"""Running a call on a thread of its own, so that its caller is answered at the time-out whatever the call is doing.

A call inside one long native function cannot be stopped from outside it; its caller can stop waiting for it. The
call runs on a new thread, and at the time-out the caller asks it to stop and raises `RunTimedOut` at once. The
thread is not a daemon: it goes on until its native call returns and the stop takes effect, and an interpreter that
ends meanwhile waits for it there, instead of freezing it inside the native call, which can abort the process.
"""

from __future__ import annotations

import threading
from typing import Any, Callable

__all__ = ["RunTimedOut", "run_on_own_thread"]

# How long the caller still waits, once it asked the run to stop, for a run that stops at once to end.
_STOP_GRACE_SECONDS = 0.25


class RunTimedOut(Exception):
    """The run did not end within its time; it was asked to stop and may still be running."""


def run_on_own_thread(work: Callable[[], Any], seconds: float, stop: Callable[[threading.Thread], None]) -> Any:
    """What `work()` returns, or what it raises, when it ends within ``seconds``; `RunTimedOut` otherwise.

    `stop(thread)` is called, on the caller's thread, when the time is up or the caller's wait is interrupted
    (a KeyboardInterrupt, which is raised again); it must return promptly.
    """
    outcome: dict[str, Any] = {}

    def run() -> None:
        try:
            outcome["value"] = work()
        except BaseException as exc:  # handed to the caller, who raises it
            outcome["error"] = exc

    thread = threading.Thread(target=run, name="vesk-question-run")
    thread.start()
    try:
        thread.join(seconds)
    except BaseException:
        stop(thread)
        raise
    if thread.is_alive():
        stop(thread)
        thread.join(_STOP_GRACE_SECONDS)
        raise RunTimedOut(f"the run did not end within {seconds}s")
    if "error" in outcome:
        raise outcome.pop("error")
    return outcome["value"]
