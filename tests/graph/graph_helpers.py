"""Loading a graph through its proxies and reading an algorithm's rows."""


def load_graph(model, graph, nodes, edges):
    """Creates the nodes (key texts) and the edges (src, dst[, weight]) through the graph's proxies."""
    node = graph._node_concept
    model.define(*[graph.Node.new(id=key) for key in nodes])
    if edges:
        model.define(*[
            graph.Edge.new(node.lookup(id=edge[0]), node.lookup(id=edge[1]), edge[2] if len(edge) > 2 else None)
            for edge in edges
        ])


def rows(relationship):
    """The rows of an algorithm relationship as tuples, in column order."""
    return [tuple(row) for row in relationship.to_df().itertuples(index=False)]


def load_bulk(model, graph, nodes, edges):
    """Writes the nodes and edges (src, dst[, weight]) of a default-concept graph straight into its tables.

    For graphs too large to create entity by entity; `None` as a weight leaves the edge without one.
    """
    import pandas as pd

    model.con.execute("SELECT 1").fetchall()  # creates the tables
    node_frame = pd.DataFrame({"id": list(nodes)})
    keys = [f"e{position}" for position in range(len(edges))]
    weights = [edge[2] if len(edge) > 2 else None for edge in edges]
    edge_frame = pd.DataFrame({"id": keys, "weight": pd.array(weights, dtype="Float64")})
    src_frame = pd.DataFrame({"source_id": keys, "target_id": [edge[0] for edge in edges]})
    dst_frame = pd.DataFrame({"source_id": keys, "target_id": [edge[1] for edge in edges]})
    weighted = graph.weighted
    src_table = graph.EdgeSrc.prop_obj.mapped_to.table_name
    dst_table = graph.EdgeDst.prop_obj.mapped_to.table_name
    raw = model.con._con
    raw.register("bulk_nodes", node_frame)
    raw.register("bulk_edges", edge_frame)
    raw.register("bulk_src", src_frame)
    raw.register("bulk_dst", dst_frame)
    raw.execute("INSERT INTO node (id) SELECT id FROM bulk_nodes")
    raw.execute("INSERT INTO edge (id" + (", weight) SELECT id, weight" if weighted else ") SELECT id") + " FROM bulk_edges")
    raw.execute(f"INSERT INTO {src_table} SELECT source_id, target_id FROM bulk_src")
    raw.execute(f"INSERT INTO {dst_table} SELECT source_id, target_id FROM bulk_dst")
    for name in ("bulk_nodes", "bulk_edges", "bulk_src", "bulk_dst"):
        raw.unregister(name)


# The cap counts from the address space a loaded model holds: the library's imports and the engine's worker threads
# map gigabytes that no algorithm touches, and more of them on a machine with more cores.
_CAP_PRELUDE = """
import re as _re, resource as _resource
from veldra_duckdb.model import Model as _Model
_Model().con.close()
_held = int(_re.search(r"VmSize:\\s+(\\d+)", open("/proc/self/status").read()).group(1)) * 1024
_resource.setrlimit(_resource.RLIMIT_AS, (_held + {allowance}, _held + {allowance}))
"""

# What a loaded model held where the caps of these tests were first measured.
_LOADED_MODEL_BYTES = 2 * 1024**3


def run_capped(script, cap_bytes, timeout=300):
    """Runs `script` in a child Python whose address space is capped; returns its completed process.

    `cap_bytes` is the whole cap on a machine where a loaded model holds 2 GiB: the child may grow by what lies
    beyond that over the address space a loaded model holds on this machine. The child starts in this directory's
    parent's test folder, so it can import these helpers; anything whose memory could grow with the data runs this
    way, so that a regression fails the test instead of the machine.
    """
    import os
    import subprocess
    import sys

    prelude = _CAP_PRELUDE.format(allowance=int(cap_bytes - _LOADED_MODEL_BYTES))
    here = os.path.dirname(os.path.abspath(__file__))
    env = dict(os.environ, PYTHONPATH=here + os.pathsep + os.environ.get("PYTHONPATH", ""))
    return subprocess.run([sys.executable, "-c", prelude + script], capture_output=True, text=True, timeout=timeout,
                          env=env, cwd=here)
