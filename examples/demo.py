"""A short tour: declare a model on an in-memory database and look at what it stored.

Run with `make demo`.
"""

from veldra_duckdb import ForeignKey, JoinTable, Model
from veldra_duckdb.types import Float, Integer, String


def main() -> None:
    model = Model("demo")  # loads the vesk engine and prints where it came from

    person = model.Concept("Person", identify_by={"id": Integer})
    company = model.Concept("Company", identify_by={"id": Integer})
    person.name = model.Property(f"{person} has {String:name}")
    person.age = model.Property(f"{person} has {Integer:age}")
    person.employer = model.Relationship(f"{person} works for {company}", mapped_to=ForeignKey("employer_id"))
    person.manages = model.Relationship(
        f"{person} manages {company}", mapped_to=JoinTable("manages", "person_id", "company_id")
    )
    person.nickname = model.Relationship(f"{person} has nickname {String:nickname}")
    person.salary = model.Property(f"{person} earns {Float:salary}")

    con = model.con
    print("\nTables the model created:")
    for table, columns in con.execute(
        "SELECT table_name, string_agg(column_name, ', ' ORDER BY column_index) FROM duckdb_columns() "
        "WHERE database_name = current_database() GROUP BY table_name ORDER BY table_name"
    ).fetchall():
        print(f"  {table}({columns})")

    # The next statement through the proxy flushes the queued registrations into the engine's catalog;
    # a constraint registered from SQL then reads back from the engine.
    con.execute("SELECT vesk_register_constraint('adult_age', 'age < 18')").fetchall()
    print("\nConstraints held by the engine:", con.execute("SELECT vesk_get_constraints()").fetchone()[0])


if __name__ == "__main__":
    main()
