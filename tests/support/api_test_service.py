#!/usr/bin/python3
"""A stand-in for the service's downloader API, for tests only, on 127.0.0.1.

It opens each sealed request with its own private key and seals each answer itself, with
Python's `cryptography` package: the client's envelope codec is checked against a second
implementation, not against itself.

Start:  api_test_service.py --dir DIR [--lifetime SECONDS]
  Writes DIR/ca.pem (the CA that signed the server certificate for 127.0.0.1) and
  DIR/envelope_public.pem (the envelope key the client must use), then prints one line
  {"port": N} on stdout. It exits when stdin closes, on {"cmd": "quit"}, or after the lifetime.

Commands, one JSON object per line on stdin; each gets one JSON line back on stdout:
  {"cmd": "script", "operation": OP, "answers": [DIRECTIVE, ...]}  queue answers for OP
  {"cmd": "default", "operation": OP, "answer": DIRECTIVE}          answer when the queue is empty
  {"cmd": "configure", "schema": 2|3}                                quota schema of default answers
  {"cmd": "requests"}   -> {"requests": [RECORD, ...]}               every request seen so far
  {"cmd": "reset"}      forget queues, defaults, requests; schema 3
  {"cmd": "quit"}
OP is one of login, logout, bootstrap, analyze, resume, release, announcement.

A DIRECTIVE for a sealed operation (every member optional):
  status         HTTP status (200)
  body | error   the sealed answer's body or error object (default: a valid answer for the
                 request, signed in exactly when it carried a session token)
  body_patch     members laid over the default body;  body_drop: names to leave out of it
  echo_envelope_id  true: the default body's "request_id" is the envelope's request id
  error_code     shorthand for the error object of the answer's schema
  schema         2 or 3 for the default answer and for error_code (default: the service's)
  plaintext      members laid over the answer record, e.g. {"server_time": true}
  drop           names of record members to leave out
  plaintext_raw  the exact text to seal instead of the record
  nonce          "request" (reuse the request's nonce) or 24 hex digits
  wrong_key      true: seal under a key the client does not hold
  payload        the "payload" text as is;  wire: the wire object as is
  wire_raw       the HTTP body text as is (wire_raw_b64 for raw bytes)
  pad_to         pad the HTTP body with trailing blanks to exactly this many bytes
  headers        header fields to set; a null value removes one (X-Encrypted, Content-Type)
  encoding       gzip, deflate, br or zstd
  bomb           the HTTP body is this many blanks, compressed with `encoding`
  delay          seconds to wait before the status line
  stall_reading  seconds to wait before reading the request body, then hang up unanswered
  replay         true: send the previous HTTP body of this operation again
  hang_up        true: close the connection without an answer
  truncate       true: announce 64 bytes more than are sent, then close
For "announcement": status, doc (an object, JSON-encoded), raw / raw_b64 (the body as is),
  content_type (default "application/json"; null leaves it out), headers, encoding, pad_to,
  bomb, delay, hang_up, truncate. Default: {"id": 1, "content": "系统公告", "updated_at": null}.

A RECORD: {"operation", "method", "path", "headers" (lower-case names; ":alpn" is the protocol
ALPN settled on, with h2 preferred when offered), "envelope" (the opened
plaintext record, or null), "nonce_hex", "problems" (what broke the request rules; empty for a
well-formed request)}.
"""

import argparse
import base64
import datetime
import gzip
import hashlib
import http.server
import json
import os
import socket
import ssl
import sys
import threading
import time
import zlib

import brotli
import zstandard
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, padding, rsa
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.x509.oid import NameOID
import ipaddress

WEB_HOST = "velko.example"
PRODUCT_CODE = "velkoaidownloader"
PREFIX = "/api/downloader/v1/"
OPERATIONS = ("login", "logout", "bootstrap", "analyze", "resume", "release")
QUOTA_OPERATIONS = ("bootstrap", "analyze", "resume", "release")
ANNOUNCEMENT_PATH = "/api/client/v382/announcement"


def canonical(value):
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False,
                      allow_nan=False).encode("utf-8")


# ---- answer builders -------------------------------------------------------------------------

