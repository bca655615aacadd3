#!/usr/bin/python3
"""A scripted HTTPS file server for the download tests: it can drop a connection part-way,
lie about ranges, stall or cut a body short. Serves files from ROOT on 127.0.0.1.

usage: transfer_tls_server.py ROOT CERT KEY LOG   (prints the port on the first line; appends one
line per request to LOG: target, Range and If-Range separated by "|")

Paths: /files/<name>, /drop/<cut>/<name> (the first request is cut after <cut> body bytes),
/close/<cut>/<name> (the first request gets a 200 without any length whose body ends after <cut> bytes
with a clean close), /lie/<name> (206 from byte 0 whatever was asked), /short/<name> (a 200 that announces 100 bytes more
than it sends), /mismatch/<name> (a range whose length disagrees with Content-Length), /chunked/<name> (no length, chunked coding), /stall/<name> (headers and a
little body, then silence).

/as/<flags>/<name> answers like /files/ with "+"-separated flags: cut-<n> (as /close/<n>/),
noetag (no ETag on any answer), lastmod (a fixed Last-Modified on every answer, which If-Range
may then name), bare416 (a 416 without Content-Range, as Apache and lighttpd send it),
then-<other> (every request after the first is answered from <other>).
"""
import hashlib
import os
import socket
import ssl
import sys
import threading
import time

ROOT, CERT, KEY, LOG = sys.argv[1:5]
LAST_MODIFIED = "Tue, 01 Dec 2026 10:00:00 GMT"
dropped = set()
lock = threading.Lock()


def read_head(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        piece = conn.recv(4096)
        if not piece:
            return None
        data += piece
    lines = data.split(b"\r\n\r\n", 1)[0].decode("latin-1").split("\r\n")
    method, target, _ = lines[0].split(" ", 2)
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    return method, target, headers


def send_head(conn, status, reason, fields):
    head = "HTTP/1.1 %d %s\r\n" % (status, reason)
    for name, value in fields:
        head += "%s: %s\r\n" % (name, value)
    conn.sendall((head + "Connection: close\r\n\r\n").encode("latin-1"))


def first_request(target):
    with lock:
        first = target not in dropped
        dropped.add(target)
    return first


def serve(conn, target, headers):
    with lock:
        with open(LOG, "a") as log:
            log.write("%s|%s|%s\n" % (target, headers.get("range", ""), headers.get("if-range", "")))
    parts = target.split("/")
    mode = parts[1]
    cut = None
    flags = {}
    if mode in ("drop", "close"):
        cut = int(parts[2])
        name = "/".join(parts[3:])
        if not first_request(target):
            cut = None
    elif mode == "as":
        for flag in parts[2].split("+"):
            key, _, value = flag.partition("-")
            flags[key] = value
        name = "/".join(parts[3:])
        first = first_request(target)
        if "cut" in flags and first:
            mode, cut = "close", int(flags["cut"])
        if "then" in flags and not first:
            name = flags["then"]
    else:
        name = "/".join(parts[2:])
    path = os.path.join(ROOT, name)
    if not os.path.isfile(path):
        send_head(conn, 404, "Not Found", [("Content-Length", "0")])
        return
    with open(path, "rb") as f:
        data = f.read()
    etag = '"%s"' % hashlib.sha256(data).hexdigest()[:16]
    validators = [("ETag", etag)] if "noetag" not in flags else []
    if "lastmod" in flags:
        validators.append(("Last-Modified", LAST_MODIFIED))
    size = len(data)
    start = 0
    end = None
    wanted = headers.get("range", "")
    if wanted.startswith("bytes="):
        # A range whose If-Range names another version is ignored: the whole file, as a 200.
        if headers.get("if-range") in [None] + [value for _, value in validators]:
            first_byte, _, last_byte = wanted[6:].partition("-")
            start = int(first_byte)
            end = int(last_byte) if last_byte else None
        else:
            wanted = ""
    if mode == "lie" and start > 0:
        start = 0
        send_head(conn, 206, "Partial Content",
                  [("Content-Type", "video/mp4"), ("ETag", etag), ("Content-Length", str(size)),
                   ("Content-Range", "bytes 0-%d/%d" % (size - 1, size))])
        conn.sendall(data)
        return
    if start >= size and start > 0:
        fields = [("Content-Length", "0")] + validators
        if "bare416" not in flags:
            fields.append(("Content-Range", "bytes */%d" % size))
        send_head(conn, 416, "Range Not Satisfiable", fields)
        return
    if mode == "close" and cut is not None:
        send_head(conn, 200, "OK", [("Content-Type", "video/mp4")] + validators)
        conn.sendall(data[:cut])
        conn.unwrap()
        return
    last = size - 1 if end is None else min(end, size - 1)
    body = data[start:last + 1]
    fields = [("Content-Type", "video/mp4")] + validators
    status, reason = (206, "Partial Content") if start > 0 or wanted else (200, "OK")
    if mode == "short":
        status, reason = 200, "OK"
    if status == 206:
        fields.append(("Content-Range", "bytes %d-%d/%d" % (start, last, size)))
    if mode == "chunked":
        send_head(conn, 200, "OK", [("Content-Type", "video/mp4"), ("Transfer-Encoding", "chunked")])
        for i in range(0, len(data), 65536):
            piece = data[i:i + 65536]
            conn.sendall(b"%x\r\n" % len(piece) + piece + b"\r\n")
        conn.sendall(b"0\r\n\r\n")
        return
    announced = len(body) + (100 if mode in ("short", "mismatch") else 0)
    fields.append(("Content-Length", str(announced)))
    send_head(conn, status, reason, fields)
    if mode == "stall":
        conn.sendall(body[:1000])
        time.sleep(30)
        return
    conn.sendall(body if cut is None else body[:cut])


def handle(raw, context):
    try:
        conn = context.wrap_socket(raw, server_side=True)
    except (ssl.SSLError, OSError):
        raw.close()
        return
    try:
        head = read_head(conn)
        if head:
            serve(conn, head[1], head[2])
    except (ssl.SSLError, OSError):
        pass
    finally:
        try:
            conn.close()
        except OSError:
            pass


def main():
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(CERT, KEY)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    print(listener.getsockname()[1], flush=True)
    while True:
        raw, _ = listener.accept()
        threading.Thread(target=handle, args=(raw, context), daemon=True).start()


if __name__ == "__main__":
    main()
