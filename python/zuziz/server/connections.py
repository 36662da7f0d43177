"""The connection rules of `zuziz serve`, kept in uvicorn's HTTP protocol (httptools).

uvicorn waits for a request's headers and body for as long as the client
takes, and counts every open connection against one limit, so a few
hundred connections that send half a request and stop lock every other
client out. Here:

- a request's line and headers must arrive within `header_timeout` seconds
  of its first byte (or of the connection's opening), and be at most
  `max_header_bytes` long; its body within `body_timeout` seconds of its
  headers. A client that is late is answered 408 (431 for headers too long)
  and the connection closed;
- one client address keeps at most `per_client` connections open, and the
  server `total` in all. A connection beyond either limit makes room by
  closing the longest-waiting connection that is not being answered (of
  that address, or of any): an idle one, or one whose request is still
  arriving. Only when every other connection is being answered is the new
  one refused, with 503. So clients that stall hold no room that a
  working client needs, even when they share its address (all of
  loopback is one address).

Requests received whole and not yet answered are never closed here.
"""

from __future__ import annotations

import asyncio
import json
import resource
from dataclasses import dataclass
from typing import Any

__all__ = ["ConnectionLimits", "protocol_class"]

# File descriptors kept for the database, the lexical index, the tree's files and
# the encoders beside the connections.
_RESERVED_FILES = 128
_REASONS = {408: b"Request Timeout", 431: b"Request Header Fields Too Large",
            503: b"Service Unavailable"}


@dataclass(frozen=True)
class ConnectionLimits:
    """How long a request may take to arrive, and how many connections stay open."""

    header_timeout: float = 10.0
    body_timeout: float = 30.0
    per_client: int = 128
    total: int = 1024
    max_header_bytes: int = 64 * 1024

    def within_file_limit(self) -> ConnectionLimits:
        """These limits, with `total` lowered to what the process may open besides its
        own files (RLIMIT_NOFILE): past it, accept would fail and nobody would get in."""
        soft, _ = resource.getrlimit(resource.RLIMIT_NOFILE)
        if soft == resource.RLIM_INFINITY:
            return self
        total = max(1, min(self.total, soft - _RESERVED_FILES))
        return ConnectionLimits(self.header_timeout, self.body_timeout,
                                min(self.per_client, total), total, self.max_header_bytes)


def _answer(status: int, message: str) -> bytes:
    """A whole HTTP response in the server's JSON error shape, closing the connection."""
    body = json.dumps({"error": {"status": status, "message": message}}).encode()
    return (b"HTTP/1.1 %d %s\r\ncontent-type: application/json\r\ncontent-length: %d\r\n"
            b"connection: close\r\n\r\n" % (status, _REASONS[status], len(body))) + body


class _Open:
    """The open connections, oldest first by their last whole request, in all and by
    client address. Only the event loop's thread uses it."""

    def __init__(self, limits: ConnectionLimits) -> None:
        self.limits = limits
        self.all: dict[Any, None] = {}
        self.by_client: dict[str, dict[Any, None]] = {}

    def admit(self, connection: Any) -> bool:
        """Counts a new connection in, closing others to make room; False when there is
        no room (every other connection of the address, or of the server, is being
        answered)."""
        mine = self.by_client.setdefault(connection.address, {})
        for group, limit in ((mine, self.limits.per_client), (self.all, self.limits.total)):
            while len(group) >= limit:
                oldest = next((c for c in group if not c.answering), None)
                if oldest is None:
                    if not mine:
                        del self.by_client[connection.address]
                    return False
                oldest.make_room()
        mine[connection] = None
        self.all[connection] = None
        return True

    def release(self, connection: Any) -> None:
        self.all.pop(connection, None)
        mine = self.by_client.get(connection.address)
        if mine is not None:
            mine.pop(connection, None)
            if not mine:
                del self.by_client[connection.address]

    def touch(self, connection: Any) -> None:
        """Moves a connection that has just sent a whole request to the young end."""
        if connection in self.all:
            del self.all[connection]
            self.all[connection] = None
            mine = self.by_client[connection.address]
            del mine[connection]
            mine[connection] = None


