"""nginx (Debian's) as the update hosts, in place of TestNet's Python servers: the server block
in nginx/update-host.conf for each host, with the test certificates, serving TestNet's site
files. Use with TestNet(build_dir, python_hosts=False):

    with TestNet(build_dir, python_hosts=False) as net, NginxHosts(net) as nginx:
        net.publish("primary", "/Upgrade/pkglink.txt", link)
        ...
        nginx.requests()   # [(host, method, path, status, user agent)]
"""
import os
import shutil
import socket
import subprocess
import time

TEMPLATE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "nginx", "update-host.conf")


class NginxHosts:
    def __init__(self, net, extra=None):
        """extra: role or host name -> nginx lines put into that host's /Upgrade/ location
        (for example a redirect)."""
        self.net = net
        self.extra = {net.host(host): lines for host, lines in (extra or {}).items()}
        self.folder = os.path.join(net.work, "nginx")
        self.access_log = os.path.join(self.folder, "access.log")
        self.process = None

    def __enter__(self):
        os.makedirs(self.folder, exist_ok=True)
        template = open(TEMPLATE).read()
        servers = []
        for host, address in self.net.addresses.items():
            root = self.net.site.doc_path(host, "/")
            os.makedirs(root, exist_ok=True)
            values = {"@ADDRESS@": address, "@HOST@": host, "@ROOT@": root,
                      "@CERTIFICATE@": os.path.join(self.net.pki, host + ".pem"),
                      "@CERTIFICATE_KEY@": os.path.join(self.net.pki, host + ".key"),
                      "@EXTRA@": self.extra.get(host, "")}
            block = template
            for name, value in values.items():
                block = block.replace(name, value)
            servers.append(block)
        config = os.path.join(self.folder, "nginx.conf")
        with open(config, "w") as f:
            f.write(f"""# The workers read the test's private files: they run as root here.
user root;
worker_processes 1;
daemon off;
pid {self.folder}/nginx.pid;
error_log {self.folder}/error.log info;
events {{ worker_connections 64; }}
http {{
    log_format orvane '$host\\t$request_method\\t$uri\\t$status\\t$http_user_agent\\t$connection\\t$connection_requests';
    access_log {self.access_log} orvane;
    client_body_temp_path {self.folder}/body;
    proxy_temp_path {self.folder}/proxy;
    fastcgi_temp_path {self.folder}/fastcgi;
    uwsgi_temp_path {self.folder}/uwsgi;
    scgi_temp_path {self.folder}/scgi;
    sendfile on;
{"".join(servers)}
}}
""")
        self.process = subprocess.Popen([shutil.which("nginx") or "/usr/sbin/nginx", "-c", config,
                                         "-p", self.folder], stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        for address in self.net.addresses.values():
            _wait_for_port(address, 443, self.process, "nginx")
        return self

    def __exit__(self, *exc):
        if self.process and self.process.poll() is None:
            self.process.terminate()
            self.process.wait(30)
        return False

    def requests(self):
        """Every request nginx answered so far: (host, method, path, status, user agent,
        connection number, request number on that connection)."""
        if not os.path.exists(self.access_log):
            return []
        rows = [line.rstrip("\n").split("\t") for line in open(self.access_log) if line.strip()]
        return [(r[0], r[1], r[2], int(r[3]), r[4], int(r[5]), int(r[6])) for r in rows]


def _wait_for_port(address, port, process, name, timeout=20):
    """Waits until address:port accepts connections; fails when the server ended."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if process.poll() is not None:
            raise RuntimeError(f"{name} ended at start: {process.stderr.read().decode(errors='replace')}")
        try:
            with socket.create_connection((address, port), timeout=1):
                return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"{name} does not listen on {address}:{port}")
