"""Child-process code shared by the interrupt tests: it runs `run()` while a timer interrupts the model's connection
after 0.5 s, and leaves `outcome` ("finished", "interrupted" or the error's repr) and `stopped` (seconds taken).
The child script must have imported duckdb, threading and time and made `model` and `run`."""

TIMED_INTERRUPT = """
timer = threading.Timer(0.5, model.con.interrupt)
started = time.perf_counter()
timer.start()
try:
    run()
    outcome = "finished"
except duckdb.InterruptException:
    outcome = "interrupted"
except Exception as error:
    outcome = repr(error)
stopped = time.perf_counter() - started
timer.join()
"""
