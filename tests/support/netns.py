"""Devices on a LAN of the test's own: network namespaces joined to a bridge in a namespace of
its own by veth pairs, device i (from 0) at 10.78.0.(i+1)/24 on "lan0". Nothing is sent on the
machine's network: a device reaches the machine only through a forwarder from its own loopback
to the machine's loopback (the stand-in service's port), which this module runs in the test's
process."""

import ctypes
import os
import select
import socket
import subprocess
import threading

CLONE_NEWNET = 0x40000000
_libc = ctypes.CDLL(None, use_errno=True)


def _run(*argv):
    done = subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    if done.returncode != 0:
        raise OSError(f"{' '.join(argv)}: {done.stderr.strip()}")


def _ip(*args):
    _run("ip", *args)


def _in_namespace(name, make):
    """`make()` run on a thread of its own that has entered namespace `name`; a socket it makes
    stays in that namespace whichever thread uses it later."""
    out = {}

    def body():
        try:
            fd = os.open(f"/var/run/netns/{name}", os.O_RDONLY | os.O_CLOEXEC)
            try:
                if _libc.setns(fd, CLONE_NEWNET) != 0:
                    raise OSError(ctypes.get_errno(), "setns failed")
            finally:
                os.close(fd)
            out["value"] = make()
        except BaseException as e:  # noqa: BLE001 (handed back to the caller's thread)
            out["error"] = e

    t = threading.Thread(target=body)
    t.start()
    t.join()
    if "error" in out:
        raise out["error"]
    return out["value"]


class NamespaceLan:
    def __init__(self, devices):
        """Raises OSError when namespaces cannot be made here; what was made is removed."""
        self.tag = str(os.getpid() % 100000)
        self.names = []
        self.devices = []
        self._listeners = []
        self._closing = False
        try:
            sw = self._made("sw")
            _ip("-n", sw, "link", "add", "br0", "type", "bridge")
            _ip("-n", sw, "link", "set", "br0", "up")
            for i in range(devices):
                ns = self._made(str(i))
                a, b = f"hd{self.tag}x{i}", f"hs{self.tag}x{i}"
                _ip("link", "add", a, "type", "veth", "peer", "name", b)
                _ip("link", "set", a, "netns", ns, "name", "lan0")
                _ip("link", "set", b, "netns", sw)
                _ip("-n", sw, "link", "set", b, "master", "br0")
                _ip("-n", sw, "link", "set", b, "up")
                _ip("-n", ns, "addr", "add", f"10.78.0.{i + 1}/24", "dev", "lan0")
                _ip("-n", ns, "link", "set", "lo", "up")
                _ip("-n", ns, "link", "set", "lan0", "up")
                _ip("-n", ns, "route", "add", "224.0.0.0/4", "dev", "lan0")
                self.devices.append(ns)
        except BaseException:
            self.close()
            raise

    def _made(self, suffix):
        name = f"pelnix-hl-{self.tag}-{suffix}"
        _ip("netns", "add", name)
        self.names.append(name)
        return name

    def address(self, device):
        return f"10.78.0.{device + 1}"

    def command(self, device, argv):
        """`argv` to run inside the device's namespace."""
        return ["ip", "netns", "exec", self.devices[device], *argv]

    def shape(self, device, rate):
        """What reaches the device leaves the switch at `rate` (tc's notation, "256kbit"); the
        rest waits in a short queue or is dropped, as on a slow radio link."""
        _run("tc", "-n", self.names[0], "qdisc", "add", "dev", f"hs{self.tag}x{device}", "root", "tbf", "rate", rate,
            "burst", "4kb", "latency", "200ms")

    def link(self, device, up):
        _ip("-n", self.devices[device], "link", "set", "lan0", "up" if up else "down")

    def forward_loopback(self, port):
        """Connections to 127.0.0.1:`port` inside every device reach 127.0.0.1:`port` of the
        machine, where the stand-in service listens."""
        for ns in self.devices:
            def listen():
                s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                s.bind(("127.0.0.1", port))
                s.listen(64)
                return s
            listener = _in_namespace(ns, listen)
            self._serve(listener, lambda: _connect(port))

    def reach(self, device, port):
        """A port of the machine's loopback whose connections reach 127.0.0.1:`port` inside the
        device, where a process of the device (a WebDriver server) listens."""
        listener = socket.create_server(("127.0.0.1", 0), backlog=64)
        self._serve(listener, lambda: _in_namespace(self.devices[device], lambda: _connect(port)))
        return listener.getsockname()[1]

    def _serve(self, listener, connect):
        self._listeners.append(listener)
        threading.Thread(target=self._accept, args=(listener, connect), daemon=True).start()

    def _accept(self, listener, connect):
        while not self._closing:
            try:
                inside, _ = listener.accept()
            except OSError:
                return
            try:
                outside = connect()
            except OSError:
                inside.close()
                continue
            threading.Thread(target=_pump, args=(inside, outside), daemon=True).start()

    def close(self):
        self._closing = True
        for s in self._listeners:
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            s.close()
        for name in reversed(self.names):
            subprocess.run(["ip", "netns", "del", name], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.names = []


def _connect(port):
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    s.settimeout(None)
    return s


def _pump(a, b):
    """Copies both ways until both sides have finished sending."""
    open_ends = {a: b, b: a}
    try:
        while open_ends:
            ready, _, _ = select.select(list(open_ends), [], [])
            for s in ready:
                data = s.recv(65536)
                if data:
                    open_ends[s].sendall(data)
                else:
                    try:
                        open_ends[s].shutdown(socket.SHUT_WR)
                    except OSError:
                        pass
                    del open_ends[s]
    except OSError:
        pass
    finally:
        a.close()
        b.close()
