"""A PostgreSQL peer on 127.0.0.1 that stalls as a test or benchmark tells
it, speaking just enough of the protocol for the OBO pool."""

import selectors
import struct

from fake_backend import StallingPeer

SSL_REQUEST, GSS_REQUEST, CANCEL_REQUEST, PROTOCOL_3 = 80877103, 80877104, 80877102, 196608
# Sent by a scenario on a connection of its own, followed by a mode and a
# newline: how the peer treats what comes next.
MODE = b"MODE!"
MODES = ("answer", "stall-statements", "stall-startup", "reset")
# "stall-all": sessions open already answer the pool's empty queries only;
# no statement is answered and no new session starts.
MORE_MODES = ("stall-all",)


def message(kind: bytes, payload: bytes = b"") -> bytes:
    return kind + struct.pack("!i", len(payload) + 4) + payload


READY = message(b"Z", b"I")
SESSION = (message(b"R", struct.pack("!i", 0))
           + b"".join(message(b"S", k + b"\0" + v + b"\0") for k, v in (
               (b"client_encoding", b"UTF8"), (b"server_version", b"15.0"),
               (b"standard_conforming_strings", b"on"), (b"integer_datetimes", b"on")))
           + message(b"K", struct.pack("!ii", 4242, 2424)) + READY)
# The answer to one statement sent as Parse, Bind, Describe, Execute, Sync:
# one int4 column holding 1.
ONE_ROW = (message(b"1") + message(b"2")
           + message(b"T", struct.pack("!h", 1) + b"?column?\0" + struct.pack("!ihihih", 0, 0, 23, 4, -1, 0))
           + message(b"D", struct.pack("!hi", 1, 1) + b"1") + message(b"C", b"SELECT 1\0") + READY)


class StallingDatabase(StallingPeer):
    """A PostgreSQL peer on 127.0.0.1 speaking just enough of the protocol
    for the pool to connect, test a connection and run a statement, one
    selector thread for every connection. Its mode says what it does next:
    "answer" everything; "stall-statements": answer sessions and empty
    queries, never a statement; "stall-startup": never answer a new session;
    "reset": reset every new session and every statement; "stall-all": both
    stalls at once. Cancel requests are
    closed at once (as a server does) or, with `stall_cancels`, left open
    unanswered. Counts the cancel requests and the connections still open."""

    def __init__(self, stall_cancels: bool = False):
        self.stall_cancels = stall_cancels
        self.cancels = 0
        super().__init__("stall")
        self.mode = "answer"
        self.port = self._listener.getsockname()[1]

    def _run(self) -> None:
        while not self._stop:
            for key, _ in self._selector.select(0.05):
                if key.fileobj is self._listener:
                    try:
                        conn, _ = self._listener.accept()
                    except OSError:
                        continue
                    conn.setblocking(False)
                    self._selector.register(conn, selectors.EVENT_READ, {"buf": bytearray(), "started": False})
                    with self._lock:
                        self._open += 1
                    continue
                conn, state = key.fileobj, key.data
                try:
                    data = conn.recv(65536)
                except OSError:
                    data = b""
                if not data:
                    self._drop(conn, False)
                    continue
                state["buf"] += data
                keep = self._serve(conn, state)
                if keep is not True:
                    self._drop(conn, keep == "reset")

    # True while the connection stays; "reset" or False once it is to be
    # reset or closed.
    def _serve(self, conn, state):
        buf = state["buf"]
        while True:
            if not state["started"]:
                if buf.startswith(MODE):
                    if b"\n" not in buf:
                        return True
                    mode = bytes(buf[len(MODE):buf.index(b"\n")]).decode()
                    assert mode in MODES + MORE_MODES, mode
                    self.mode = mode
                    conn.sendall(b"k")
                    return False
                if len(buf) < 8 or len(buf) < struct.unpack("!i", buf[:4])[0]:
                    return True
                size, code = struct.unpack("!ii", buf[:8])
                del buf[:size]
                if code in (SSL_REQUEST, GSS_REQUEST):
                    conn.sendall(b"N")
                elif code == CANCEL_REQUEST:
                    with self._lock:
                        self.cancels += 1
                    if not self.stall_cancels:
                        return False
                    state["started"] = True
                    state["dead"] = True
                elif code == PROTOCOL_3:
                    if self.mode == "reset":
                        return "reset"
                    state["started"] = True
                    if self.mode in ("stall-startup", "stall-all"):
                        state["dead"] = True
                    else:
                        conn.sendall(SESSION)
                continue
            if state.get("dead"):
                buf.clear()
                return True
            if len(buf) < 5 or len(buf) < 1 + struct.unpack("!i", buf[1:5])[0]:
                return True
            kind = bytes(buf[:1])
            body = bytes(buf[5:1 + struct.unpack("!i", buf[1:5])[0]])
            del buf[:5 + len(body)]
            if kind == b"X":
                return False
            if kind in (b"Q", b"S") and self.mode == "reset":
                return "reset"
            if kind == b"Q":
                conn.sendall(message(b"I") + READY)
            elif kind == b"S" and self.mode not in ("stall-statements", "stall-all"):
                conn.sendall(ONE_ROW)
