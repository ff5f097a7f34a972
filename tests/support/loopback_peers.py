"""Addresses for a name with several of them (standard library): a silent
one, where a connection is never answered (as a host that is down or cut off
by a firewall that drops), and a relay, where a server on 127.0.0.1 is reached
under another loopback address and the same port.

A silent address listens with a full backlog: the kernel drops every further
handshake, so a client's connect neither completes nor fails until it gives
up. Both bind only their own address of 127.0.0.0/8, so they share the port
of the server they stand beside.

    with SilentAddress("127.0.0.2", port), Relay("127.0.0.3", port):
        ...  # a name answered with 127.0.0.2 and 127.0.0.3, in that order
"""

from __future__ import annotations

import selectors
import socket
import threading


class SilentAddress:
    def __init__(self, address: str, port: int):
        self._listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._listener.bind((address, port))
        # Room for one handshake in the queue, which the filler takes: the
        # accept queue is full from then on, and nothing is ever accepted.
        self._listener.listen(0)
        self._filler = socket.create_connection((address, port), timeout=5)

    def close(self) -> None:
        self._filler.close()
        self._listener.close()

    def __enter__(self) -> SilentAddress:
        return self

    def __exit__(self, *exc) -> None:
        self.close()


class Relay:
    """Accepts on `address`:`port` and relays each connection, both ways, to
    127.0.0.1:`port` (or `target`), one selector thread."""

    def __init__(self, address: str, port: int, target: tuple[str, int] | None = None):
        self._target = target or ("127.0.0.1", port)
        self._listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._listener.bind((address, port))
        self._listener.listen(128)
        self._listener.setblocking(False)
        self._selector = selectors.DefaultSelector()
        self._selector.register(self._listener, selectors.EVENT_READ)
        self._pairs: dict[socket.socket, socket.socket] = {}
        self.accepted = 0
        self._stop = False
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def close(self) -> None:
        self._stop = True
        self._thread.join()
        for sock in list(self._pairs):
            sock.close()
        self._listener.close()
        self._selector.close()

    def __enter__(self) -> Relay:
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    def _drop(self, sock: socket.socket) -> None:
        other = self._pairs.pop(sock, None)
        for s in (sock, other):
            if s is None:
                continue
            self._pairs.pop(s, None)
            try:
                self._selector.unregister(s)
            except (KeyError, ValueError):
                pass
            s.close()

    def _run(self) -> None:
        while not self._stop:
            for key, _ in self._selector.select(timeout=0.05):
                sock = key.fileobj
                if sock is self._listener:
                    try:
                        client, _ = self._listener.accept()
                    except OSError:
                        continue
                    try:
                        upstream = socket.create_connection(self._target, timeout=5)
                    except OSError:
                        client.close()
                        continue
                    self.accepted += 1
                    for s in (client, upstream):
                        s.setblocking(True)
                        s.settimeout(5)
                    self._pairs[client], self._pairs[upstream] = upstream, client
                    self._selector.register(client, selectors.EVENT_READ)
                    self._selector.register(upstream, selectors.EVENT_READ)
                    continue
                try:
                    data = sock.recv(65536)
                except OSError:
                    data = b""
                if not data:
                    self._drop(sock)
                    continue
                try:
                    self._pairs[sock].sendall(data)
                except (OSError, KeyError):
                    self._drop(sock)