LINKS = {"user_center": f"https://{WEB_HOST}/user",
         "purchase": f"https://{WEB_HOST}/pricing?from=client",
         "renew": f"https://{WEB_HOST}/user/renew"}


def quota(scope, limit, used, remaining, resets_at=None, with_resets=True):
    q = {"scope": scope, "limit": limit, "used": used, "remaining": remaining}
    if with_resets:
        q["resets_at"] = resets_at
    return q


def bootstrap_body(schema, signed_in):
    ent = ({"mode": "subscriber", "active": True, "expires_at": "2025-04-01T00:00:00+08:00"}
           if signed_in else {"mode": "none", "active": False, "expires_at": None})
    daily = (quota("subscriber_daily", 100, 12, 88, "2025-03-02T00:00:00+08:00") if signed_in
             else quota("subscriber_daily", 0, 0, 0, None))
    body = {"server_time": "2025-03-01T08:15:30Z", "entitlement": ent, "links": dict(LINKS)}
    if schema == 3:
        body["schema_version"] = 3
        body["account"] = {"signed_in": signed_in,
                           "display_email": "user@example.com" if signed_in else "",
                           "subject_id": "10086" if signed_in else ""}
        body["display_quota"] = daily
        body["permanent_quota"] = (quota("account_lifetime", 50, 0, 50, None) if signed_in
                                   else quota("none", 0, 0, 0, None))
    else:
        body["account"] = {"signed_in": signed_in,
                           "display_email": "user@example.com" if signed_in else ""}
        body["quota"] = daily
    return body


def video(cid, ticket, label, original, w, h, bps, size, order):
    return {"candidate_id": cid, "ticket": ticket, "quality_label": label, "is_original": original,
            "width": w, "height": h, "bitrate_bps": bps, "size_bytes": size, "source_order": order}


def quota_triple(schema, signed_in, used):
    daily = quota("subscriber_daily", 100, used, 100 - used, with_resets=False)
    if schema != 3:
        return {"quota": daily}
    perm = (quota("account_lifetime", 50, 0, 50, with_resets=False) if signed_in
            else quota("none", 0, 0, 0, with_resets=False))
    return {"schema_version": 3, "reserved_quota": dict(daily), "display_quota": daily,
            "permanent_quota": perm}


def analysis_body(schema, signed_in, request_id):
    body = {"request_id": request_id, "analysis_receipt": "rcpt_5b1e9a", "kind": "video",
            "videos": [video("v-1080", "tk_video_1080", "1080P", True, 1920, 1080, 4500000, 73400320, 0),
                       video("v-720", "tk_video_720", "720P", False, 1280, 720, 2000000, 31457280, 1)],
            "images": [], "ticket_expires_at": "2025-03-01T08:45:30Z", "title": "夏日街景"}
    body.update(quota_triple(schema, signed_in, 13))
    return body


def release_body(schema, signed_in):
    body = {"released": True}
    body.update(quota_triple(schema, signed_in, 12))
    return body


def default_body(operation, schema, request_body):
    signed_in = "session_token" in request_body
    if operation == "login":
        return {"session_token": "st_9f8e7d6c", "expires_at": "2025-03-31T08:15:30Z"}
    if operation == "logout":
        return {"revoked": True}
    if operation == "bootstrap":
        return bootstrap_body(schema, signed_in)
    if operation == "analyze":
        return analysis_body(schema, signed_in, request_body.get("request_id"))
    if operation == "resume":
        return analysis_body(schema, signed_in, request_body.get("analysis_request_id"))
    return release_body(schema, signed_in)


# ---- request rules ---------------------------------------------------------------------------

BODY_KEYS = {
    "login": ({"email", "password", "client_version"}, set()),
    "logout": ({"session_token"}, set()),
    "bootstrap": ({"machine_digest", "client_version", "platform"}, {"session_token", "schema_version"}),
    "analyze": ({"request_id", "machine_digest", "material", "client_version"}, {"session_token", "schema_version"}),
    "release": ({"machine_digest", "request_id", "analysis_receipt"}, {"session_token", "schema_version"}),
    "resume": ({"analysis_request_id", "machine_digest", "recovery_ticket", "client_version"},
               {"session_token", "schema_version"}),
}


