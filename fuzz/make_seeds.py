#!/usr/bin/env python3
"""Writes the seed corpus into fuzz/corpus/<target>/.

The targets take their small numbers (piece counts, piece sizes, flags) from the end
of the input and their texts from the front, so a seed is text + a suffix.
"""

import os

HERE = os.path.dirname(os.path.abspath(__file__))


REPLY_HEADER_CAPACITY = 64 * 1024  # reply_header_capacity in src/reply.h
AUTH_WORD_MAX = 4095  # auth_word_max in src/credentials.h


def pieces_suffix(sizes, min_size, max_size):
    """Suffix that makes the target split its text into pieces of these sizes, as
    consume_pieces(input, min_size, max_size) reads them: one byte for each 8 bits
    of the range."""
    width = ((max_size - min_size).bit_length() + 7) // 8
    out = b""
    for size in sizes:  # each consumed from the end, most significant byte first
        out = (size - min_size).to_bytes(width, "little") + out
    return out + bytes([len(sizes)])


REPLY = {
    "crlf_bytewise": (b"HTTP/1.0 200 Connection established\r\n\r\nhello", [1] * 24),
    "lf_blank_first": (b"\r\n\n  \nHTTP/1.1 200 OK\nVia: x\n\nDATA\r\n\r\nmore", [3, 7, 2]),
    "refused_407": (b"HTTP/1.0 407 Proxy Authentication Required\r\n"
                    b"Proxy-Authenticate: Basic realm=\"x\"\r\n\r\n", [40, 1, 1, 1]),
    "escape_reason": (b"HTTP/1.0 403 \x1b[31mred\x07\x00\r\n\r\n", []),
    "wide_code": (b"HTTP/1.0 4294967496 OK\r\n\r\n\x00\xff", [10]),
    "code_next_line": (b"HTTP/1.0\r\n+0200\r\n\r\n", [9, 9]),
    "near_limit": (b"HTTP/1.1 200 OK\r\nX: " + b"a" * (REPLY_HEADER_CAPACITY - 27)
                   + b"\r\n\r\ntail", [16384, 40000, 9000]),
    "over_limit": (b"HTTP/1.1 200 OK\r\nX: " + b"a" * (REPLY_HEADER_CAPACITY + 8) + b"\r\n\r\n",
                   [60000]),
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
    "ipv6": request_seed(b"::ffff:192.0.2.1", b"22", b"u:p", True),
    "ipv6_bracketed": request_seed(b"[2001:db8::7]", b"22", b"", False),
}


def write(target, name, data):
    d = os.path.join(HERE, "corpus", target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


for name, (text, sizes) in REPLY.items():
    write("reply_header_fuzz", name, text + pieces_suffix(sizes, 1, REPLY_HEADER_CAPACITY + 16))
for name, (text, sizes) in AUTH.items():
    write("auth_word_fuzz", name, text + pieces_suffix(sizes, 0, AUTH_WORD_MAX + 16))
for name, data in REQUEST.items():
    write("request_fuzz", name, data)
