"""Every message the program can write on standard error is listed in the manual page's
DIAGNOSTICS, and every entry there is a message the program writes.

Usage: python3 diagnostics_test.py SRC_DIR PAGE

The messages are the format literals passed to report_failure() (and to
report_failure_from_signal_handler(), the sandbox's) in SRC_DIR (*.cpp and *.h); a call whose format is no literal, or standard error used anywhere but in
message.cpp, fails the test, since its message could not be checked. In the page, each message is
the tag of a .TP or .TQ item of DIAGNOSTICS: bold text as it stands, an italic word
(reason, desthost, path) in the place of a conversion such as %s, and a number (8192)
also in the place of a numeric conversion such as %zu.
"""

import glob
import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "lib"))
from cxx_tokens import tokens  # noqa: E402

WRITERS = {"report_failure", "report_failure_from_signal_handler"}
# Ways to standard error that would go around WRITERS: names, and functions when called.
STDERR_NAMES = {"stderr", "STDERR_FILENO"}
STDERR_FUNCTIONS = {"perror", "psignal", "error", "error_at_line", "err", "errx", "warn",
                    "warnx", "verr", "verrx", "vwarn", "vwarnx"}
# A conversion of a format, any conversion; and a numeric one.
ANY_CONVERSION = r"%[-+ #0-9.]*(?:hh|h|ll|l|z|j|t)?[diouxXscp]"
NUMERIC_CONVERSION = r"%[-+ #0-9.]*(?:hh|h|ll|l|z|j|t)?[diouxX]"
C_ESCAPES = {"n": "\n", "t": "\t", "\\": "\\", '"': '"', "'": "'", "0": "\0"}


def c_string(literal):
    return re.sub(r"\\(.)", lambda m: C_ESCAPES.get(m.group(1), m.group(1)), literal[1:-1])


def program_messages(src_dir):
    """({format: [file, ...]}, [problem, ...]) from the sources."""
    messages, problems = {}, []
    paths = glob.glob(os.path.join(src_dir, "*.cpp")) + glob.glob(os.path.join(src_dir, "*.h"))
    for path in sorted(paths):
        name = os.path.basename(path)
        with open(path) as f:
            toks = list(tokens(f.read()))
        for i, (kind, text) in enumerate(toks):
            if kind != "ident":
                continue
            called = i + 1 < len(toks) and toks[i + 1][1] == "("
            if name != "message.cpp" and (text in STDERR_NAMES or
                                          (called and text in STDERR_FUNCTIONS)):
                problems.append("%s: writes to standard error with %s, not report_failure"
                                % (name, text))
            if text not in WRITERS or not called:
                continue
            if i > 0 and toks[i - 1][0] == "ident" and toks[i - 1][1] in ("int", "void"):
                continue  # its declaration or definition
            parts, j = [], i + 2
            while toks[j][0] == "string":
                parts.append(c_string(toks[j][1]))
                j += 1
            if not parts or toks[j][1] not in (",", ")"):
                problems.append("%s: %s with a format that is no string literal" % (name, text))
                continue
            messages.setdefault("".join(parts), []).append(name)
    return messages, problems


def roff_text(text):
    """text with the escapes the page uses resolved: (plain text, italic) pieces."""
    pieces, italic = [], False
    pos = 0
    for m in re.finditer(r"\\(f[BIRP]|\(..|.)", text):
        pieces.append((text[pos:m.start()], italic))
        pos = m.end()
        esc = m.group(1)
        if esc.startswith("f"):
            italic = esc == "fI"
        else:
            pieces.append(({"-": "-", "e": "\\", "(aq": "'", "(dq": '"', " ": " "}
                           .get(esc, ""), italic))
    pieces.append((text[pos:], italic))
    return [p for p in pieces if p[0]]


FONT_MACROS = {"B", "I", "BI", "IB", "BR", "RB", "IR", "RI"}


def roff_arguments(text):
    """The arguments of a macro line: split at blanks, "double quotes" around one
    with blanks, "" in quotes for a quote."""
    args, i = [], 0
    while i < len(text):
        if text[i] == " ":
            i += 1
        elif text[i] == '"':
            arg, i = "", i + 1
            while i < len(text) and (text[i] != '"' or text[i:i + 2] == '""'):
                arg += text[i]
                i += 2 if text[i:i + 2] == '""' else 1
            args.append(arg)
            i += 1
        else:
            end = text.find(" ", i)
            end = len(text) if end < 0 else end
            args.append(text[i:end])
            i = end
    return args


def tag_pieces(line):
    """The (text, italic) pieces of one tag line of the page."""
    if not line.startswith("."):
        return roff_text(line)
    fonts, _, rest = line[1:].partition(" ")
    if fonts not in FONT_MACROS:
        raise AssertionError("tag with a macro this test does not read: " + line)
    words = roff_arguments(rest)
    if len(fonts) == 1:  # .B and .I: one font, the words joined by blanks
        words = [" ".join(words)]
    pieces = []
    for k, word in enumerate(words):
        italic = fonts[k % len(fonts)] == "I"
        pieces += [(t, italic or i) for t, i in roff_text(word)]
    return pieces


def page_entries(page):
    """The tags of DIAGNOSTICS' items, each as its (text, italic) pieces."""
    with open(page) as f:
        lines = f.read().split("\n")
    try:
        start = lines.index(".SH DIAGNOSTICS") + 1
    except ValueError:
        raise AssertionError("no DIAGNOSTICS section in " + page)
    entries = []
    for k in range(start, len(lines)):
        if lines[k].startswith(".SH"):
            break
        if lines[k] in (".TP", ".TQ"):
            entries.append((lines[k + 1], tag_pieces(lines[k + 1])))
    return entries


def pattern_of(pieces):
    """A regular expression for the formats that an entry stands for."""
    out = []
    for text, italic in pieces:
        if italic:
            out.append(ANY_CONVERSION)
            continue
        for chunk in re.split(r"(\d+)", text):
            if chunk.isdigit():  # a number that the page shows for a numeric conversion
                out.append("(?:%s|%s)" % (chunk, NUMERIC_CONVERSION))
            elif chunk:
                out.append(re.escape(chunk.replace("%", "%%")))
    return re.compile("".join(out))


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    src_dir, page = sys.argv[1:]
    messages, problems = program_messages(src_dir)
    entries = page_entries(page)
    if not messages:
        problems.append("no message found in " + src_dir)
    if not entries:
        problems.append("no entry found in the page's DIAGNOSTICS")
    patterns = [(line, pattern_of(pieces)) for line, pieces in entries]
    for message, files in sorted(messages.items()):
        if not any(p.fullmatch(message) for _, p in patterns):
            where = ", ".join(sorted(set(files)))
            problems.append("not in DIAGNOSTICS: %r (%s)" % (message, where))
    for line, p in patterns:
        if not any(p.fullmatch(m) for m in messages):
            problems.append("in DIAGNOSTICS but never written: " + line)
    for problem in problems:
        print(problem)
    print("%d messages, %d entries in DIAGNOSTICS" % (len(messages), len(entries)))
    sys.exit(1 if problems else 0)


if __name__ == "__main__":
    main()