def is_uuid4(text):
    if not isinstance(text, str) or len(text) != 36:
        return False
    hexd = set("0123456789abcdef")
    for i, c in enumerate(text):
        if i in (8, 13, 18, 23):
            if c != "-":
                return False
        elif c not in hexd:
            return False
    return text[14] == "4" and text[19] in "89ab"


def request_problems(operation, path, headers, record, plaintext):
    problems = []
    if canonical(record) != plaintext:
        problems.append("plaintext is not canonical")
    expected = {"protocol", "product_code", "operation", "method", "path", "request_id",
                "timestamp_ms", "body_digest", "body"}
    if set(record) != expected:
        problems.append("record keys")
        return problems
    if type(record["protocol"]) is not int or record["protocol"] != 2:
        problems.append("protocol")
    if record["product_code"] != PRODUCT_CODE:
        problems.append("product_code")
    if record["operation"] != operation:
        problems.append("operation")
    if record["method"] != "POST":
        problems.append("method")
    if record["path"] != path:
        problems.append("path")
    if not is_uuid4(record["request_id"]):
        problems.append("request_id")
    if type(record["timestamp_ms"]) is not int or abs(record["timestamp_ms"] - int(time.time() * 1000)) > 120000:
        problems.append("timestamp_ms")
    body = record["body"]
    if not isinstance(body, dict):
        problems.append("body")
        return problems
    if record["body_digest"] != hashlib.sha256(canonical(body)).hexdigest():
        problems.append("body_digest")
    required, optional = BODY_KEYS[operation]
    keys = set(body)
    if not required <= keys or not keys <= required | optional:
        problems.append("body keys")
    for key, value in body.items():
        if key == "schema_version":
            if type(value) is not int or value != 3:
                problems.append("schema_version")
        elif not isinstance(value, str):
            problems.append("body value type: " + key)
    if operation == "bootstrap" and body.get("platform") != "windows":
        problems.append("platform")
    if operation == "analyze" and body.get("request_id") != record["request_id"]:
        problems.append("analyze envelope id")
    if operation == "release" and body.get("request_id") != record["request_id"]:
        problems.append("release envelope id")
    if operation == "resume" and body.get("analysis_request_id") == record["request_id"]:
        problems.append("resume envelope id")
    if headers.get("content-type") != "application/json":
        problems.append("content-type")
    if headers.get("accept") != "application/json":
        problems.append("accept")
    if headers.get("accept-encoding") != "gzip, deflate, br, zstd":
        problems.append("accept-encoding")
    if "expect" in headers:
        problems.append("expect")
    return problems


# ---- the service -----------------------------------------------------------------------------

class State:
    def __init__(self):
        self.lock = threading.Lock()
        self.reset()

    def reset(self):
        self.queues = {}
        self.defaults = {}
        self.requests = []
        self.schema = 3
        self.last_body = {}

    def next_directive(self, operation):
        with self.lock:
            queue = self.queues.get(operation)
            if queue:
                return queue.pop(0)
            return dict(self.defaults.get(operation, {}))


STATE = State()
ENVELOPE_KEY = None


def encode(data, encoding):
    if not encoding or encoding == "identity":
        return data
    if encoding == "gzip":
        return gzip.compress(data)
    if encoding == "deflate":
        return zlib.compress(data)
    if encoding == "br":
        return brotli.compress(data)
    if encoding == "zstd":
        return zstandard.ZstdCompressor().compress(data)
    raise ValueError(encoding)


