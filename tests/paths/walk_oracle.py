"""Answers worked out by brute force: every walk up to a length, its label word matched by Python's own regex."""

import re
from collections import defaultdict

from walk_data import RAILS, ROADS

EDGES = [(s, d, "road") for s, d, _ in ROADS] + [(s, d, "rail") for s, d in RAILS]
_LETTERS = {"road": "r", "rail": "l"}


def python_regex(text):
    """The engine's pattern text over one letter per label."""
    for label, letter in _LETTERS.items():
        text = text.replace(f"`{label}`", letter)
    return re.compile(text.replace(" . ", ""))


def walks(start, max_length, edges=EDGES):
    """(nodes, labels) of every walk from ``start`` over ``edges`` with at most ``max_length`` hops."""
    found = [((start,), ())]
    frontier = list(found)
    for _ in range(max_length):
        frontier = [(nodes + (d,), labels + (label,)) for nodes, labels in frontier for s, d, label in edges
                    if s == nodes[-1]]
        found.extend(frontier)
    return found


def matching(pattern_text, start, max_length, restrictor="WALK", edges=EDGES):
    """Matching walks over ``edges`` by end node, shortest first."""
    regex = python_regex(pattern_text)
    by_end = defaultdict(list)
    for nodes, labels in walks(start, max_length, edges):
        if not regex.fullmatch("".join(_LETTERS[label] for label in labels)):
            continue
        if restrictor == "ACYCLIC" and len(set(nodes)) != len(nodes):
            continue
        body = nodes[:-1]
        if restrictor == "SIMPLE" and (len(set(body)) != len(body) or nodes[-1] in body[1:]):
            continue
        if restrictor == "TRAIL":
            hops = list(zip(nodes, nodes[1:], labels))
            if len(set(hops)) != len(hops):
                continue
        by_end[nodes[-1]].append((nodes, labels))
    for paths in by_end.values():
        paths.sort(key=lambda path: len(path[1]))
    return by_end
