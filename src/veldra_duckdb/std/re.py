"""Five regular-expression functions under the host's `re` names, bound to the very functions of `std.regex`.

Arguments keep `std.regex`'s order: the text first, the pattern second.
"""

from .regex import *  # noqa: F401,F403
from .regex import findall, fullmatch, match, search, sub

__all__ = ["findall", "fullmatch", "match", "search", "sub"]
