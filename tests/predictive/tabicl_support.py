"""A model of 12 customers for the tabular estimator, with the outside model's stand-ins installed."""

from __future__ import annotations

from types import SimpleNamespace

from veldra_duckdb import Model
from veldra_duckdb.reasoners.predictive.predictive_tabicl import TabICL
from veldra_duckdb.types import Float, Integer, String

from tabfm_standins import install_standin


def customers(standin: str = "nearest"):
    """Customer i (1..12) is aged 10*i; `hint` is 1 from customer 7 on; `churned` ("yes" from 7) labels 1..8 only.

    `grade` (9, or 10 from customer 7) and `spend` (equal to `hint`) label customers 1..8 and 1..12.
    """
    model = Model("customers")
    customer = model.Concept("Customer", identify_by={"id": Integer})
    customer.age = model.Property(f"{customer} has {Integer:age}")
    customer.hint = model.Property(f"{customer} has {Integer:hint}")
    customer.churned = model.Property(f"{customer} has {String:churned}")
    customer.grade = model.Property(f"{customer} has {Integer:grade}")
    customer.spend = model.Property(f"{customer} has {Float:spend}")

    def row(i):
        late = i > 6
        churned = ("'yes'" if late else "'no'") if i <= 8 else "NULL"
        grade = (10 if late else 9) if i <= 8 else "NULL"
        return f"({i}, {10 * i}, {int(late)}, {churned}, {grade}, {float(late)})"

    model.con.execute("INSERT INTO customer VALUES " + ", ".join(row(i) for i in range(1, 13)))
    install_standin(model, standin)
    return SimpleNamespace(model=model, customer=customer)


def estimator(shop, target="churned", loaded=True, **options):
    customer = shop.customer
    est = TabICL(shop.model, shop.model.select(customer.id, getattr(customer, target)), **options)
    est._ext_loaded = loaded
    return est


def table(model, name, order_by="id"):
    return model.con.execute(f'SELECT * FROM "{name}" ORDER BY CAST({order_by} AS INTEGER)').df()
