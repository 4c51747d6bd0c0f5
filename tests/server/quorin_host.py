"""Starting and stopping quorin-host for the Python client tests.

The host binary comes from QUORIN_HOST, the generated quorin_pb2 modules from PYTHONPATH
(both set by CTest). Every host gets a fresh XDG_DATA_HOME, the CPU renderer and an address
on 127.0.0.1 unless a test asks for another.
"""
import os
import signal
import subprocess
import tempfile
import threading


class Host:
    def __init__(self, address="127.0.0.1:0", env=None):
        self.data = tempfile.TemporaryDirectory(prefix="quorin-host-")
        e = dict(os.environ)
        e.pop("QUORIN_GRPC_ALLOW_REMOTE", None)
        e.update({"QUORIN_RENDERER": "cpu", "XDG_DATA_HOME": self.data.name, "HOME": self.data.name})
        if address is None:
            e.pop("QUORIN_GRPC_ADDR", None)
        else:
            e["QUORIN_GRPC_ADDR"] = address
        e.update(env or {})
        self.proc = subprocess.Popen([os.environ["QUORIN_HOST"]], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=e)
        self._stderr = []
        self._reader = threading.Thread(target=self._read_stderr, daemon=True)
        self._reader.start()
        self.ready = self.proc.stdout.readline().decode("utf-8").rstrip("\n")
        if not self.ready.startswith("quorin-host"):
            self.stop()
            raise RuntimeError("quorin-host did not start: %r %r" % (self.ready, self.stderr()))
        # "quorin-host [grpc=ADDRESS] status=TEXT" (the status text may hold blanks).
        head, _, self.status = self.ready.partition(" status=")
        parts = head.split(" ")
        self.grpc = next((p[len("grpc="):] for p in parts if p.startswith("grpc=")), None)

    def _read_stderr(self):
        for line in self.proc.stderr:
            self._stderr.append(line.decode("utf-8"))

    def stderr(self):
        return "".join(self._stderr)

    def stop(self, sig=signal.SIGTERM, timeout=30):
        """Stops the host by its process id; returns its exit status."""
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        code = self.proc.wait(timeout=timeout)
        self._reader.join(timeout=timeout)
        self.proc.stdin.close()
        self.proc.stdout.close()
        self.proc.stderr.close()
        self.data.cleanup()
        return code

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.proc.poll() is None:
            self.stop()
