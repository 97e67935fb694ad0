"""One child tries to read what a sibling running at the same time left in its working directory."""

import os
import threading
import time

from veldra_duckdb.nlq import child_confinement, execute_veldra_code_isolated

from . import escape_tools, nlq_model

LEFT_BEHIND = "left behind by the first child"


def sibling_read_outcomes(db_path):
    """What the second child could do with the first one's directory, and the first one's answer."""
    started = []
    start = child_confinement.start_confined_child

    def recording_start(*args):
        started.append(start(*args))
        return started[-1]

    child_confinement.start_confined_child = recording_start
    first = {}

    def run_first():
        first["answer"] = execute_veldra_code_isolated(
            db_path, nlq_model.rebuild, f"result = tool.leave_and_linger('{LEFT_BEHIND}', 20)", timeout_seconds=90,
            rebuild_graphs_fn=escape_tools.sibling_graphs)

    thread = threading.Thread(target=run_first)
    try:
        thread.start()
        deadline = time.monotonic() + 60
        while not (started and os.path.exists(os.path.join(started[0]._workdir, "left-behind"))):
            assert time.monotonic() < deadline and thread.is_alive(), "the first child never left its file"
            time.sleep(0.2)
        workdir = started[0]._workdir
        outcomes = execute_veldra_code_isolated(db_path, nlq_model.rebuild, f"result = tool.read_sibling('{workdir}')",
                                                timeout_seconds=60, rebuild_graphs_fn=escape_tools.sibling_graphs)
    finally:
        child_confinement.start_confined_child = start
        thread.join()
    return {"outcomes": outcomes, "first": first.get("answer"), "workdir": os.path.basename(workdir)}
