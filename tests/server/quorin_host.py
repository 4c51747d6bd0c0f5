"""Starting and stopping quorin-host for the Python client tests.

The host binary comes from QUORIN_HOST, the generated quorin_pb2 modules from PYTHONPATH
(both set by CTest). Every host gets a fresh XDG_DATA_HOME, the CPU renderer (unless a test
asks for another) and an address on 127.0.0.1 unless a test asks for another.

A host never outlives its test run: it is stopped by its process id (Host.stop, also from
`with`), every host still running when the interpreter exits is killed, and the host is
started with a parent-death signal, so it is killed even when this process dies without
cleaning up. Create hosts on the main thread (the parent-death signal follows the thread that
started the process).
"""
import atexit
import os
import shutil
import signal
import subprocess
import tempfile
import threading

# Hosts started and not yet stopped, by process id.
_running = {}


def _kill_running():
    for proc in list(_running.values()):
        if proc.poll() is None:
            proc.kill()
            try:
                proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                pass
    _running.clear()


atexit.register(_kill_running)


def _command():
    command = [os.environ["QUORIN_HOST"]]
    setpriv = shutil.which("setpriv")
    if setpriv:
        # setpriv sets the signal and then executes the host in its own place (same process id).
        command = [setpriv, "--pdeathsig", "KILL"] + command
    return command


class HostDidNotExit(AssertionError):
    pass


class Host:
    def __init__(self, address="127.0.0.1:0", env=None, renderer="cpu"):
        self.data = tempfile.TemporaryDirectory(prefix="quorin-host-")
        e = dict(os.environ)
        e.pop("QUORIN_GRPC_ALLOW_REMOTE", None)
        e.pop("QUORIN_RENDERER", None)
        e.update({"XDG_DATA_HOME": self.data.name, "HOME": self.data.name})
        if renderer is not None:
            e["QUORIN_RENDERER"] = renderer
        if address is None:
            e.pop("QUORIN_GRPC_ADDR", None)
        else:
            e["QUORIN_GRPC_ADDR"] = address
        e.update(env or {})
        self._stopped = False
        self.proc = subprocess.Popen(_command(), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=e)
        _running[self.proc.pid] = self.proc
        self._stderr = []
        self._reader = threading.Thread(target=self._read_stderr, daemon=True)
        self._reader.start()
        try:
            self.ready = self.proc.stdout.readline().decode("utf-8").rstrip("\n")
            if not self.ready.startswith("quorin-host"):
                raise RuntimeError("quorin-host did not start: %r" % self.ready)
        except BaseException:
            self.stop(signal.SIGKILL)
            raise
        # "quorin-host [grpc=ADDRESS] status=TEXT" (the status text may hold blanks).
        head, _, self.status = self.ready.partition(" status=")
        parts = head.split(" ")
        self.grpc = next((p[len("grpc="):] for p in parts if p.startswith("grpc=")), None)

    @property
    def pid(self):
        return self.proc.pid

    def _read_stderr(self):
        for line in self.proc.stderr:
            self._stderr.append(line.decode("utf-8"))

    def stderr(self):
        return "".join(self._stderr)

    def stop(self, sig=signal.SIGTERM, timeout=30):
        """Stops the host by its process id and returns its exit status. A host that does not
        exit within `timeout` seconds is killed and HostDidNotExit is raised. Stopping again
        returns the same status."""
        if self._stopped:
            return self.proc.returncode
        self._stopped = True
        try:
            if self.proc.poll() is None:
                os.kill(self.proc.pid, sig)
            try:
                code = self.proc.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=timeout)
                raise HostDidNotExit("quorin-host %d did not exit within %s s of signal %d; killed"
                                     % (self.proc.pid, timeout, sig))
            return code
        finally:
            _running.pop(self.proc.pid, None)
            self._reader.join(timeout=timeout)
            for pipe in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
                try:
                    pipe.close()
                except OSError:
                    pass
            self.data.cleanup()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