def bomb(size, encoding):
    chunk = b" " * (1 << 20)
    if encoding == "gzip":
        comp = zlib.compressobj(9, zlib.DEFLATED, 31)
    elif encoding == "deflate":
        comp = zlib.compressobj(9)
    elif encoding == "zstd":
        comp = zstandard.ZstdCompressor().compressobj()
    elif encoding == "br":
        comp = brotli.Compressor()
        parts = []
        left = size
        while left > 0:
            n = min(left, len(chunk))
            parts.append(comp.process(chunk[:n]))
            left -= n
        parts.append(comp.finish())
        return b"".join(parts)
    else:
        return b" " * size
    parts = []
    left = size
    while left > 0:
        n = min(left, len(chunk))
        parts.append(comp.compress(chunk[:n]))
        left -= n
    parts.append(comp.flush())
    return b"".join(parts)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "VelkoTestService/1"

    def log_message(self, *args):
        pass

    def setup(self):
        self.request.settimeout(60)
        self.request.do_handshake()
        super().setup()

    def handle(self):
        try:
            super().handle()
        except (ssl.SSLError, ConnectionError, socket.timeout, OSError):
            pass

    def _headers(self):
        fields = {k.lower(): v for k, v in self.headers.items()}
        # What the client offered and got in ALPN: the service prefers h2 if it is offered.
        fields[":alpn"] = self.request.selected_alpn_protocol()
        return fields

    def _send(self, status, body, headers, encoding=None, delay=0, raw_encoded=None, truncate=False):
        if delay:
            time.sleep(delay)
        data = raw_encoded if raw_encoded is not None else encode(body, encoding)
        self.send_response_only(status)
        fields = dict(headers)
        if encoding and encoding != "identity":
            fields["Content-Encoding"] = encoding
        # A truncated answer promises more than it sends, then hangs up.
        fields["Content-Length"] = str(len(data) + (64 if truncate else 0))
        if truncate:
            self.close_connection = True
        for name, value in fields.items():
            if value is not None:
                self.send_header(name, value)
        self.end_headers()
        try:
            self.wfile.write(data)
            self.wfile.flush()
        except (ConnectionError, ssl.SSLError, OSError):
            self.close_connection = True

    def do_GET(self):
        if self.path != ANNOUNCEMENT_PATH:
            self._send(404, b"{}", {"Content-Type": "application/json"})
            return
        d = STATE.next_directive("announcement")
        with STATE.lock:
            STATE.requests.append({"operation": "announcement", "method": "GET", "path": self.path,
                                   "headers": self._headers(), "envelope": None, "nonce_hex": None,
                                   "problems": []})
        if d.get("hang_up"):
            self.close_connection = True
            return
        if "raw_b64" in d:
            data = base64.b64decode(d["raw_b64"])
        elif "raw" in d:
            data = d["raw"].encode("utf-8")
        else:
            doc = d.get("doc", {"id": 1, "content": "系统公告", "updated_at": None})
            data = json.dumps(doc, ensure_ascii=False).encode("utf-8")
        if "pad_to" in d:
            data = data + b" " * (d["pad_to"] - len(data))
        headers = {}
        content_type = d.get("content_type", "application/json")
        if content_type is not None:
            headers["Content-Type"] = content_type
        headers.update(d.get("headers", {}))
        raw_encoded = bomb(d["bomb"], d.get("encoding")) if "bomb" in d else None
        self._send(d.get("status", 200), data, headers, d.get("encoding"), d.get("delay", 0), raw_encoded,
                   d.get("truncate", False))

    def do_POST(self):
        stalled = self.path[len(PREFIX):] if self.path.startswith(PREFIX) else ""
        with STATE.lock:
            queue = STATE.queues.get(stalled)
            stall = queue.pop(0)["stall_reading"] if queue and "stall_reading" in queue[0] else None
        if stall is not None:
            # A peer that stops reading: the rest of the request stays unwritten, then it hangs up.
            time.sleep(stall)
            self.close_connection = True
            return
        length = int(self.headers.get("Content-Length", "0"))
        raw = self.rfile.read(length)
        path = self.path
        operation = path[len(PREFIX):] if path.startswith(PREFIX) else ""
        headers = self._headers()
        record = {"operation": operation, "method": "POST", "path": path, "headers": headers,
                  "envelope": None, "nonce_hex": None, "problems": []}
        if operation not in OPERATIONS:
            record["problems"].append("unknown path")
            with STATE.lock:
                STATE.requests.append(record)
            self._send(404, b"{}", {"Content-Type": "application/json"})
            return
        try:
            if headers.get("x-encrypted") != "2":
                raise ValueError("x-encrypted")
            wrapped = base64.b64decode(headers["x-session-key"], validate=True)
            session_key = ENVELOPE_KEY.decrypt(wrapped, padding.OAEP(
                mgf=padding.MGF1(algorithm=hashes.SHA256()), algorithm=hashes.SHA256(), label=None))
            if raw != canonical(json.loads(raw)):
                record["problems"].append("wire body is not canonical")
            wire = json.loads(raw)
            if set(wire) != {"payload"}:
                raise ValueError("wire keys")
            sealed = base64.b64decode(wire["payload"], validate=True)
            nonce, ciphertext = sealed[:12], sealed[12:]
            plaintext = AESGCM(session_key).decrypt(nonce, ciphertext, None)
            envelope = json.loads(plaintext)
        except Exception as exc:  # the request cannot be opened: answer unsealed
            record["problems"].append("cannot open: " + str(exc))
            with STATE.lock:
                STATE.requests.append(record)
            self._send(400, b"{}", {"Content-Type": "application/json"})
            return
        record["envelope"] = envelope
        record["nonce_hex"] = nonce.hex()
        record["problems"].extend(request_problems(operation, path, headers, envelope, plaintext))
        d = STATE.next_directive(operation)
        with STATE.lock:
            STATE.requests.append(record)
            schema = d.get("schema", STATE.schema)
            last = STATE.last_body.get(operation)
        if d.get("hang_up"):
            self.close_connection = True
            return
        if d.get("replay") and last is not None:
            self._send(d.get("status", 200), last[0], last[1], d.get("encoding"), d.get("delay", 0))
            return
        data = self._sealed_answer(d, operation, schema, session_key, nonce, envelope)
        headers_out = {"X-Encrypted": "2", "Content-Type": "application/json"}
        headers_out.update(d.get("headers", {}))
        if "pad_to" in d:
            data = data + b" " * (d["pad_to"] - len(data))
        with STATE.lock:
            STATE.last_body[operation] = (data, headers_out)
        raw_encoded = bomb(d["bomb"], d.get("encoding")) if "bomb" in d else None
        self._send(d.get("status", 200), data, headers_out, d.get("encoding"), d.get("delay", 0), raw_encoded,
                   d.get("truncate", False))

    def _sealed_answer(self, d, operation, schema, session_key, request_nonce, envelope):
        if "wire_raw_b64" in d:
            return base64.b64decode(d["wire_raw_b64"])
        if "wire_raw" in d:
            return d["wire_raw"].encode("utf-8")
        if "wire" in d:
            return json.dumps(d["wire"], ensure_ascii=False).encode("utf-8")
        if "payload" in d:
            return json.dumps({"payload": d["payload"]}).encode("utf-8")
        body = envelope.get("body") if isinstance(envelope, dict) else {}
        answer = {"protocol": 2, "product_code": PRODUCT_CODE, "operation": envelope.get("operation"),
                  "request_id": envelope.get("request_id"), "request_digest": envelope.get("body_digest"),
                  "server_time": int(time.time() * 1000)}
        if "error" in d:
            answer["error"] = d["error"]
        elif "error_code" in d:
            err = {"code": d["error_code"]}
            if schema == 3 and operation in QUOTA_OPERATIONS:
                err = {"schema_version": 3, "code": d["error_code"]}
            answer["error"] = err
        elif "body" in d:
            answer["body"] = d["body"]
        else:
            answer["body"] = default_body(operation, schema, body if isinstance(body, dict) else {})
            answer["body"].update(d.get("body_patch", {}))
            for name in d.get("body_drop", []):
                answer["body"].pop(name, None)
            if d.get("echo_envelope_id"):
                answer["body"]["request_id"] = envelope.get("request_id")
        answer.update(d.get("plaintext", {}))
        for name in d.get("drop", []):
            answer.pop(name, None)
        if "plaintext_raw" in d:
            plaintext = d["plaintext_raw"].encode("utf-8")
        else:
            # Deliberately not canonical: the client must take any order and white space.
            plaintext = json.dumps(answer, ensure_ascii=False, indent=1).encode("utf-8")
        nonce_choice = d.get("nonce")
        if nonce_choice == "request":
            nonce = request_nonce
        elif nonce_choice:
            nonce = bytes.fromhex(nonce_choice)
        else:
            nonce = os.urandom(12)
            while nonce == request_nonce:
                nonce = os.urandom(12)
        key = os.urandom(32) if d.get("wrong_key") else session_key
        sealed = nonce + AESGCM(key).encrypt(nonce, plaintext, None)
        return json.dumps({"payload": base64.b64encode(sealed).decode("ascii")}).encode("utf-8")


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = False

    def handle_error(self, request, client_address):
        pass


