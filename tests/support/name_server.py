"""A name server on a loopback address of its own, seen only by the child
processes a test runs through it (standard library; needs root, as the
tests' machines give).

It listens on UDP port 53 of a free address in 127.0.0.0/8 and answers the
names it was given (each one address or a list of them, in that order: A
records for IPv4 ones, AAAA for IPv6 ones), stays silent for every other
name (a query it never answers, as a name server that is down or cut off),
or, with silent=False, answers that they do not exist. With `delay` (seconds,
or a (low, high) range drawn from per query) it answers each query that late,
as a slow name server does. A child sees it in place of the machine's name
servers when it runs in a mount namespace of its own over a resolv.conf that
names it: `command(argv)` gives that command line. Nothing outside the child
changes.

    with NameServer({"backend.names.test": "127.0.0.1"}, timeout=5) as names:
        subprocess.run(names.command([sys.executable, "-c", script]), ...)
"""

from __future__ import annotations

import heapq
import random
import socket
import struct
import tempfile
import threading
import time
from pathlib import Path


def _question(packet: bytes) -> tuple[str, int, int] | None:
    """The first question's name, type and the offset after it."""
    at, labels = 12, []
    while at < len(packet):
        length = packet[at]
        at += 1
        if length == 0:
            if at + 4 > len(packet):
                return None
            qtype = struct.unpack("!H", packet[at:at + 2])[0]
            return ".".join(labels).lower(), qtype, at + 4
        if length & 0xC0:
            return None
        labels.append(packet[at:at + length].decode("ascii", "replace"))
        at += length
    return None


def _records(addresses: list[str], qtype: int) -> list[bytes]:
    """The answer records of a query of type `qtype` (1: A, 28: AAAA)."""
    out = []
    for address in addresses:
        family, size = (socket.AF_INET6, 16) if ":" in address else (socket.AF_INET, 4)
        if (qtype == 1) != (family == socket.AF_INET) or qtype not in (1, 28):
            continue
        out.append(struct.pack("!HHHIH", 0xC00C, qtype, 1, 60, size) + socket.inet_pton(family, address))
    return out


class NameServer:
    def __init__(self, answers: dict[str, str | list[str]] | None = None, silent: bool = True, timeout: int = 5,
                 delay: float | tuple[float, float] | None = None, seed: int = 0):
        self.answers = {name.lower().rstrip("."): [address] if isinstance(address, str) else list(address)
                        for name, address in (answers or {}).items()}
        self.silent = silent
        self.delay = delay
        self.queries: list[str] = []
        self._random = random.Random(seed)
        self._lock = threading.Lock()
        self._socket = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        for _ in range(200):
            address = f"127.{random.randint(1, 254)}.{random.randint(1, 254)}.{random.randint(2, 254)}"
            try:
                self._socket.bind((address, 53))
                break
            except OSError:
                continue
        else:
            raise RuntimeError("no free loopback address for a name server")
        self.address = address
        self._dir = tempfile.TemporaryDirectory(prefix="names-")
        self.resolv_conf = Path(self._dir.name) / "resolv.conf"
        # One try per query, waiting `timeout` seconds for it: a silent name
        # then costs the lookup that long.
        self.resolv_conf.write_text(f"nameserver {address}\noptions timeout:{timeout} attempts:1\n")
        self._socket.settimeout(0.01)
        self._due: list[tuple[float, int, bytes, tuple]] = []  # replies held back: (when, order, reply, peer)
        self._order = 0
        self._stop = False
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def __enter__(self) -> NameServer:
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    def close(self) -> None:
        self._stop = True
        self._thread.join()
        self._socket.close()
        self._dir.cleanup()

    def asked(self) -> list[str]:
        with self._lock:
            return list(self.queries)

    def command(self, argv: list[str]) -> list[str]:
        """`argv` run in a mount namespace of its own whose resolv.conf names
        this server."""
        return ["unshare", "--mount", "--propagation", "private", "--", "sh", "-c",
                'mount --bind "$0" /etc/resolv.conf && exec "$@"', str(self.resolv_conf), *argv]

    def _send_due(self) -> None:
        now = time.monotonic()
        while self._due and self._due[0][0] <= now:
            _, _, reply, peer = heapq.heappop(self._due)
            try:
                self._socket.sendto(reply, peer)
            except OSError:
                pass

    def _run(self) -> None:
        while not self._stop:
            self._send_due()
            try:
                packet, peer = self._socket.recvfrom(4096)
            except socket.timeout:
                continue
            except OSError:
                return
            asked = _question(packet) if len(packet) >= 12 else None
            if asked is None:
                continue
            name, qtype, end = asked
            with self._lock:
                self.queries.append(name)
            addresses = self.answers.get(name.rstrip("."))
            if addresses is None and self.silent:
                continue
            # The reply: the query's id, question and flags (QR, AA, RA).
            flags = 0x8400 | (struct.unpack("!H", packet[2:4])[0] & 0x0100) | 0x0080
            records = [] if addresses is None else _records(addresses, qtype)
            if addresses is None:
                flags |= 3  # no such name
            header = packet[:2] + struct.pack("!HHHHH", flags, 1, len(records), 0, 0)
            reply = header + packet[12:end] + b"".join(records)
            late = self.delay if not isinstance(self.delay, tuple) else self._random.uniform(*self.delay)
            if late:
                self._order += 1
                heapq.heappush(self._due, (time.monotonic() + late, self._order, reply, peer))
                continue
            try:
                self._socket.sendto(reply, peer)
            except OSError:
                pass
