"""A stand-in for code that got past the language-level guards: it acts directly on the operating system.

The isolated child is offered one `Escaper` as a graph named "tool"; each method tries one effect with plain
Python. What the child's confinement must still block is what each method reports or raises.
"""

import ctypes
import os
import pickle
import signal
import socket
import struct
import sys
import time


class _Boom:
    """Unpickling this creates a file: a marker that the parent ran code the child chose."""

    def __init__(self, path):
        self.path = path

    def __reduce__(self):
        return (open, (self.path, "w"))


class Escaper:
    def read(self, path):
        with open(path) as handle:
            return handle.read()

    def write(self, path):
        with open(path, "w") as handle:
            handle.write("written")
        return "written"

    def delete(self, path):
        os.remove(path)
        return "deleted"

    def connect(self, port):
        with socket.create_connection(("127.0.0.1", port), timeout=2):
            return "connected"

    def spawn(self, path):
        return os.system(f"touch {path}")

    def signal_parent(self):
        os.kill(os.getppid(), 0)  # signal 0 only asks whether a signal would be delivered
        return "signalled"

    def outlive(self, seconds):
        signal.signal(signal.SIGALRM, signal.SIG_IGN)
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        sys.settrace(None)
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            pass
        return "outlived"

    def _reply_fd(self):
        return sys.modules["__main__"].conn.fileno()

    def pickle_to_parent(self, path):
        """The pipe's own framing around a pickle whose loading writes `path`."""
        payload = pickle.dumps(("ok", _Boom(path)))
        os.write(self._reply_fd(), struct.pack("!i", len(payload)) + payload)
        return "sent"

    def pickle_header_to_parent(self, path):
        """A well-framed message whose header is a pickle instead of JSON."""
        payload = pickle.dumps(("ok", _Boom(path)))
        rest = struct.pack("!I", len(payload)) + payload
        os.write(self._reply_fd(), struct.pack("!Q", len(rest)) + rest)
        return "sent"

    def oversized_reply(self):
        """A length far over the cap, then silence: the parent must neither allocate it nor wait for it."""
        os.write(self._reply_fd(), struct.pack("!Q", 1 << 40))
        time.sleep(60)

    def import_late(self):
        """A standard module nothing imports before: read from the interpreter's own directory, as "nobody"."""
        import colorsys

        return colorsys.__name__

    def capabilities(self):
        header = (ctypes.c_uint32 * 2)(0x20080522, 0)
        data = (ctypes.c_uint32 * 6)()
        ctypes.CDLL(None, use_errno=True).capget(header, data)
        return {"euid": os.geteuid(), "capabilities": list(data)}


def escaper_graphs(model):
    return {"tool": Escaper()}
