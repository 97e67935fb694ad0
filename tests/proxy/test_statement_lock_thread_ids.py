"""A thread given the id of an ended one is not the ended one: it is neither refused nor interrupted for it."""

import threading

import duckdb

from veldra_duckdb.statement_lock import StatementLock


def _ended_thread():
    thread = threading.Thread(target=lambda: None)
    thread.start()
    thread.join()
    return thread


def _on_a_thread_with_the_id_of(ended, work):
    """``work()``'s outcome on a new thread that got ``ended``'s id (the system gives ended threads' ids again), or
    None when no new thread got it."""
    for _ in range(200):
        outcome = {}

        def run():
            if threading.get_ident() == ended.ident:
                try:
                    outcome["value"] = work()
                except duckdb.InterruptException as refused:
                    outcome["value"] = refused

        thread = threading.Thread(target=run)
        thread.start()
        thread.join()
        if "value" in outcome:
            return outcome["value"]
    return None


def test_a_new_thread_with_a_refused_threads_id_holds_the_lock_and_is_not_interrupted_for_it():
    lock = StatementLock(lambda: None)
    ended = _ended_thread()
    lock.refuse(ended)  # a run given up just as it ended
    called = []

    def hold():
        with lock:
            held_by_the_ended = lock.call_while_held_by(ended, lambda: called.append("interrupt"))
        return held_by_the_ended

    outcome = _on_a_thread_with_the_id_of(ended, hold)
    if outcome is None:
        import pytest

        pytest.skip("no new thread was given the ended thread's id")
    assert outcome is False
    assert called == []
