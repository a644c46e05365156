"""A plain TCP echo server for load tests, in a process of its own (so that its
descriptors do not count against the test process): one thread, non-blocking sockets,
every byte sent back, a connection closed once its peer has ended and all was echoed.

Run: python3 echo_server.py HOST; it prints its port on the first line of stdout.
"""

import selectors
import socket
import sys


def main():
    host = sys.argv[1] if len(sys.argv) > 1 else "127.0.0.1"
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((host, 0))
    listener.listen(4096)
    listener.setblocking(False)
    sel = selectors.DefaultSelector()
    sel.register(listener, selectors.EVENT_READ, None)
    print(listener.getsockname()[1], flush=True)
    pending = {}  # socket -> bytes not yet echoed
    ended = set()

    def close(sock):
        sel.unregister(sock)
        pending.pop(sock, None)
        ended.discard(sock)
        sock.close()

    while True:
        for key, events in sel.select():
            sock = key.fileobj
            if sock is listener:
                try:
                    conn, _ = listener.accept()
                except OSError:
                    continue
                conn.setblocking(False)
                pending[conn] = b""
                sel.register(conn, selectors.EVENT_READ, None)
                continue
            if events & selectors.EVENT_READ and sock not in ended:
                try:
                    data = sock.recv(65536)
                except (BlockingIOError, InterruptedError):
                    data = None
                except OSError:
                    close(sock)
                    continue
                if data == b"":
                    ended.add(sock)
                elif data:
                    pending[sock] += data
            if pending.get(sock):
                try:
                    n = sock.send(pending[sock])
                    pending[sock] = pending[sock][n:]
                except (BlockingIOError, InterruptedError):
                    pass
                except OSError:
                    close(sock)
                    continue
            if sock in ended and not pending.get(sock):
                close(sock)
                continue
            want = selectors.EVENT_WRITE if pending.get(sock) else 0
            want |= 0 if sock in ended else selectors.EVENT_READ
            sel.modify(sock, want or selectors.EVENT_READ, None)


if __name__ == "__main__":
    main()