def protocol_class(limits: ConnectionLimits) -> type[asyncio.Protocol]:
    """uvicorn's httptools protocol with these limits (a class per server: its open
    connections are counted together)."""
    from uvicorn.protocols.http.httptools_impl import HttpToolsProtocol

    open_ = _Open(limits)

    class GuardedProtocol(HttpToolsProtocol):  # type: ignore[misc]
        def __init__(self, *args: Any, **kwargs: Any) -> None:
            super().__init__(*args, **kwargs)
            self.address = ""
            self.answering = 0  # requests received whole and not yet answered
            self._timer: asyncio.TimerHandle | None = None
            # What is arriving: None (nothing, between requests), "headers" or "body".
            self._phase: str | None = None
            self._header_bytes = 0
            self._refused = False

        # -- the connection

        def connection_made(self, transport: asyncio.Transport) -> None:  # type: ignore[override]
            super().connection_made(transport)
            self.address = self.client[0] if self.client else ""
            if not open_.admit(self):
                self._refused = True
                self._close(503, "too many connections are being answered; try again later")
                return
            self._arm(limits.header_timeout, 408, "the request's headers took too long")

        def connection_lost(self, exc: Exception | None) -> None:
            open_.release(self)
            self._disarm()
            super().connection_lost(exc)

        def data_received(self, data: bytes) -> None:
            if self._refused or self.transport.is_closing():
                return
            super().data_received(data)
            if self._timer is None and self._phase is None and not self.answering:
                # Bytes that begin no request (blank lines) after an answer: uvicorn has
                # stopped its keep-alive timer for them, so this one runs instead.
                self._arm(limits.header_timeout, 408, "the request's headers took too long")
            if self._phase == "headers":
                self._header_bytes += len(data)
                if self._header_bytes > limits.max_header_bytes:
                    self._close(431, f"the request's headers are longer than "
                                f"{limits.max_header_bytes} bytes")

        # -- the parser's steps

        def on_message_begin(self) -> None:
            super().on_message_begin()
            self._phase = "headers"
            self._header_bytes = 0
            if self._timer is None:  # the next request on a kept-alive connection
                self._arm(limits.header_timeout, 408, "the request's headers took too long")

        def on_headers_complete(self) -> None:
            self._phase = "body"
            self._arm(limits.body_timeout, 408, "the request's body took too long")
            super().on_headers_complete()

        def on_message_complete(self) -> None:
            self._phase = None
            self._disarm()
            if self.cycle is not None and not self.cycle.response_complete:
                self.answering += 1  # (an answer sent before the whole body counts no more)
            open_.touch(self)
            super().on_message_complete()

        def on_response_complete(self) -> None:
            self.answering = max(0, self.answering - 1)
            super().on_response_complete()

        # -- closing

        def make_room(self) -> None:
            """Closes this connection, which is not being answered, for a newer one."""
            open_.release(self)
            if self._phase is None:
                self._disarm()
                self.transport.close()
            else:
                self._late(503, "closed to make room for another: too many connections "
                           "are open")

        def _arm(self, seconds: float, status: int, message: str) -> None:
            self._disarm()
            self._timer = self.loop.call_later(seconds, self._late, status, message)

        def _disarm(self) -> None:
            if self._timer is not None:
                self._timer.cancel()
                self._timer = None

        def _late(self, status: int, message: str) -> None:
            """Ends the request that is arriving, with an answer unless one has begun
            (say a 413 sent before the whole body)."""
            self._timer = None
            if self._phase == "body" and self.cycle is not None and self.cycle.response_started:
                self._disarm()
                self.transport.close()
            else:
                self._close(status, message)

        def _close(self, status: int, message: str) -> None:
            self._disarm()
            if not self.transport.is_closing():
                self.transport.write(_answer(status, message))
                self.transport.close()

    return GuardedProtocol
