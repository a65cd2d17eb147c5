"""Real Redis servers for the tests and the benchmark: Debian's ``redis-server`` on free loopback
ports, each in a folder of its own, with the append-only file on, so that a restart in the same
folder keeps the streams and their consumer groups. Beside the plain server: one that speaks TLS
only (certificates from a local ``trustme`` CA), one with an ACL user limited to the
``tickwire:*`` keys, and a cluster of three masters."""
from __future__ import annotations

import shutil
import socket
import ssl
import subprocess
import time
from pathlib import Path
from typing import Any, List, Optional

START_WAIT = 10.0   # seconds for a server to answer PING
STOP_WAIT = 10.0    # seconds for it to write its files and exit
CLUSTER_WAIT = 20.0  # seconds for a cluster to report cluster_state:ok
ACL_USER, ACL_PASSWORD = "feeder", "s3cret-pw"
#: what the ACL user may do: the stream commands and the connection's own, on tickwire:* only
ACL_RULES = ["on", ">" + ACL_PASSWORD, "resetkeys", "~tickwire:*", "-@all", "+@stream",
             "+@connection"]


def free_port(bus: bool = False) -> int:
    """A free loopback port; with ``bus``, one whose cluster bus port (+10000) is free too."""
    for _ in range(100):
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = int(s.getsockname()[1])
        if not bus:
            return port
        if port + 10000 <= 65535:
            with socket.socket() as s:
                try:
                    s.bind(("127.0.0.1", port + 10000))
                except OSError:
                    continue
            return port
    raise RuntimeError("no free port pair for a cluster node")


