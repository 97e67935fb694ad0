"""The `ask` command line: answer one question against a user's model and print the answer as JSON or a table."""

from __future__ import annotations

import argparse
import contextlib
import importlib
import json
import re
import sys
from typing import Any

from .answer_shapes import json_ready, table_rows
from .corpus import load_corpus
from .pipeline import NLQGenerationError, answer_question

_MODULE_ATTR = "MODULE:ATTR"


def build_arg_parser() -> argparse.ArgumentParser:
    """The parser of `python -m veldra_duckdb.nlq ask ...`."""
    parser = argparse.ArgumentParser(
        prog="python -m veldra_duckdb.nlq", description="Answer a natural-language question against a vesk Model."
    )
    commands = parser.add_subparsers(dest="command", required=True)
    ask = commands.add_parser("ask", help="Answer a natural-language question.")
    ask.add_argument("question", help="The natural-language question to answer.")
    ask.add_argument(
        "--model", required=True, metavar=_MODULE_ATTR, help="module:attribute resolving to your vesk Model instance."
    )
    ask.add_argument(
        "--generate-fn",
        default=None,
        metavar=_MODULE_ATTR,
        help="module:attribute resolving to a custom str->str generate_fn. Defaults to the built-in Anthropic "
        "adapter (reads ANTHROPIC_API_KEY from the environment) if omitted.",
    )
    ask.add_argument(
        "--llm-model",
        default="claude-sonnet-5",
        help="Model name for the built-in Anthropic adapter (ignored if --generate-fn is given). "
        "Default: claude-sonnet-5.",
    )
    ask.add_argument(
        "--corpus",
        default=None,
        metavar="PATH",
        help="Path to a few-shot corpus JSON file, e.g. examples/nlq/corpus.json.",
    )
    ask.add_argument(
        "--corpus-base-dir",
        default=None,
        metavar="PATH",
        help="Directory each corpus entry's source path is relative to (required if --corpus is given -- never "
        "guessed, since a wrong guess would silently ground the prompt in the wrong files).",
    )
    ask.add_argument(
        "--suites",
        default=None,
        metavar="A,B,C",
        help="Comma-separated corpus suites to restrict examples to, e.g. tpch,ldbc.",
    )
    ask.add_argument(
        "--k-examples", type=int, default=6, help="Number of few-shot examples to include. Default: 6."
    )
    ask.add_argument("--retrieval-method", choices=["lexical", "embeddings"], default="lexical")
    ask.add_argument(
        "--embedding-model", default="all-MiniLM-L6-v2", help="Only used with --retrieval-method embeddings."
    )
    ask.add_argument(
        "--max-retries", type=int, default=2, help="Corrective retries after a failed attempt. Default: 2."
    )
    ask.add_argument(
        "--timeout-seconds",
        type=float,
        default=None,
        help="Execution timeout. Default: 30s in either mode (in-process answers at the time-out and stops the "
        "code's statements, while a native call that ignores interrupts runs on until it returns; --db-path mode is a "
        "hard subprocess kill).",
    )
    ask.add_argument(
        "--db-path",
        default=None,
        metavar="PATH",
        help="Enable subprocess-isolated execution (see the user guide's own section on this): path to the "
        "Model's on-disk database file. Requires --rebuild-model-fn too.",
    )
    ask.add_argument(
        "--rebuild-model-fn",
        default=None,
        metavar=_MODULE_ATTR,
        help="module:attribute resolving to a rebuild_model_fn (a plain module-level function: connection -> "
        "Model). Required together with --db-path.",
    )
    ask.add_argument(
        "--graphs",
        default=None,
        metavar=_MODULE_ATTR,
        help="module:attribute resolving to an already-built {name: Graph} dict to make available to generated "
        "code.",
    )
    ask.add_argument(
        "--rebuild-graphs-fn",
        default=None,
        metavar=_MODULE_ATTR,
        help="module:attribute resolving to a rebuild_graphs_fn (Model -> {name: Graph}), used instead of "
        "--graphs when --db-path is also given (a Graph built in this process can't be reused inside the "
        "isolated child process).",
    )
    ask.add_argument(
        "--format", choices=["json", "table"], default="json", help="Output format for the result. Default: json."
    )
    ask.add_argument(
        "--show-code",
        action="store_true",
        default=False,
        help="Also print the generated Veldra code (to stderr) before the result.",
    )
    return parser


def _resolve(spec: str) -> Any:
    """The object that a "module.path:attribute" text names; `ValueError` with a message for the user otherwise."""
    if ":" not in spec:
        raise ValueError(f"expected 'module:attribute', got {spec!r}")
    module_name, attribute = spec.rsplit(":", 1)
    if "" not in sys.path and "." not in sys.path:
        sys.path.insert(0, "")
    try:
        module = importlib.import_module(module_name)
    except ImportError as exc:
        raise ValueError(f"could not import module {module_name!r}: {exc}") from exc
    try:
        return getattr(module, attribute)
    except AttributeError as exc:
        raise ValueError(f"module {module_name!r} has no attribute {attribute!r}") from exc


