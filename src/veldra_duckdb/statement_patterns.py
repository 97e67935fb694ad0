"""The regular expressions by which the connection proxy recognises the statements it keeps in step with."""

import re

_INSERT_INTO_RE = r"insert\s+(?:or\s+(?:ignore|replace)\s+)?into"

# Edge-cache write shapes.
_INSERT_PATTERN = re.compile(
    _INSERT_INTO_RE
    + r'\s+"?([a-zA-Z0-9_-]+)"?\s*\(\s*"?([a-zA-Z0-9_-]+)"?\s*,\s*"?([a-zA-Z0-9_-]+)"?\s*\)'
    r"\s*values\s*\(\s*(.*?)\s*\)",
    re.IGNORECASE,
)
_UPDATE_PATTERN = re.compile(
    r'update\s+"?([a-zA-Z0-9_-]+)"?\s+set\s+"?([a-zA-Z0-9_-]+)"?\s*=\s*([^\s;]+)\s+where\s+'
    r'"?([a-zA-Z0-9_-]+)"?\s*=\s*(.*)',
    re.IGNORECASE,
)
_INSERT_SELECT_PATTERN = re.compile(
    _INSERT_INTO_RE
    + r'\s+"?([a-zA-Z0-9_-]+)"?\s*\(\s*"?([a-zA-Z0-9_-]+)"?\s*,\s*"?([a-zA-Z0-9_-]+)"?\s*\)'
    r'\s*select\s+("?[a-zA-Z0-9_-]+"?)\s*,\s*("?[a-zA-Z0-9_-]+"?)\s+from\s+(.*)',
    re.IGNORECASE,
)
_UPDATE_FROM_PATTERN = re.compile(
    r'update\s+"?([a-zA-Z0-9_-]+)"?\s+set\s+"?([a-zA-Z0-9_-]+)"?\s*=\s*"?([a-zA-Z0-9_-]+)"?\s+'
    r'from\s+([a-zA-Z0-9_-]+)\s+where\s+.*?\."?([a-zA-Z0-9_-]+)"?\s*=\s*.*?\."?([a-zA-Z0-9_-]+)"?',
    re.IGNORECASE,
)

# Boolean and weighted text interception shapes.
_FIVM_INSERT_PATTERN = re.compile(
    _INSERT_INTO_RE + r'\s+"?([a-zA-Z0-9_-]+)"?\s*(?:\(\s*([^)]+?)\s*\))?\s*values\s*(\(.*)$',
    re.IGNORECASE | re.DOTALL,
)
_FIVM_INSERT_SELECT_PATTERN = re.compile(
    _INSERT_INTO_RE + r'\s+"?([a-zA-Z0-9_-]+)"?\s*(?:\(\s*([^)]+?)\s*\))?\s*(select\s+.+?)\s*;?\s*$',
    re.IGNORECASE | re.DOTALL,
)
_FIVM_DELETE_PATTERN = re.compile(
    r'delete\s+from\s+"?([a-zA-Z0-9_-]+)"?\s+where\s+(.+?)\s*;?\s*$', re.IGNORECASE
)
_FIVM_UPDATE_PATTERN = re.compile(
    r'update\s+"?([a-zA-Z0-9_-]+)"?\s+set\s+((?:(?!\bfrom\b|\bwhere\b).)+?)\s+where\s+(.+?)\s*;?\s*$',
    re.IGNORECASE,
)
_FIVM_EQUALITY_PATTERN = re.compile(r'^\s*"?([a-zA-Z0-9_-]+)"?\s*=\s*(.+?)\s*$')
_FIVM_AND_SPLIT = re.compile(r"\s+and\s+", re.IGNORECASE)

