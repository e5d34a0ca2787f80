"""Pieces the Python benchmarks share: a running release server, its JSON requests and its events.

    from server import Server
    with Server(build_dir, tool_dir, cache_dir, log_path) as s:
        events = s.events()                    # connected before any work starts
        files = s.include([folder])["files"]
        for event in events: ...               # dicts as the server sends them

Standard library only: the benchmarks run on a bare Python.
"""
import base64, http.client, json, os, socket, struct, subprocess, time


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, proc, limit=10.0):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise RuntimeError(f"server exited with status {proc.returncode}")
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"nothing listens on port {port}")


class EventSocket:
    """Reads the server's WebSocket events.

    Written out here (RFC 6455 client side, text frames and control frames) rather than taken
    from a package because the benchmarks must run on a Python without extra modules.
    """

    def __init__(self, port, origin="http://localhost"):
        self.sock = socket.create_connection(("127.0.0.1", port))
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall((f"GET /ws HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\n"
                           f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n"
                           f"Origin: {origin}\r\n\r\n").encode())
        self.buf = b""
        while b"\r\n\r\n" not in self.buf:
            self._fill()
        head, self.buf = self.buf.split(b"\r\n\r\n", 1)
        if not head.startswith(b"HTTP/1.1 101"):
            raise RuntimeError(f"WebSocket handshake refused: {head.splitlines()[0].decode()}")

    def _fill(self):
        data = self.sock.recv(1 << 16)
        if not data:
            raise EOFError("event channel closed")
        self.buf += data

    def _take(self, n):
        while len(self.buf) < n:
            self._fill()
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def _send(self, opcode, payload):
        mask = os.urandom(4)  # client frames are always masked
        head = bytes([0x80 | opcode])
        if len(payload) < 126:
            head += bytes([0x80 | len(payload)])
        else:
            head += bytes([0x80 | 126]) + struct.pack(">H", len(payload))
        self.sock.sendall(head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload)))

    def next(self):
        """The next event as a dict; answers pings on the way."""
        message = b""
        while True:
            b0, b1 = self._take(2)
            opcode, n = b0 & 0x0F, b1 & 0x7F
            if n == 126:
                n, = struct.unpack(">H", self._take(2))
            elif n == 127:
                n, = struct.unpack(">Q", self._take(8))
            mask = self._take(4) if b1 & 0x80 else None
            payload = self._take(n)
            if mask:
                payload = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
            if opcode == 0x9:
                self._send(0xA, payload)
            elif opcode == 0x8:
                raise EOFError("event channel closed")
            elif opcode in (0x0, 0x1, 0x2):
                message += payload
                if b0 & 0x80:
                    return json.loads(message)

    def __iter__(self):
        while True:
            yield self.next()

    def close(self):
        self.sock.close()


class Server:
    """The server binary on a free loopback port, its output in log_path; killed on exit."""

    def __init__(self, build_dir, tool_dir, cache_dir, log_path):
        self.port = free_port()
        self.log = open(log_path, "wb")
        self.proc = subprocess.Popen([os.path.join(build_dir, "server"), "-port", str(self.port),
                                      "-binDir", tool_dir, "-cacheDir", cache_dir],
                                     stdout=self.log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        self.sockets = []

    def __enter__(self):
        try:
            wait_port(self.port, self.proc)
        except Exception:
            self.__exit__()
            raise
        return self

    def __exit__(self, *exc):
        for s in self.sockets:
            s.close()
        # The server has no orderly shutdown: it runs until it is terminated from outside.
        self.proc.terminate()
        self.proc.wait()
        self.log.close()

    def events(self):
        s = EventSocket(self.port)
        self.sockets.append(s)
        return s

    def request(self, method, target, body=None):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=600)
        try:
            data = None if body is None else json.dumps(body).encode()
            conn.request(method, target, body=data, headers={"Content-Type": "application/json"} if data else {})
            res = conn.getresponse()
            text = res.read()
            if res.status != 200:
                raise RuntimeError(f"{method} {target}: status {res.status} {text[:200]!r}")
            return json.loads(text)
        finally:
            conn.close()

    def include(self, paths):
        return self.request("POST", "/include", {"paths": paths})