# Control characters (and the backslash that starts an escape) are shown as JSON writes them, so that a value
# cannot move the cursor, clear the screen or pass itself off as another line of the table.
_ESCAPES = {ord("\n"): "\\n", ord("\r"): "\\r", ord("\t"): "\\t", ord("\b"): "\\b", ord("\f"): "\\f"}
_CONTROL = re.compile(r"[\x00-\x1f\x7f-\x9f\u2028\u2029\u200e\u200f\u202a-\u202e\u2066-\u2069]")


def _shown(value: Any) -> str:
    """The text form of `value` with control characters escaped."""
    text = str(value)
    return _CONTROL.sub(lambda match: _ESCAPES.get(ord(match.group()), f"\\u{ord(match.group()):04x}"),
                        text.replace("\\", "\\\\"))


def _print_table(rows: Any) -> None:
    """Print a list of row mappings as a column-aligned text table, control characters escaped."""
    if not rows:
        print("(no rows)")
        return
    keys = list(rows[0].keys())
    columns = [_shown(key) for key in keys]
    cells = [[_shown(row[key]) if key in row else "" for key in keys] for row in rows]
    widths = [max([len(column)] + [len(line[i]) for line in cells]) for i, column in enumerate(columns)]
    print("  ".join(column.ljust(width) for column, width in zip(columns, widths)))
    print("  ".join("-" * width for width in widths))
    for line in cells:
        print("  ".join(cell.ljust(width) for cell, width in zip(line, widths)))


def _error(message: str) -> None:
    print(message, file=sys.stderr)


def _answer(args: argparse.Namespace) -> Any:
    """Steps from resolving the model to the answer; returns an exit status or the pipeline's outcome."""
    try:
        model = _resolve(args.model)
    except ValueError as exc:
        _error(f"error: could not resolve --model {args.model!r}: {exc}")
        return 2
    if args.generate_fn:
        try:
            generate_fn = _resolve(args.generate_fn)
        except ValueError as exc:
            _error(f"error: could not resolve --generate-fn {args.generate_fn!r}: {exc}")
            return 2
    else:
        try:
            from .llm import anthropic_generate_fn

            generate_fn = anthropic_generate_fn(model=args.llm_model)
        except ImportError as exc:
            _error(f"error: {exc}")
            return 2
    corpus = None
    if args.corpus:
        if not args.corpus_base_dir:
            _error("error: --corpus-base-dir is required when --corpus is given")
            return 2
        corpus = load_corpus(args.corpus)
    suites = args.suites.split(",") if args.suites else None
    try:
        rebuild_model_fn = _resolve(args.rebuild_model_fn) if args.rebuild_model_fn else None
        graphs = _resolve(args.graphs) if args.graphs else None
        rebuild_graphs_fn = _resolve(args.rebuild_graphs_fn) if args.rebuild_graphs_fn else None
    except ValueError as exc:
        _error(f"error: {exc}")
        return 2
    if args.db_path and rebuild_model_fn is None:
        _error("error: --rebuild-model-fn is required when --db-path is given")
        return 2
    try:
        return answer_question(
            model,
            args.question,
            generate_fn,
            corpus=corpus,
            base_dir=args.corpus_base_dir,
            k_examples=args.k_examples,
            suites=suites,
            retrieval_method=args.retrieval_method,
            embedding_model=args.embedding_model,
            max_retries=args.max_retries,
            timeout_seconds=args.timeout_seconds,
            db_path=args.db_path,
            rebuild_model_fn=rebuild_model_fn,
            graphs=graphs,
            rebuild_graphs_fn=rebuild_graphs_fn,
        )
    except NLQGenerationError as exc:
        _error(f"error: {exc}")
        if isinstance(exc.last_code, str) and exc.last_code:
            _error("--- last generated code ---")
            _error(exc.last_code)
        return 1


def main(argv: list[str] | None = None) -> int:
    """Run `ask`; 0 on an answer, 1 when no valid code came, 2 for usage and resolution errors.

    Everything printed while the model is resolved and the question answered (the engine's load line, a user
    module's own output) goes to standard error, so standard output holds the answer alone.
    """
    args = build_arg_parser().parse_args(argv)
    with contextlib.redirect_stdout(sys.stderr):
        outcome = _answer(args)
    if isinstance(outcome, int):
        return outcome
    if args.show_code:
        _error(f"# attempts: {outcome.attempts}")
        _error(outcome.code)
    if args.format == "table":
        _print_table(table_rows(outcome.result))
    else:
        print(json.dumps(json_ready(outcome.result), indent=2, default=str, allow_nan=False))
    return 0
