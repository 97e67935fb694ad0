"""A short tour: declare a model on an in-memory database, load facts, define a rule and query it.

Run with `make demo`.
"""

import pandas as pd

from veldra_duckdb import ForeignKey, Model, avg, count, desc, distinct, top, union, where
from veldra_duckdb.types import Float, Integer, String


def show(title: str, frame: pd.DataFrame, ordered: bool = False) -> None:
    """Print a result; rows of unordered queries are sorted for a stable display."""
    if not ordered:
        frame = frame.sort_values(list(frame.columns)).reset_index(drop=True)
    print(f"\n{title}")
    print(frame.to_string(index=False))


def main() -> None:
    model = Model("demo")  # loads the vesk engine and prints where it came from

    company = model.Concept("Company", identify_by={"id": Integer})
    company.title = model.Property(f"{company} has {String:title}")
    person = model.Concept("Person", identify_by={"id": Integer})
    person.name = model.Property(f"{person} has {String:name}")
    person.age = model.Property(f"{person} has {Integer:age}")
    person.salary = model.Property(f"{person} earns {Float:salary}")
    person.monthly = model.Property(f"{person} earns monthly {Float:monthly}")
    person.employer = model.Property(f"{person} works for {company}", mapped_to=ForeignKey("employer_id"))

    # Facts: literals through define, and rows of a data frame.
    model.define(company.new(id=1, title="Acme"), company.new(id=2, title="Globex"))
    staff = model.data(pd.DataFrame({
        "id": [1, 2, 3, 4, 5],
        "name": ["Ann", "Bob", "Cy", "Dee", "Eve"],
        "age": [31, 45, 25, 52, 38],
        "salary": [52000.0, 61000.0, 39000.0, 75000.0, 58000.0],
        "company": [1, 1, 2, 2, 1],
    }))
    model.define(person.new(id=staff.id, name=staff.name, age=staff.age, salary=staff.salary,
                            employer=company.lookup(id=staff.company)))

    # A rule: the monthly salary is derived from the yearly one and stays in step with later facts.
    model.define(person.monthly(person.salary / 12))
    model.define(person.new(id=6, name="Fay", age=29, salary=48000.0, employer=company.lookup(id=2)))

    show("People over 35 (filter):",
         where(person.age > 35).select(person.name, person.age).to_df())
    show("Who works where (join through a relationship):",
         where(person.employer == company).select(person.name, company.title).to_df())
    show("Head count and average salary per company (per-group aggregate):",
         where(person.employer == company).select(
             company.title, count(person).per(company).alias("people"),
             avg(person.salary).per(company).alias("average_salary")).to_df())
    show("The three best paid, with their monthly salary (top-k and the rule's values):",
         where(top(3, desc(person.salary))).select(
             person.name, person.salary, person.monthly.alias("monthly")).to_df(), ordered=True)
    show("Names of the young or of Acme staff (union):",
         union(where(person.age < 30).select(person.name),
               where(person.employer == company, company.title == "Acme").select(person.name)).to_df())
    show("Distinct ages of Globex staff:",
         where(person.employer == company, company.title == "Globex").select(distinct(person.age)).to_df())


if __name__ == "__main__":
    main()
