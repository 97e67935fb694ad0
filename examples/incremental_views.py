"""Incremental views: with `model.enable_fivm_bridge = True` a recursive rule over a join table is kept as a view in
the engine, which follows each later write to its tables (plain SQL statements, facts).

Run with `.venv/bin/python examples/incremental_views.py`.
"""

import pandas as pd

from show import show
from veldra_duckdb import JoinTable, Model, where
from veldra_duckdb.types import String

HANDLES = ["ann", "bob", "cy", "dee", "eve"]
FOLLOWS = [("ann", "bob"), ("bob", "cy"), ("cy", "dee")]
# Each write, as the SQL a user sends through the model's connection.
WRITES = [
    "INSERT INTO follows VALUES ('dee', 'eve')",
    "DELETE FROM follows WHERE follower = 'bob'",
    "UPDATE follows SET followed = 'dee' WHERE follower = 'ann'",
]
LATE_FOLLOW = ("eve", "bob")  # a fact defined at the end


def main() -> None:
    model = Model("feeds")
    model.enable_fivm_bridge = True  # the next evaluation of the rules keeps what it can as views
    account = model.Concept("Account", identify_by={"handle": String})
    account.follows = model.Relationship(f"{account} follows {account:followed}",
                                         mapped_to=JoinTable("follows", "follower", "followed"))
    account.sees = model.Relationship(f"{account} sees posts of {account:author}",
                                      mapped_to=JoinTable("sees", "reader", "author"))
    model.define(*[account.new(handle=handle) for handle in HANDLES])
    pairs = model.data(pd.DataFrame(FOLLOWS, columns=["follower", "followed"]))
    model.define(account.follows(account.lookup(handle=pairs.follower), account.lookup(handle=pairs.followed)))

    # A reader sees the posts of whom they follow, and of whom those follow, transitively.
    a, b, c = account.ref(), account.ref(), account.ref()
    where(account.follows(a, b)).define(account.sees(a, b))
    where(account.sees(a, b), account.follows(b, c)).define(account.sees(a, c))

    feed = where(account.sees(a, b)).select(a.handle.alias("reader"), b.handle.alias("author"))
    show("Who sees whose posts:", feed.to_df())
    views = model.con.execute("SELECT vesk_fivm_views_for_table('follows')").fetchone()[0]
    print(f"\nViews that follow writes to the table follows: {views}")

    for sql in WRITES:
        model.con.execute(sql)
        show(f"After {sql}:", feed.to_df())
    follower, followed = LATE_FOLLOW
    model.define(account.follows(account.lookup(handle=follower), account.lookup(handle=followed)))
    show(f"After the fact {follower} follows {followed}:", feed.to_df())


if __name__ == "__main__":
    main()
