"""Rules with a body and recursion: which stations reach which (a closure) and the fewest minutes from the hub
(a shortest distance), kept in step with the tracks loaded later.

Run with `.venv/bin/python examples/rules.py`.
"""

import pandas as pd

from show import show
from veldra_duckdb import Model, where
from veldra_duckdb import min as vmin
from veldra_duckdb.types import Float, String

STATIONS = ["HUB", "A", "B", "C", "D", "E"]
TRACKS = pd.DataFrame({
    "origin": ["HUB", "HUB", "A", "B", "C", "D"],
    "dest": ["A", "B", "C", "C", "D", "A"],
    "minutes": [10.0, 4.0, 3.0, 12.0, 5.0, 2.0],
})
# Tracks that open later: (origin, destination, minutes).
NEW_TRACKS = [("B", "E", 1.0), ("E", "C", 2.0)]


def main() -> None:
    model = Model("rail")
    station = model.Concept("Station", identify_by={"code": String})
    station.minutes = model.Property(f"{station} is reached from the hub in {Float:minutes}")
    station.links_to = model.Relationship(f"{station} has a direct train to {station:next}")
    station.reaches = model.Relationship(f"{station} reaches {station:destination}")
    track = model.Concept("Track", identify_by={"origin": String, "dest": String})
    track.minutes = model.Property(f"{track} takes {Float:minutes}")

    model.define(*[station.new(code=code) for code in STATIONS])
    tracks = model.data(TRACKS)
    model.define(track.new(origin=tracks.origin, dest=tracks.dest, minutes=tracks.minutes))

    # Each rule is `where(body).define(head)`; references name the variables of the body.
    a, b, c = station.ref(), station.ref(), station.ref()
    t = track.ref()
    where(t.origin == a.code, t.dest == b.code).define(station.links_to(a, b))
    # The closure: a direct train, or a station reached and then one more direct train.
    where(station.links_to(a, b)).define(station.reaches(a, b))
    where(station.reaches(a, b), station.links_to(b, c)).define(station.reaches(a, c))
    # The shortest distance: the hub is 0 minutes away; every track offers its origin's minutes plus its own,
    # and `min` keeps the fewest (the member becomes a minimum over the recursion).
    where(a.code == "HUB").define(a.minutes(0.0))
    where(t.origin == a.code, t.dest == b.code).define(b.minutes(vmin(a.minutes + t.minutes)))

    reach = where(station.reaches(a, b)).select(a.code.alias("origin"), b.code.alias("reaches"))
    show("Where each station's trains lead (the closure):", reach.to_df())
    minutes = where(station.minutes).select(station.code.alias("station"), station.minutes.alias("minutes"))
    show("Fewest minutes from the hub (the shortest distance):", minutes.to_df())

    # New data: the rules follow it at the next query, nothing to re-run.
    model.define(*[track.new(origin=origin, dest=dest, minutes=length) for origin, dest, length in NEW_TRACKS])
    show("After the tracks B -> E -> C open, the stations B reaches:",
         where(station.reaches(a, b), a.code == "B").select(b.code.alias("reaches")).to_df())
    show("and the minutes from the hub:", minutes.to_df())


if __name__ == "__main__":
    main()