def make_pki(directory):
    now = datetime.datetime.now(datetime.timezone.utc)
    ca_key = ec.generate_private_key(ec.SECP256R1())
    ca_name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "velko test CA")])
    ca_cert = (x509.CertificateBuilder().subject_name(ca_name).issuer_name(ca_name)
               .public_key(ca_key.public_key()).serial_number(x509.random_serial_number())
               .not_valid_before(now - datetime.timedelta(minutes=5))
               .not_valid_after(now + datetime.timedelta(days=1))
               .add_extension(x509.BasicConstraints(ca=True, path_length=0), critical=True)
               .add_extension(x509.KeyUsage(digital_signature=True, key_cert_sign=True, crl_sign=True,
                                            content_commitment=False, key_encipherment=False,
                                            data_encipherment=False, key_agreement=False,
                                            encipher_only=False, decipher_only=False), critical=True)
               .sign(ca_key, hashes.SHA256()))
    server_key = ec.generate_private_key(ec.SECP256R1())
    server_cert = (x509.CertificateBuilder()
                   .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "127.0.0.1")]))
                   .issuer_name(ca_name).public_key(server_key.public_key())
                   .serial_number(x509.random_serial_number())
                   .not_valid_before(now - datetime.timedelta(minutes=5))
                   .not_valid_after(now + datetime.timedelta(days=1))
                   .add_extension(x509.SubjectAlternativeName([x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]),
                                  critical=False)
                   .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
                   .sign(ca_key, hashes.SHA256()))
    pem = serialization.Encoding.PEM
    with open(os.path.join(directory, "ca.pem"), "wb") as f:
        f.write(ca_cert.public_bytes(pem))
    chain = os.path.join(directory, "server_chain.pem")
    key_file = os.path.join(directory, "server_key.pem")
    with open(chain, "wb") as f:
        f.write(server_cert.public_bytes(pem))
    fd = os.open(key_file, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "wb") as f:
        f.write(server_key.private_bytes(pem, serialization.PrivateFormat.PKCS8, serialization.NoEncryption()))
    envelope_key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    with open(os.path.join(directory, "envelope_public.pem"), "wb") as f:
        f.write(envelope_key.public_key().public_bytes(pem, serialization.PublicFormat.SubjectPublicKeyInfo))
    return chain, key_file, envelope_key


