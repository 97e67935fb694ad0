"""The symbols a regular path query's automaton reads: which relationships each label of a pattern stands for.

A label left to its relationship's name stands for that relationship alone, so two relationships of one name (on two
concepts of a hierarchy, or leaving concepts a walk visits in turn) stay two symbols. A label the caller names joins
every relationship the pattern labels with that text, by name or by choice, into one symbol whose edges the engine
takes together.
"""

from __future__ import annotations


def _group_of(atom, named_texts):
    """The key of the symbol that ``atom`` belongs to."""
    if atom.label in named_texts:
        return ("label", atom.label)
    member = atom._rel_obj
    return ("member", atom.label, member.source_concept_name, member.name)


def pattern_symbols(pattern):
    """(regular expression over symbol texts, specs) of ``pattern``: each spec is (symbol text, label text, source
    concept name, relationship name), de-duplicated in order of first occurrence.

    A symbol's text is its label's text unless another symbol shows the same label; then it gets a suffix that no
    other label or symbol has.
    """
    atoms = pattern.label_atoms()
    named_texts = {atom.label for atom in atoms if atom.explicit}
    groups = {}
    for atom in atoms:
        groups.setdefault(_group_of(atom, named_texts), atom.label)
    shared = {}
    for text in groups.values():
        shared[text] = shared.get(text, 0) + 1
    taken = set(groups.values())
    symbol = {}
    for group, text in groups.items():
        if shared[text] == 1:
            symbol[group] = text
            continue
        suffix = 1
        while f"{text}#{suffix}" in taken:
            suffix += 1
        symbol[group] = f"{text}#{suffix}"
        taken.add(symbol[group])

    def symbol_of(atom):
        return symbol[_group_of(atom, named_texts)]

    specs = []
    for atom in atoms:
        spec = (symbol_of(atom), atom.label, atom._rel_obj.source_concept_name, atom._rel_obj.name)
        if spec not in specs:
            specs.append(spec)
    return pattern._regex_text(symbol_of), specs