# Write targets: row capture by RETURNING and the report of writes that were not read. A table's name may follow a
# schema, or a database and a schema.
_FIVM_RETURNING_TARGET_RE = re.compile(
    r"^\s*(?:(" + _INSERT_INTO_RE + r")|(delete\s+from))\s+(?:\"?[a-zA-Z0-9_-]+\"?\s*\.\s*){0,2}\"?([a-zA-Z0-9_-]+)\"?",
    re.IGNORECASE,
)
_FIVM_ANY_WRITE_TARGET_RE = re.compile(
    r"\b(?:" + _INSERT_INTO_RE + r")\s+(?:\"?[a-zA-Z0-9_-]+\"?\s*\.\s*){0,2}\"?([a-zA-Z0-9_-]+)\"?"
    r"|\bupdate\s+(?!set\b)(?:\"?[a-zA-Z0-9_-]+\"?\s*\.\s*){0,2}\"?([a-zA-Z0-9_-]+)\"?\s"
    r"|\bdelete\s+from\s+(?:\"?[a-zA-Z0-9_-]+\"?\s*\.\s*){0,2}\"?([a-zA-Z0-9_-]+)\"?",
    re.IGNORECASE,
)
# The tables of the writes that are no INSERT, UPDATE or DELETE: TRUNCATE, COPY ... FROM and MERGE INTO.
_OTHER_WRITE_TARGET_RE = re.compile(
    r"\btruncate\s+(?:table\s+)?(?:\"?[a-zA-Z0-9_-]+\"?\s*\.\s*){0,2}\"?([a-zA-Z0-9_-]+)\"?"
    r"|\bcopy\s+(?:\"?[a-zA-Z0-9_-]+\"?\s*\.\s*){0,2}\"?([a-zA-Z0-9_-]+)\"?\s*(?:\(|from\b)"
    r"|\bmerge\s+into\s+(?:\"?[a-zA-Z0-9_-]+\"?\s*\.\s*){0,2}\"?([a-zA-Z0-9_-]+)\"?",
    re.IGNORECASE,
)
_FIVM_UPSERT_DO_UPDATE_RE = re.compile(
    r"\bon\s+conflict\b(?:(?!\bdo\s+nothing\b).)*\bdo\s+update\b|\binsert\s+or\s+replace\b",
    re.IGNORECASE | re.DOTALL,
)
_FIVM_UPDATE_TARGET_RE = re.compile(
    r"^\s*update\s+(?:\"?[a-zA-Z0-9_-]+\"?\s*\.\s*(?=\"?[a-zA-Z0-9_-]+\"?\s*\.))?"
    r"(?:\"?([a-zA-Z0-9_-]+)\"?\s*\.\s*)?\"?([a-zA-Z0-9_-]+)\"?"
    r"(?:\s+as\s+\"?([a-zA-Z0-9_-]+)\"?|\s+(?!set\b)\"?([a-zA-Z0-9_-]+)\"?)?\s+set\b",
    re.IGNORECASE,
)

# Statement kinds the proxy reacts to.
_VESK_CLEAR_CATALOG_RE = re.compile(r"\bvesk_clear_catalog\b", re.IGNORECASE)
_FIVM_VIEW_REGISTRATION_RE = re.compile(
    r"vesk_create_incremental_view|vesk_fivm|vesk_register", re.IGNORECASE
)
_FIVM_CREATE_VIEW_RE = re.compile(r"vesk_create_incremental_view", re.IGNORECASE)
_FIVM_CREATE_VIEW_NAME_RE = re.compile(
    r"vesk_create_incremental_view(?:_recursive)?\s*\(\s*'([^']+)'", re.IGNORECASE
)
_WRITE_STATEMENT_RE = re.compile(r"^\s*(insert|update|delete)\b", re.IGNORECASE)

# Schema changes the column cache follows.
_IDENT = r'(?:"([^"]+)"|([A-Za-z_][A-Za-z0-9_$]*))'

_ALTER_ADD_COLUMN_RE = re.compile(
    r"^\s*alter\s+table\s+(?:if\s+exists\s+)?"
    + _IDENT
    + r"\s+add\s+(?:column\s+)?(?:if\s+not\s+exists\s+)?"
    + _IDENT
    + r"\s",
    re.IGNORECASE,
)
_DDL_TABLE_RE = re.compile(
    r"^\s*(?:create|drop|alter)\s+(?:or\s+replace\s+)?(?:temp\s+|temporary\s+|global\s+|local\s+)?"
    r"(?:table|view)\s+(?:if\s+(?:not\s+)?exists\s+)?" + _IDENT + r"(?=[\s(;]|$)",
    re.IGNORECASE,
)
_SCHEMA_CONTEXT_RE = re.compile(r"^\s*set\s+(schema|search_path)\b", re.IGNORECASE)
_COLUMN_SAFE_LEADING_RE = re.compile(
    r"^\s*(select|with|insert|update|delete|pragma|set|reset|explain|describe|show|begin|start"
    r"|commit|checkpoint|install|load|analyze|vacuum)\b",
    re.IGNORECASE,
)
_CREATE_TABLE_PLAIN_RE = re.compile(
    r"^\s*create\s+(?:or\s+replace\s+)?(?:temp\s+|temporary\s+)?table\s+(?:if\s+not\s+exists\s+)?"
    + _IDENT
    + r"\s*\(",
    re.IGNORECASE,
)

def _is_schema_only_ddl(query_str):
    """True for ALTER TABLE ... ADD COLUMN and a plain CREATE TABLE with a column list."""
    return bool(_ALTER_ADD_COLUMN_RE.match(query_str) or _CREATE_TABLE_PLAIN_RE.match(query_str))
