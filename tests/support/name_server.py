"""A name server on a loopback address of its own, seen only by the child
processes a test runs through it (standard library; needs root, as the
tests' machines give).

It listens on UDP port 53 of a free address in 127.0.0.0/8 and answers the
names it was given (A records; no other record), stays silent for every
other name (a query it never answers, as a name server that is down or cut
off), or, with silent=False, answers that they do not exist. A child sees it
in place of the machine's name servers when it runs in a mount namespace of
its own over a resolv.conf that names it: `command(argv)` gives that command
line. Nothing outside the child changes.

    with NameServer({"backend.names.test": "127.0.0.1"}, timeout=5) as names:
        subprocess.run(names.command([sys.executable, "-c", script]), ...)
"""

from __future__ import annotations

import random
import socket
import struct
import tempfile
import threading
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


class NameServer:
    def __init__(self, answers: dict[str, str] | None = None, silent: bool = True, timeout: int = 5):
        self.answers = {name.lower().rstrip("."): address for name, address in (answers or {}).items()}
        self.silent = silent
        self.queries: list[str] = []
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
        self._socket.settimeout(0.1)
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

    def _run(self) -> None:
        while not self._stop:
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
            address = self.answers.get(name.rstrip("."))
            if address is None and self.silent:
                continue
            # The reply: the query's id, question and flags (QR, AA, RA).
            flags = 0x8400 | (struct.unpack("!H", packet[2:4])[0] & 0x0100) | 0x0080
            answers = b""
            if address is None:
                flags |= 3  # no such name
            elif qtype == 1:
                answers = struct.pack("!HHHIH", 0xC00C, 1, 1, 60, 4) + socket.inet_aton(address)
            header = packet[:2] + struct.pack("!HHHHH", flags, 1, 1 if answers else 0, 0, 0)
            try:
                self._socket.sendto(header + packet[12:end] + answers, peer)
            except OSError:
                pass

