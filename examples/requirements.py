"""Requirements: state what the data must satisfy, see a violation refused with its message, list the offenders,
fix the data and check again.

Run with `.venv/bin/python examples/requirements.py`.
"""

import warnings

import pandas as pd

from show import show
from veldra_duckdb import Model, where
from veldra_duckdb import sum as vsum
from veldra_duckdb.std.constraints import unique
from veldra_duckdb.types import Float, Integer, String

CUSTOMERS = pd.DataFrame({"id": [1, 2, 3], "email": ["ann@example.org", "bob@example.org", "ann@example.org"]})
INVOICES = pd.DataFrame({
    "id": [10, 11, 12, 13, 14],
    "customer": [1, 2, 1, 3, 2],
    "status": ["paid", "paid", "paid", "draft", "paid"],
    "amount": [120.0, -5.0, 0.0, 0.0, 40.0],
})
# The corrections, as plain SQL through the model's connection.
FIXES = [
    "UPDATE invoice SET amount = 5.0 WHERE id = 11",
    "UPDATE invoice SET status = 'draft' WHERE id = 12",
    "UPDATE customer SET email = 'cy@example.org' WHERE id = 3",
]


def main() -> None:
    model = Model("invoices")
    customer = model.Concept("Customer", identify_by={"id": Integer})
    customer.email = model.Property(f"{customer} has {String:email}")
    invoice = model.Concept("Invoice", identify_by={"id": Integer})
    invoice.status = model.Property(f"{invoice} has {String:status}")
    invoice.amount = model.Property(f"{invoice} is for {Float:amount}")
    invoice.customer = model.Property(f"{invoice} is billed to {customer}")

    customers = model.data(CUSTOMERS)
    model.define(customer.new(id=customers.id, email=customers.email))
    rows = model.data(INVOICES)
    model.define(invoice.new(id=rows.id, status=rows.status, amount=rows.amount,
                             customer=customer.lookup(id=rows.customer)))

    # A requirement holds for every match of its filters: paid invoices are for a positive amount (drafts may be
    # empty). `unique` states that no two customers share an email, and returns the requirement's name.
    where(invoice.status == "paid").require(invoice.amount > 0, name="paid_invoices_are_positive")
    same_email = unique(customer.email)

    # The first query after the data changed that reads what violated requirements are about is refused, naming each.
    billed = where(invoice.customer == customer).select(
        customer.id.alias("customer"), vsum(invoice.amount).per(customer).alias("billed"))
    try:
        billed.to_df()
    except ValueError as refusal:
        print(f"\nRefused: {refusal}")

    # model.constraints maps each requirement's name to the query that lists its offenders.
    show("Offending invoices:", model.con.execute(model.constraints["paid_invoices_are_positive"]).df())
    show(f"Offending emails ({same_email}):", model.con.execute(model.constraints[same_email]).df())

    # Later queries on the same data run, with a warning, so the offenders can be looked at with the model's own
    # queries.
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        offenders = where(invoice.status == "paid", invoice.amount <= 0).select(
            invoice.id.alias("invoice"), customer.email.alias("email")).where(invoice.customer == customer).to_df()
    show("The same offenders through a query (it ran with a warning):", offenders)
    for warning in caught:
        print(f"\nWarning: {warning.message}")

    # Fix the data; check_requirements() raises while anything is violated and returns once all hold.
    for sql in FIXES:
        model.con.execute(sql)
    model.check_requirements()
    print("\nEvery requirement holds.")
    show("Billed per customer:", billed.to_df())


if __name__ == "__main__":
    main()
