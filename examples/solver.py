"""The solver: assign repair jobs to mechanics at the least travel cost, each job done once and no mechanic past
their hours (constraints per group, `vsum(x).per(group).where(...)`), then read the plan written back into the
model with a query.

Run with `.venv/bin/python examples/solver.py`.
"""

import pandas as pd

from show import show
from veldra_duckdb import Model, where
from veldra_duckdb import sum as vsum
from veldra_duckdb.reasoners.prescriptive import Problem
from veldra_duckdb.types import Float, Integer, String

MECHANICS = pd.DataFrame({"name": ["Ann", "Bo", "Cy"], "hours": [6.0, 5.0, 4.0]})
JOBS = pd.DataFrame({"id": [1, 2, 3, 4, 5], "hours": [3.0, 2.0, 4.0, 1.0, 2.0]})
# The travel cost of each mechanic for each job.
COSTS = pd.DataFrame({
    "mechanic": ["Ann"] * 5 + ["Bo"] * 5 + ["Cy"] * 5,
    "job": [1, 2, 3, 4, 5] * 3,
    "cost": [21.0, 22.0, 31.0, 38.0, 6.0, 10.0, 33.0, 38.0, 13.0, 15.0, 35.0, 19.0, 14.0, 33.0, 13.0],
})


def main() -> None:
    model = Model("repairs")
    mechanic = model.Concept("Mechanic", identify_by={"name": String})
    mechanic.hours = model.Property(f"{mechanic} works {Float:hours}")
    job = model.Concept("Job", identify_by={"id": Integer})
    job.hours = model.Property(f"{job} takes {Float:hours}")
    option = model.Concept("Option", identify_by={"mechanic": String, "job": Integer})
    option.cost = model.Property(f"{option} costs {Float:cost}")
    option.chosen = model.Property(f"{option} is chosen {Integer:chosen}")

    rows = model.data(MECHANICS)
    model.define(mechanic.new(name=rows.name, hours=rows.hours))
    rows = model.data(JOBS)
    model.define(job.new(id=rows.id, hours=rows.hours))
    rows = model.data(COSTS)
    model.define(option.new(mechanic=rows.mechanic, job=rows.job, cost=rows.cost))

    problem = Problem(model)
    problem.solve_for(option.chosen, type="bin")  # one 0/1 variable per option, written back into option.chosen
    # One constraint per job and one per mechanic: `.per(...)` makes the groups, `.where(...)` says which options
    # belong to each.
    problem.satisfy(vsum(option.chosen).per(job).where(option.job == job.id) == 1, name="each_job_once")
    problem.satisfy(vsum(option.chosen * job.hours).per(mechanic).where(option.mechanic == mechanic.name,
                                                                        option.job == job.id) <= mechanic.hours,
                    name="within_hours")
    problem.minimize(vsum(option.cost * option.chosen))
    problem.solve()
    info = problem.solve_info()
    print(f"\n{info.termination_status}: total cost {info.objective_value:g}")

    # The solution is data now: ordinary queries read it.
    plan = where(option.chosen == 1).select(option.job.alias("job"), option.mechanic.alias("mechanic"),
                                            option.cost.alias("cost"))
    show("The plan:", plan.to_df())
    show("Hours per mechanic:", where(option.chosen == 1, option.job == job.id, option.mechanic == mechanic.name)
         .select(mechanic.name.alias("mechanic"), vsum(job.hours).per(mechanic).alias("planned"),
                 mechanic.hours.alias("available")).to_df())


if __name__ == "__main__":
    main()
