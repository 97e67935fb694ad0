"""The domain of a variable over a bridge member: the (source, target) pairs its declaration asks for, followed at
every solve.

The pairs are a rule's rows (the declaration's `where=` over the source and target), so they follow every write the
rule reads. A solve gives each pair missing from the bridge table its row (value NULL) and takes as instances only
the bridge rows of current pairs: a row that left the pairs (its entities no longer meet `where=`, or one of them is
gone) and a row written to the bridge outside them are no instances, and keep their values, as a plain variable's
rows that left its filters do. A solve that raises takes the rows it added out again, so it writes nothing.
"""

from typing import Any

from ...loader_helpers import quote_identifier


class BridgeDomain:
    """The pairs of one variable over a bridge member, and the bridge rows a solve adds for them."""

    def __init__(self, model: Any, domain: Any, pairs: Any, pairs_table: str, bridge_table: str, source_key: str,
                 target_key: str, value_column: str, variable_name: str):
        self.model = model
        self.pairs_table = pairs_table
        self.bridge_table = bridge_table
        self.source_key = source_key
        self.target_key = target_key
        self.value_column = value_column
        self.added_table = "vesk_added_pairs_" + variable_name.lower()
        # One reference for every solve: the filters read it under one alias.
        pairs_ref = pairs.ref()
        self.filters = [getattr(domain, source_key) == getattr(pairs_ref, source_key),
                        getattr(domain, target_key) == getattr(pairs_ref, target_key)]

    def add_missing_rows(self) -> None:
        """Give every current pair without a bridge row its row (value NULL); the pairs are the rule's rows as the
        last settling left them. The rows added are kept in a temporary table until the solve ends."""
        con = self.model.con
        bridge, pairs, added = (quote_identifier(self.bridge_table), quote_identifier(self.pairs_table),
                                "temp.main." + quote_identifier(self.added_table))
        src, dst = quote_identifier(self.source_key), quote_identifier(self.target_key)
        con.execute(
            f"CREATE OR REPLACE TEMP TABLE {quote_identifier(self.added_table)} AS SELECT DISTINCT p.{src}, p.{dst} "
            f"FROM {pairs} AS p WHERE p.{src} IS NOT NULL AND p.{dst} IS NOT NULL AND NOT EXISTS (SELECT 1 FROM "
            f"{bridge} AS b WHERE b.{src} = p.{src} AND b.{dst} = p.{dst})")
        con.execute(f"INSERT INTO {bridge} ({src}, {dst}) SELECT {src}, {dst} FROM {added} ON CONFLICT DO NOTHING")

    def take_added_rows_out(self) -> None:
        """Delete the rows `add_missing_rows` added that still hold no value: the solve that added them failed."""
        con = self.model.con
        bridge, added = quote_identifier(self.bridge_table), "temp.main." + quote_identifier(self.added_table)
        src, dst = quote_identifier(self.source_key), quote_identifier(self.target_key)
        con.execute(f"DELETE FROM {bridge} AS b WHERE b.{quote_identifier(self.value_column)} IS NULL AND EXISTS "
                    f"(SELECT 1 FROM {added} AS a WHERE a.{src} = b.{src} AND a.{dst} = b.{dst})")

    def forget_added_rows(self) -> None:
        self.model.con.execute(f"DROP TABLE IF EXISTS temp.main.{quote_identifier(self.added_table)}")


def bridge_domain_of(variable: Any) -> Any:
    """The `BridgeDomain` of a variable over a bridge member; None for any other variable."""
    return variable.__dict__.get("bridge_domain")


def domain_filters(variable: Any) -> list:
    """The filters that keep a variable over a bridge member to the bridge rows of its current pairs."""
    domain = bridge_domain_of(variable)
    return [] if domain is None else list(domain.filters)


def add_missing_bridge_rows(problem: Any) -> list:
    """Give the current pairs of every bridge variable of `problem` their bridge rows; returns the domains that ran."""
    done: list = []
    try:
        for variable in problem.variables:
            domain = bridge_domain_of(variable)
            if domain is not None:
                domain.add_missing_rows()
                done.append(domain)
    except BaseException:
        end_bridge_rows(done, failed=True)
        raise
    return done


def end_bridge_rows(domains: list, failed: bool) -> None:
    """After a solve: a failed one takes the rows it added out again; either way their record is dropped."""
    for domain in domains:
        if not failed:
            domain.forget_added_rows()
            continue
        try:
            domain.take_added_rows_out()
            domain.forget_added_rows()
        except Exception:  # the solve's own error is the one to raise; rows left hold NULL, as a declaration's do
            pass