def main():
    global ENVELOPE_KEY
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True)
    parser.add_argument("--lifetime", type=float, default=600)
    args = parser.parse_args()

    chain, key_file, ENVELOPE_KEY = make_pki(args.dir)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(chain, key_file)
    context.set_alpn_protocols(["h2", "http/1.1"])
    os.unlink(key_file)
    server = Server(("127.0.0.1", 0), Handler, bind_and_activate=True)
    server.socket = context.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
    threading.Thread(target=server.serve_forever, daemon=True).start()

    def watchdog():
        time.sleep(args.lifetime)
        os._exit(3)
    threading.Thread(target=watchdog, daemon=True).start()

    print(json.dumps({"port": server.server_address[1]}), flush=True)
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        try:
            cmd = json.loads(line)
            name = cmd.get("cmd")
            reply = {"ok": True}
            with STATE.lock:
                if name == "script":
                    STATE.queues.setdefault(cmd["operation"], []).extend(cmd["answers"])
                elif name == "default":
                    STATE.defaults[cmd["operation"]] = cmd["answer"]
                elif name == "configure":
                    STATE.schema = cmd.get("schema", STATE.schema)
                elif name == "requests":
                    reply["requests"] = STATE.requests
                elif name == "reset":
                    STATE.reset()
                elif name == "quit":
                    print(json.dumps(reply), flush=True)
                    break
                else:
                    reply = {"ok": False, "error": "unknown command"}
            print(json.dumps(reply, ensure_ascii=False), flush=True)
        except Exception as exc:
            print(json.dumps({"ok": False, "error": str(exc)}), flush=True)
    os._exit(0)


if __name__ == "__main__":
    main()
