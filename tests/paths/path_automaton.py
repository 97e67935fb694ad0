"""An oracle for walks over several relationships: patterns as plain tuples, a Thompson automaton built from them, and
its product with a networkx multigraph whose edges carry the relationship they belong to.

Nothing here reads the library's pattern objects: a test builds the library's pattern and this automaton from the
same tuple, so the two meet only in their answers.

A pattern tuple is one of ("step", i) (one hop over relationship i), ("seq", [parts]), ("alt", [parts]) and
("repeat", part, low, high) (high None: unbounded).
"""

from collections import defaultdict, deque

import networkx as nx


class Automaton:
    """A nondeterministic automaton over relationship indexes with empty moves, one start and one accepting state."""

    def __init__(self, pattern):
        self.empty = defaultdict(set)
        self.moves = defaultdict(list)
        self.count = 0
        self.start, self.accept = self._build(pattern)

    def _state(self):
        self.count += 1
        return self.count - 1

    def _build(self, pattern):
        kind = pattern[0]
        if kind == "step":
            first, last = self._state(), self._state()
            self.moves[first].append((pattern[1], last))
            return first, last
        if kind == "seq":
            first = current = self._state()
            for part in pattern[1]:
                head, tail = self._build(part)
                self.empty[current].add(head)
                current = tail
            return first, current
        if kind == "alt":
            first, last = self._state(), self._state()
            for part in pattern[1]:
                head, tail = self._build(part)
                self.empty[first].add(head)
                self.empty[tail].add(last)
            return first, last
        _, part, low, high = pattern
        first = current = self._state()
        for _ in range(low):
            head, tail = self._build(part)
            self.empty[current].add(head)
            current = tail
        last = self._state()
        self.empty[current].add(last)
        if high is None:
            head, tail = self._build(part)
            self.empty[current].add(head)
            self.empty[tail].add(head)
            self.empty[tail].add(last)
            return first, last
        for _ in range(high - low):
            head, tail = self._build(part)
            self.empty[current].add(head)
            self.empty[tail].add(last)
            current = tail
        return first, last

    def closure(self, states):
        seen, pending = set(states), list(states)
        while pending:
            for following in self.empty[pending.pop()]:
                if following not in seen:
                    seen.add(following)
                    pending.append(following)
        return frozenset(seen)

    def after(self, states, relationship):
        """The states after one hop over ``relationship`` from ``states`` (a closed set)."""
        return self.closure({target for state in states for symbol, target in self.moves[state]
                             if symbol == relationship})


def multigraph(nodes, links):
    """A MultiDiGraph over (concept, key) nodes; ``links`` are (relationship index, source node, target node)."""
    graph = nx.MultiDiGraph()
    graph.add_nodes_from(nodes)
    for relationship, source, target in links:
        graph.add_edge(source, target, key=relationship, relationship=relationship)
    return graph


def _product_distances(graph, automaton, start):
    """Fewest hops from ``start`` to each (node, automaton state set) of the product, by breadth-first search."""
    first = (start, automaton.closure({automaton.start}))
    distance = {first: 0}
    queue = deque([first])
    while queue:
        node, states = queue.popleft()
        for _, target, relationship in graph.out_edges(node, keys=True):
            following = automaton.after(states, relationship)
            if following and (target, following) not in distance:
                distance[target, following] = distance[node, states] + 1
                queue.append((target, following))
    return distance


def shortest(graph, automaton, starts):
    """{(start, end): fewest hops} of every walk from ``starts`` whose relationships the automaton accepts."""
    found = {}
    for start in starts:
        for (node, states), hops in _product_distances(graph, automaton, start).items():
            if automaton.accept in states and hops < found.get((start, node), hops + 1):
                found[start, node] = hops
    return found


def shortest_walks(graph, automaton, starts, names, limit=400):
    """{(start, end): set of (node keys as text, relationship names)} of every shortest accepted walk; None when some
    pair has more than ``limit`` of them (too many to compare)."""
    found = {}
    for start in starts:
        distance = _product_distances(graph, automaton, start)
        at_node = defaultdict(list)
        for (node, states), d in distance.items():
            at_node[node].append((states, d))
        ends = {}
        for (node, states), hops in distance.items():
            if automaton.accept in states and hops <= ends.get(node, hops):
                ends[node] = hops
        for end, hops in ends.items():
            # Every prefix of a shortest walk is a shortest walk of the product: walk back one layer at a time.
            layer = [((end,), (), product) for product, d in distance.items()
                     if d == hops and product[0] == end and automaton.accept in product[1]]
            for depth in range(hops, 0, -1):
                previous = []
                for nodes, labels, (node, states) in layer:
                    for source, _, relationship in graph.in_edges(node, keys=True):
                        for other_states, d in at_node[source]:
                            if d == depth - 1 and automaton.after(other_states, relationship) == states:
                                previous.append(((source,) + nodes, (names[relationship],) + labels,
                                                 (source, other_states)))
                layer = previous
                if len(layer) > limit:
                    return None
            found[start, end] = {(tuple(str(key) for _, key in nodes), labels) for nodes, labels, _ in layer}
    return found


def accepts(graph, automaton, names, keys, labels, start, end):
    """Whether the walk ``keys``/``labels`` (keys and relationship names, as a path query reports them) is a walk of
    ``graph`` from ``start`` to ``end`` that the automaton accepts. Keys compare as text: a walk over concepts keyed
    by values of several types reports its nodes' keys as text."""
    if len(keys) != len(labels) + 1 or str(keys[0]) != str(start[1]):
        return False
    def same(node, other):
        return node[0] == other[0] and str(node[1]) == str(other[1])

    current = {(node, automaton.closure({automaton.start})) for node in graph if same(node, start)}
    for key, label in zip(keys[1:], labels):
        current = {(target, automaton.after(states, relationship))
                   for node, states in current for _, target, relationship in graph.out_edges(node, keys=True)
                   if str(target[1]) == str(key) and names[relationship] == label}
        current = {(node, states) for node, states in current if states}
    return any(same(node, end) and automaton.accept in states for node, states in current)


def repeated_walks(graph, relationship, start, low, high):
    """{(end, hops): number of walks} of ``low`` to ``high`` hops over ``relationship`` alone from ``start``."""
    counts = defaultdict(int)
    frontier = {start: 1}
    for hops in range(high + 1):
        if hops >= low:
            for node, ways in frontier.items():
                counts[node, hops] += ways
        following = defaultdict(int)
        for node, ways in frontier.items():
            for _, target, key in graph.out_edges(node, keys=True):
                if key == relationship:
                    following[target] += ways
        frontier = following
    return dict(counts)
