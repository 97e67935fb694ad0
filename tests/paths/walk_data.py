"""The cities, roads and rails the walk tests load."""

# Cities joined by roads (with a toll on each road) and rails.
ROADS = [("a", "b", 3), ("b", "c", 4), ("c", "a", 5), ("c", "d", 1), ("d", "e", 2), ("e", "e", 7)]
RAILS = [("a", "c"), ("b", "d"), ("d", "a")]
CITIES = ["a", "b", "c", "d", "e", "f"]
