#!/usr/bin/env python3
"""Writes the seed corpus into fuzz/corpus/<target>/.

The targets take their small numbers (piece counts, piece sizes, flags) from the end
of the input and their texts from the front, so a seed is text + a suffix.
"""

import os

HERE = os.path.dirname(os.path.abspath(__file__))


def pieces_suffix(sizes, max_size):
    """Suffix that makes the target split its text into pieces of these sizes."""
    out = b""
    for size in sizes:  # each consumed from the end, most significant byte first
        v = size - (1 if max_size > 8192 else 0)
        out = bytes([v & 0xFF, v >> 8]) + out
    return out + bytes([len(sizes)])


REPLY = {
    "crlf_bytewise": (b"HTTP/1.0 200 Connection established\r\n\r\nhello", [1] * 24),
    "lf_blank_first": (b"\r\n\n  \nHTTP/1.1 200 OK\nVia: x\n\nDATA\r\n\r\nmore", [3, 7, 2]),
    "refused_407": (b"HTTP/1.0 407 Proxy Authentication Required\r\n"
                    b"Proxy-Authenticate: Basic realm=\"x\"\r\n\r\n", [40, 1, 1, 1]),
    "escape_reason": (b"HTTP/1.0 403 \x1b[31mred\x07\x00\r\n\r\n", []),
    "wide_code": (b"HTTP/1.0 4294967496 OK\r\n\r\n\x00\xff", [10]),
    "code_next_line": (b"HTTP/1.0\r\n+0200\r\n\r\n", [9, 9]),
    "near_limit": (b"HTTP/1.1 200 OK\r\nX: " + b"a" * 8165 + b"\r\n\r\ntail", [4096, 4000, 90]),
    "over_limit": (b"HTTP/1.1 200 OK\r\nX: " + b"a" * 8200 + b"\r\n\r\n", [8000]),
}

AUTH = {
    "line": (b"user:pass\n", []),
    "blank_first": (b"  \t\r\n\v\fuser:secret second\nline two", [3, 3]),
    "nul_inside": (b"ab\x00cd", [1, 1, 1]),
    "crlf": (b"u:p\r\n", [2]),
    "long_word": (b"x" * 5000 + b" y", [4095, 2]),
    "white_only": (b" \r\n\t ", [0, 1]),
}


def request_seed(host, port, creds, with_creds):
    # Front: texts ended by "\\ "; end: flags, consumed from the back in this order:
    # has_credentials, host repeated?, credentials repeated?
    esc = lambda t: t.replace(b"\\", b"\\\\")
    return esc(host) + b"\\ " + esc(port) + b"\\ " + creds + bytes([0, 0, int(with_creds)])


REQUEST = {
    "plain": request_seed(b"example.org", b"443", b"", False),
    "creds": request_seed(b"10.0.0.1", b"22", b"user:pa ss\xff", True),
    "crlf_host": request_seed(b"evil\r\nX-Injected: 1", b"80", b"u:p", True),
    "service_port": request_seed(b"", b"ssh", b"u:", True),
    "long_creds": request_seed(b"h", b"1", b"a" * 3000, True),
}


def write(target, name, data):
    d = os.path.join(HERE, "corpus", target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


for name, (text, sizes) in REPLY.items():
    write("reply_header_fuzz", name, text + pieces_suffix(sizes, 8208))
for name, (text, sizes) in AUTH.items():
    write("auth_word_fuzz", name, text + pieces_suffix(sizes, 4111))
for name, data in REQUEST.items():
    write("request_fuzz", name, data)
