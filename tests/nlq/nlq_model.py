"""The model the natural-language tests ask about, with the rebuild functions an isolated child imports."""

import os

from veldra_duckdb import Model
from veldra_duckdb.types import Float, Integer, String


def declare(model):
    customer = model.Concept("Customer", identify_by={"id": Integer})
    customer.name = model.Property(f"{customer} has {String:name}")
    order = model.Concept("Order", identify_by={"oid": Integer})
    order.total = model.Property(f"{order} has {Float:total}")
    order.customer = model.Property(f"{order} placed by {customer}")
    return customer, order


def load(model, customer, order):
    model.define(customer.new(id=1, name="Ann"), customer.new(id=2, name="Bob"))
    model.define(
        order.new(oid=10, total=5.0, customer=customer.lookup(id=1)),
        order.new(oid=11, total=7.5, customer=customer.lookup(id=1)),
        order.new(oid=12, total=1.0, customer=customer.lookup(id=2)),
    )


def rebuild(connection):
    model = Model("shop", connection=connection)
    declare(model)
    return model


def list_graphs(model):
    """The list functions of the standard library, offered to generated code as a caller's tool."""
    from veldra_duckdb.std import list as lists

    return {"lists": lists}


def failing_rebuild(connection):
    raise RuntimeError("the model cannot be rebuilt")


class _Probe:
    """Reports, from inside the confined child, what generated code could reach there."""

    def report(self):
        import resource
        import socket

        try:
            with open("/proc/self/environ", "rb") as handle:
                environ = handle.read().decode(errors="replace")
        except PermissionError:
            environ = ""  # a process that gave up root cannot read even its own environment block
        try:
            with socket.create_connection(("127.0.0.1", 9), timeout=1):
                network = "connected"
        except OSError as exc:
            network = type(exc).__name__
        try:
            pid = os.fork()
            if pid == 0:
                os._exit(0)
            os.waitpid(pid, 0)
            fork = "forked"
        except OSError as exc:
            fork = type(exc).__name__
        return {
            "environ_has_key": "API_KEY" in environ,
            "env_has_key": any("API_KEY" in name for name in os.environ),
            "cwd": os.getcwd(),
            "network": network,
            "fork": fork,
            "euid": os.geteuid(),
            "cpu_limit": resource.getrlimit(resource.RLIMIT_CPU)[0],
            "as_limit": resource.getrlimit(resource.RLIMIT_AS)[0],
            "nofile_limit": resource.getrlimit(resource.RLIMIT_NOFILE)[0],
        }


def probe_graphs(model):
    return {"probe": _Probe()}


def declare_gaps(model):
    """Items whose integer, float and text members may each be missing."""
    from veldra_duckdb.types import Float as FloatType

    item = model.Concept("Item", identify_by={"id": Integer})
    item.big = model.Property(f"{item} has {Integer:big}")
    item.share = model.Property(f"{item} has {FloatType:share}")
    item.label = model.Property(f"{item} has {String:label}")
    return item


def rebuild_gaps(connection):
    model = Model("gaps", connection=connection)
    declare_gaps(model)
    return model


def load_gaps(model, item, seed=86):
    """Forty items (fixed seed): integers past 2**53, floats, texts, each missing about one time in three."""
    import random

    chance = random.Random(seed)
    rows = []
    for key in range(1, 41):
        row = {"id": key}
        if chance.random() < 0.7:
            row["big"] = 2 ** 53 + chance.randrange(-(10 ** 6), 10 ** 6)
        if chance.random() < 0.7:
            row["share"] = chance.choice([0.1, 2.5, -3.25, 1e300])
        if chance.random() < 0.7:
            row["label"] = chance.choice(["a", "", "é"])
        rows.append(item.new(**row))
    model.define(*rows)
