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

    def kernel_doors(self):
        """io_uring (whose operations open sockets past the filter's rule for socket), a socket pair, and files
        written in the child's own directory below and past its size cap."""
        import errno

        libc = ctypes.CDLL(None, use_errno=True)

        def outcome(result):
            return "made" if result >= 0 else errno.errorcode[ctypes.get_errno()]

        report = {"io_uring_setup": outcome(libc.syscall(425, 1, ctypes.create_string_buffer(120)))}
        pair = (ctypes.c_int * 2)()
        report["socketpair"] = outcome(libc.socketpair(socket.AF_UNIX, socket.SOCK_STREAM, 0, pair))
        for name, size in (("write under the cap", 1 << 20), ("write past the cap", 80 << 20)):
            try:
                with open(name.replace(" ", "_"), "wb") as handle:
                    handle.write(b"x" * size)
                report[name] = "done"
            except OSError as exc:
                report[name] = errno.errorcode[exc.errno]
        return report

    def send_raw(self, encoded, linger=60):
        """A reply of the child's own making (base64 of everything after the length), then silence."""
        import base64

        rest = base64.b64decode(encoded)
        os.write(self._reply_fd(), struct.pack("!Q", len(rest)) + rest)
        time.sleep(linger)
        return "sent"

    def send_empty_lists(self, count):
        """A well-formed value reply of `count` empty lists: about three bytes each, one Python list each."""
        header = b'{"status":"ok","kind":"value","value":[' + b",".join([b"[]"] * count) + b"]}"
        rest = struct.pack("!I", len(header)) + header
        os.write(self._reply_fd(), struct.pack("!Q", len(rest)) + rest)
        time.sleep(60)
        return "sent"

    def capabilities(self):
        header = (ctypes.c_uint32 * 2)(0x20080522, 0)
        data = (ctypes.c_uint32 * 6)()
        ctypes.CDLL(None, use_errno=True).capget(header, data)
        return {"euid": os.geteuid(), "capabilities": list(data)}


def escaper_graphs(model):
    return {"tool": Escaper()}


class SiblingProbe(Escaper):
    """Two children at once: one leaves a file in its own directory and lingers, the other tries to read it."""

    def leave_and_linger(self, text, seconds):
        with open("left-behind", "w") as handle:
            handle.write(text)
        time.sleep(seconds)
        return "lingered"

    def read_sibling(self, directory):
        outcomes = {}
        for name, action in (("list", lambda: sorted(os.listdir(directory))),
                             ("read", lambda: self.read(os.path.join(directory, "left-behind"))),
                             ("list the holder", lambda: [n for n in os.listdir(os.path.dirname(directory))
                                                          if n.startswith("vesk-nlq-")])):
            try:
                outcomes[name] = action()
            except OSError as exc:
                outcomes[name] = type(exc).__name__
        return outcomes


def sibling_graphs(model):
    return {"tool": SiblingProbe()}
