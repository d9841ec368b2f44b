"""The tokens of C++ source, for the checks that read the program's sources
(man/diagnostics_test.py)."""

import re

TOKEN = re.compile(r"""
    (?P<comment>//[^\n]*|/\*.*?\*/)
  | (?P<preprocessor>^[ \t]*\#[^\n]*)
  | (?P<string>"(?:[^"\\\n]|\\.)*")
  | (?P<char>'(?:[^'\\\n]|\\.)*')
  | (?P<ident>[A-Za-z_]\w*)
  | (?P<space>\s+)
  | (?P<other>->|::|.)
""", re.S | re.X | re.M)


def tokens(text):
    """(kind, text) of each token of C++ source; comments, preprocessor lines and white
    space left out."""
    for m in TOKEN.finditer(text):
        if m.lastgroup not in ("comment", "preprocessor", "space"):
            yield m.lastgroup, m.group()