class RedisServer:
    """``start()``, ``stop()``, ``kill()``, ``restart()``; ``url`` names database 0. With
    ``tls`` (a folder holding server.pem, server.key and ca.pem) it listens with TLS only."""

    def __init__(self, folder: Path, port: Optional[int] = None,
                 extra: Optional[List[str]] = None, tls: Optional[Path] = None) -> None:
        binary = shutil.which("redis-server")
        if binary is None:
            raise RuntimeError("redis-server is not installed: run ./dev test, which installs it")
        self.binary = binary
        self.folder = folder
        self.port = port if port is not None else free_port()
        self.extra = list(extra or [])
        self.tls = tls
        self.process: Optional["subprocess.Popen[bytes]"] = None

    @property
    def url(self) -> str:
        if self.tls is not None:
            return f"rediss://127.0.0.1:{self.port}/0?ssl_ca_certs={self.tls / 'ca.pem'}"
        return f"redis://127.0.0.1:{self.port}/0"

    def _listen(self) -> List[str]:
        if self.tls is None:
            return ["--port", str(self.port)]
        return ["--port", "0", "--tls-port", str(self.port),
                "--tls-cert-file", str(self.tls / "server.pem"),
                "--tls-key-file", str(self.tls / "server.key"),
                "--tls-ca-cert-file", str(self.tls / "ca.pem"), "--tls-auth-clients", "no"]

    def _ping(self) -> bool:
        try:
            with socket.create_connection(("127.0.0.1", self.port), timeout=0.5) as raw:
                s: Any = raw
                if self.tls is not None:
                    ctx = ssl.create_default_context(cafile=str(self.tls / "ca.pem"))
                    s = ctx.wrap_socket(raw, server_hostname="127.0.0.1")
                s.sendall(b"PING\r\n")
                reply = s.recv(64)
                return reply.startswith(b"+PONG") or reply.startswith(b"-NOAUTH")
        except OSError:
            return False

    def start(self) -> "RedisServer":
        self.folder.mkdir(parents=True, exist_ok=True)
        log = open(self.folder / "redis.log", "ab")
        self.process = subprocess.Popen(
            [self.binary, *self._listen(), "--bind", "127.0.0.1", "--dir", str(self.folder),
             "--appendonly", "yes", "--save", "", "--daemonize", "no", *self.extra],
            stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        log.close()
        deadline = time.monotonic() + START_WAIT
        while not self._ping():
            if self.process.poll() is not None or time.monotonic() > deadline:
                self.stop()
                text = (self.folder / "redis.log").read_text(errors="replace")[-2000:]
                raise RuntimeError(f"redis-server did not start on port {self.port}:\n{text}")
            time.sleep(0.02)
        return self

    def stop(self) -> None:
        """SIGTERM: the server writes its append-only file and exits."""
        p, self.process = self.process, None
        if p is None:
            return
        p.terminate()
        try:
            p.wait(STOP_WAIT)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()

    def kill(self) -> None:
        """SIGKILL: gone at once, with no last write (what it confirmed is on disk already
        with ``--appendfsync always``)."""
        p, self.process = self.process, None
        if p is not None:
            p.kill()
            p.wait()

    def restart(self, pause: float = 0.0) -> None:
        self.stop()
        time.sleep(pause)
        self.start()


def tls_folder(folder: Path) -> Path:
    """A local CA (trustme) and a certificate for 127.0.0.1 it issued, as files."""
    import trustme

    folder.mkdir(parents=True, exist_ok=True)
    ca = trustme.CA()
    cert = ca.issue_cert("127.0.0.1", "localhost")
    ca.cert_pem.write_to_path(str(folder / "ca.pem"))
    cert.private_key_pem.write_to_path(str(folder / "server.key"))
    cert.cert_chain_pems[0].write_to_path(str(folder / "server.pem"))
    return folder


def acl_server(folder: Path, scripting: bool = False) -> RedisServer:
    """A server whose user ACL_USER may use the stream commands on tickwire:* keys only (with
    ``scripting``, scripts too: what they do is checked against the same rules)."""
    return RedisServer(folder, extra=["--user", ACL_USER, *ACL_RULES,
                                      *(["+@scripting"] if scripting else [])])


class RedisClusterNodes:
    """Three masters of one cluster (no replicas), each a :class:`RedisServer` with the
    cluster enabled and every write on disk before its reply, so that a killed master
    restarted in its folder comes back with everything it confirmed."""

    def __init__(self, folder: Path, masters: int = 3) -> None:
        self.nodes = [
            RedisServer(folder / f"node{i}", port=free_port(bus=True),
                        extra=["--cluster-enabled", "yes", "--cluster-config-file", "nodes.conf",
                               "--cluster-node-timeout", "3000", "--appendfsync", "always"])
            for i in range(masters)]

    @property
    def url(self) -> str:
        return f"redis+cluster://127.0.0.1:{self.nodes[0].port}"

    def start(self) -> "RedisClusterNodes":
        try:
            for node in self.nodes:
                node.start()
            out = subprocess.run(
                ["redis-cli", "--cluster", "create",
                 *[f"127.0.0.1:{n.port}" for n in self.nodes],
                 "--cluster-replicas", "0", "--cluster-yes"],
                capture_output=True, text=True, timeout=CLUSTER_WAIT)
            if out.returncode != 0:
                raise RuntimeError(f"redis-cli --cluster create failed:\n{out.stdout}{out.stderr}")
            self.wait_ok()
        except BaseException:
            self.stop()
            raise
        return self

    def wait_ok(self) -> None:
        """Until every node reports cluster_state:ok and knows every other one (bounded)."""
        import redis

        deadline = time.monotonic() + CLUSTER_WAIT
        for node in self.nodes:
            client = redis.Redis(port=node.port, socket_timeout=2)
            try:
                while True:
                    try:
                        info = client.cluster("info")
                        if info.get("cluster_state") == "ok" and \
                                int(info.get("cluster_known_nodes", 0)) == len(self.nodes):
                            break
                    except (redis.RedisError, OSError):
                        pass
                    if time.monotonic() > deadline:
                        raise RuntimeError(f"the cluster is not ok after {CLUSTER_WAIT:g} s")
                    time.sleep(0.05)
            finally:
                client.close()

    def owner(self, key: str) -> RedisServer:
        """The master that holds the key's slot."""
        import redis

        client = redis.Redis(port=self.nodes[0].port)
        try:
            slot = client.cluster("keyslot", key)
            for start, end, (_, port, *_rest), *_more in client.cluster("slots"):
                if start <= slot <= end:
                    return next(n for n in self.nodes if n.port == int(port))
        finally:
            client.close()
        raise RuntimeError(f"no master holds {key}")

    def stop(self) -> None:
        for node in self.nodes:
            node.stop()
