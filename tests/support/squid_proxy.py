"""squid (Debian's) as the machine's web proxy inside the test namespace, and the Windows
setting that points WinHTTP at it (what `netsh winhttp set proxy` writes).

    with TestNet(build_dir) as net, SquidProxy(net) as proxy:
        net.resolve_names({name: UNREACHABLE for name in net.addresses})  # only via the proxy
        set_machine_proxy(net, proxy.address)
        ...
        proxy.requests()   # [(method, target, squid result code, HTTP status)]

Modes: "open" tunnels HTTPS to any allowed host; "deny" answers 403 to everything; "auth"
wants Basic credentials (407) that the program does not have.
"""
import os
import shutil
import struct
import subprocess
import tempfile

from nginx_host import _wait_for_port

ADDRESS, PORT = "127.0.0.10", 3128
UNREACHABLE = "127.0.0.66"  # a loopback address where nothing listens

CONNECTIONS_KEY = r"HKLM\Software\Microsoft\Windows\CurrentVersion\Internet Settings\Connections"


class SquidProxy:
    def __init__(self, net, mode="open"):
        self.net = net
        self.mode = mode
        # squid drops to its own user, which cannot pass the test's private folders.
        self.folder = tempfile.mkdtemp(prefix="orvane-squid-")
        self.access_log = os.path.join(self.folder, "access.log")
        self.address = f"{ADDRESS}:{PORT}"
        self.process = None

    def __enter__(self):
        os.chmod(self.folder, 0o777)
        # The proxy resolves the update hosts itself, from a hosts file of its own, so the
        # namespace's /etc/hosts can send the program's direct attempts nowhere.
        hosts = os.path.join(self.folder, "hosts")
        with open(hosts, "w") as f:
            for host, address in self.net.addresses.items():
                f.write(f"{address}\t{host}\n")
        access = {
            "open": "http_access allow CONNECT SSL_ports\nhttp_access deny all",
            "deny": "http_access deny all",
            "auth": (f"auth_param basic program /usr/lib/squid/basic_ncsa_auth {self.folder}/passwd\n"
                     "auth_param basic realm orvane-test-proxy\n"
                     "acl authenticated proxy_auth REQUIRED\n"
                     "http_access allow authenticated\nhttp_access deny all"),
        }[self.mode]
        if self.mode == "auth":
            with open(os.path.join(self.folder, "passwd"), "w") as f:
                pass  # no account: nobody can log in
        config = os.path.join(self.folder, "squid.conf")
        with open(config, "w") as f:
            f.write(f"""http_port {ADDRESS}:{PORT}
visible_hostname orvane-test-proxy
pid_filename {self.folder}/squid.pid
cache_log {self.folder}/cache.log
access_log stdio:{self.access_log} squid
logfile_rotate 0
coredump_dir {self.folder}
cache deny all
cache_mem 8 MB
hosts_file {hosts}
dns_nameservers 127.0.0.1
shutdown_lifetime 0 seconds
acl SSL_ports port 443
acl CONNECT method CONNECT
{access}
""")
        self.process = subprocess.Popen([shutil.which("squid") or "/usr/sbin/squid", "-N", "-f", config],
                                        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.PIPE)
        _wait_for_port(ADDRESS, PORT, self.process, "squid")
        return self

    def __exit__(self, *exc):
        if self.process and self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(30)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(10)
        shutil.rmtree(self.folder, ignore_errors=True)
        return False

    def requests(self):
        """What the proxy was asked so far: (method, target, result code, HTTP status), e.g.
        ("CONNECT", "primary.orvane.test:443", "TCP_TUNNEL", 200)."""
        if not os.path.exists(self.access_log):
            return []
        rows = []
        for line in open(self.access_log):
            fields = line.split()
            if len(fields) >= 7 and fields[5] != "-":  # "-": a connection that asked nothing
                code, status = fields[3].split("/")
                rows.append((fields[5], fields[6], code, int(status)))
        return rows


def set_machine_proxy(net, proxy, bypass=""):
    """Sets the machine's WinHTTP proxy in the test prefix as `netsh winhttp set proxy
    proxy-server=<proxy> bypass-list=<bypass>` does on Windows: the WinHttpSettings value
    (size 0x18, a counter Wine wants 0, flags 3 = direct and proxy, then the proxy and the
    bypass list, each as a length and ASCII text)."""
    value = struct.pack("<III", 0x18, 0, 3)
    for text in (proxy, bypass):
        value += struct.pack("<I", len(text)) + text.encode("ascii")
    run = net.wine("reg", "add", CONNECTIONS_KEY, "/v", "WinHttpSettings", "/t", "REG_BINARY",
                   "/d", value.hex(), "/f")
    if run.returncode != 0:
        raise RuntimeError(f"reg add WinHttpSettings: {run.stdout!r} {run.stderr!r}")
