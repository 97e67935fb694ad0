"""Strongly connected components of a dependency graph, in an order where every component comes after the
components it reads from."""

from __future__ import annotations

from typing import Any, Hashable, Iterable


def strongly_connected_components(nodes: Iterable[Hashable], edges: dict) -> list:
    """The components of the graph (``edges`` maps a node to the nodes it points at), sources first.

    Iterative Tarjan: deep rule chains must not hit the interpreter's recursion limit.
    """
    order: list = []
    index: dict = {}
    low: dict = {}
    on_stack: set = set()
    stack: list = []
    counter = 0
    for root in nodes:
        if root in index:
            continue
        work = [(root, iter(edges.get(root, ())))]
        index[root] = low[root] = counter
        counter += 1
        stack.append(root)
        on_stack.add(root)
        while len(work) > 0:
            node, successors = work[-1]
            advanced = False
            for successor in successors:
                if successor not in index:
                    index[successor] = low[successor] = counter
                    counter += 1
                    stack.append(successor)
                    on_stack.add(successor)
                    work.append((successor, iter(edges.get(successor, ()))))
                    advanced = True
                    break
                if successor in on_stack:
                    low[node] = min(low[node], index[successor])
            if advanced:
                continue
            work.pop()
            if len(work) > 0:
                parent = work[-1][0]
                low[parent] = min(low[parent], low[node])
            if low[node] == index[node]:
                component = []
                while True:
                    member = stack.pop()
                    on_stack.discard(member)
                    component.append(member)
                    if member is node:
                        break
                order.append(component)
    order.reverse()
    return order


def is_recursive(component: list, edges: dict) -> bool:
    """A component of two or more nodes, or one node that points at itself."""
    if len(component) > 1:
        return True
    node = component[0]
    return node in edges.get(node, ())


def graph_sccs(nodes: Iterable[Any], edges: dict) -> tuple:
    """(components sources first, the set of recursive components' indexes)."""
    components = strongly_connected_components(list(nodes), edges)
    recursive = {i for i, component in enumerate(components) if is_recursive(component, edges)}
    return components, recursive


def member_components(rules: list) -> list:
    """(members, defining rules) of every group of members that depend on each other, each group after the groups
    it reads; members are compared by identity, and a group's rules come in the order of its members."""
    defining: dict = {}
    members: dict = {}
    edges: dict = {}
    for rule in rules:
        for head in rule.head_properties:
            members[id(head)] = head
            writers = defining.setdefault(id(head), [])
            if all(kept is not rule for kept in writers):
                writers.append(rule)
            for body, _kind in rule.body_properties:
                members.setdefault(id(body), body)
                edges.setdefault(id(body), set()).add(id(head))
    components, _recursive = graph_sccs(list(members), edges)
    groups = []
    for component in components:
        group: list = []
        for key in component:
            for rule in defining.get(key, ()):
                if all(kept is not rule for kept in group):
                    group.append(rule)
        groups.append(([members[key] for key in component], group))
    return groups


def compute_sccs(datalog_rules: list) -> tuple:
    """The member dependency graph of the rules and its strongly connected components.

    Returns (sccs, defining_rules, adj, negated_edges, aggregate_edges): the components (lists of members), each after
    the components it reads; the rules writing each head member, in rule order; every member's successors (the head
    members of the rules reading it); and the (body, head) pairs read under negation and inside an aggregate. Members
    hash by identity, so the maps and sets hold each member object once.
    """
    adj: dict = {}
    for rule in datalog_rules:
        for head in rule.head_properties:
            adj.setdefault(head, set())
        for body, _kind in rule.body_properties:
            adj.setdefault(body, set())
    defining_rules: dict = {}
    negated_edges: set = set()
    aggregate_edges: set = set()
    for rule in datalog_rules:
        for head in rule.head_properties:
            defining_rules.setdefault(head, []).append(rule)
            for body, kind in rule.body_properties:
                adj[body].add(head)
                if kind == "negated":
                    negated_edges.add((body, head))
                elif kind == "aggregate":
                    aggregate_edges.add((body, head))
    sccs = strongly_connected_components(list(adj), adj)
    return sccs, defining_rules, adj, negated_edges, aggregate_edges
