"""The networks of managed machines, end to end: the update hosts reached only through the
machine's web proxy (Debian's squid, set as `netsh winhttp set proxy` sets it), a bypass entry,
a proxy that refuses or wants credentials; and nginx (Debian's) as the update hosts, serving
the link file and packages as a real deployment does, with the CDN redirect pattern."""
import json
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from e2e import (BOM, RUNNING, check, config_of, expect_exit, expect_lines, install_v1,  # noqa: E402
                 main)
from nginx_host import NginxHosts  # noqa: E402
from squid_proxy import UNREACHABLE, SquidProxy, set_machine_proxy  # noqa: E402

TEMPLATE = {
    "FarmConfig": {"ApiKey": "", "ApiSecret": "", "Endpoint": "https://farm.example/v1"},
    "Logging": {"Level": "Information"},
}
TEMPLATE_V2 = {
    "FarmConfig": {"ApiKey": "", "ApiSecret": "", "Endpoint": "https://farm.example/v2"},
    "Logging": {"Level": "Warning"},
    "Setup": {"ForceReplace": ["FarmConfig.Endpoint"]},
}
INSTALLING = ["[INFO] Orvane.Setup started.",
              "[INFO] Service not found. Starting first-time installation."]
UPDATER = "C:\\Orvaner\\Updater.exe"


def update_to_v2(run):
    """Publishes version 2 and runs the installed Updater.exe; returns the new link."""
    link = run.publish_package("agent-2.0.zip", {"appsettings.json": json.dumps(TEMPLATE_V2),
                                                  "agent-data.txt": "version 2\n"})
    code, lines, _ = run.setup(program=run.path(UPDATER))
    expect_exit(code, 0, lines)
    expect_lines(lines, ["[INFO] New package detected. Starting update.",
                         "[INFO] Update finished successfully."])
    return link


def expect_v2_running(run, link):
    check(run.service()["state"] == RUNNING, "service not running")
    check(run.read("C:\\Orvaner\\agent-data.txt") == b"version 2\n", "version 2 not deployed")
    check(run.read("C:\\Orvaner\\pkglink.txt") == BOM + link.encode() + b"\n", "link not recorded")
    config = config_of(run.read("C:\\Orvaner\\appsettings.json"))
    check(config["FarmConfig"]["ApiKey"] == "KEY-1" and
          config["FarmConfig"]["Endpoint"] == "https://farm.example/v2", f"configuration {config}")


def only_through_proxy(run):
    """The namespace sends the program's direct attempts to an address where nothing listens;
    only the proxy, with a hosts file of its own, reaches the update hosts."""
    run.net.resolve_names({name: UNREACHABLE for name in run.net.addresses})


def tunnels(proxy):
    """The hosts the proxy opened a tunnel to (CONNECT answered 200), in order, once each."""
    seen = []
    for method, target, _, status in proxy.requests():
        if method == "CONNECT" and status == 200 and target not in seen:
            seen.append(target)
    return seen


# --- the machine's proxy ---------------------------------------------------------------------

def scenario_proxy_install_and_update(run):
    with SquidProxy(run.net) as proxy:
        only_through_proxy(run)
        run.publish_package("agent-1.0.zip", {"appsettings.json": json.dumps(TEMPLATE),
                                              "agent-data.txt": "version 1\n"})
        # Without the machine's proxy setting the hosts cannot be reached at all.
        code, lines, _ = run.setup(b"KEY-1\nSECRET-1\n")
        expect_exit(code, 3, lines)
        check(run.net.requests() == [] and proxy.requests() == [],
              f"reached without a proxy: {run.net.requests()} {proxy.requests()}")

        set_machine_proxy(run.net, proxy.address)
        code, lines, _ = run.setup(b"KEY-1\nSECRET-1\n")
        expect_exit(code, 0, lines)
        link = update_to_v2(run)
        expect_v2_running(run, link)

        primary = run.net.hosts["primary"]
        check(tunnels(proxy) == [f"{primary}:443"], f"proxy log: {proxy.requests()}")
        check(all(status == 200 for _, _, _, status in proxy.requests()),
              f"proxy refused something: {proxy.requests()}")
        asked = [f"{r['host']} {r['path']}" for r in run.net.requests()]
        check(asked == [f"{primary} /Upgrade/pkglink.txt", f"{primary} /Upgrade/agent-1.0.zip",
                        f"{primary} /Upgrade/pkglink.txt", f"{primary} /Upgrade/agent-2.0.zip"],
              f"requests through the proxy: {asked}")


def scenario_proxy_bypass_goes_direct(run):
    with SquidProxy(run.net) as proxy:
        primary, fallback = run.net.hosts["primary"], run.net.hosts["fallback"]
        # The primary is on the bypass list and reachable only directly; the fallback only
        # through the proxy. The primary's link file fails, so both ways are taken.
        run.net.resolve_names({primary: run.net.addresses[primary], fallback: UNREACHABLE,
                               run.net.hosts["third"]: UNREACHABLE})
        set_machine_proxy(run.net, proxy.address, bypass=primary)
        run.publish_package("agent-1.0.zip", {"appsettings.json": json.dumps(TEMPLATE)},
                            link_hosts=("fallback",))
        run.net.fault("primary", "/Upgrade/pkglink.txt", "status 503")
        code, lines, _ = run.setup(b"KEY-1\nSECRET-1\n")
        expect_exit(code, 0, lines)
        expect_lines(lines, ["[INFO] Remote update text loaded from: " +
                             run.net.url("fallback", "/Upgrade/pkglink.txt"),
                             "[INFO] Installation finished successfully."])
        check(tunnels(proxy) == [f"{fallback}:443"], f"proxy log: {proxy.requests()}")
        asked = [f"{r['host']} {r['path']}" for r in run.net.requests()]
        check(asked == [f"{primary} /Upgrade/pkglink.txt", f"{fallback} /Upgrade/pkglink.txt",
                        f"{primary} /Upgrade/agent-1.0.zip"], f"requests: {asked}")


def refused_by_proxy(run, mode):
    """A proxy that answers every tunnel with an error: the installation ends with exit code 3
    and the hosts' usual lines, nothing reached the hosts; returns the reasons logged."""
    with SquidProxy(run.net, mode) as proxy:
        only_through_proxy(run)
        set_machine_proxy(run.net, proxy.address)
        run.publish_package("agent-1.0.zip", {"appsettings.json": json.dumps(TEMPLATE)},
                            link_hosts=("primary", "fallback"))
        code, lines, _ = run.setup(b"KEY-1\nSECRET-1\n")
        expect_exit(code, 3, lines)
        warn = "[WARN] Primary URL failed or timed out. Trying fallback URL. Reason: "
        error = "[ERROR] Fallback URL failed: "
        check([line for line in lines if line.startswith(("[WARN]", "[ERROR]"))][:2] ==
              [line for line in lines if line.startswith(warn) or line.startswith(error)][:2],
              f"other warnings or errors first:\n" + "\n".join(lines))
        expect_lines(lines, INSTALLING + [
            next(line for line in lines if line.startswith(warn)),
            next(line for line in lines if line.startswith(error)),
            "[ERROR] Failed to read remote update text from primary and fallback URLs."])
        check(run.net.requests() == [], f"reached past the proxy: {run.net.requests()}")
        check(run.service() is None and not run.exists("C:\\Orvaner\\pkglink.txt"),
              "something was installed")
        expected = {"deny": 403, "auth": 407}[mode]
        statuses = {status for _, _, _, status in proxy.requests()}
        check(statuses == {expected}, f"proxy answered {statuses}: {proxy.requests()}")
        return [line for line in lines if line.startswith((warn, error))]


def scenario_proxy_refuses(run):
    reasons = refused_by_proxy(run, "deny")
    print("logged:", *reasons, sep="\n  ")


def scenario_proxy_wants_credentials(run):
    reasons = refused_by_proxy(run, "auth")
    print("logged:", *reasons, sep="\n  ")


# --- nginx as the update hosts -------------------------------------------------------------

def served_by_nginx(scenario):
    """The scenario's hosts are nginx's, not the test network's Python servers."""
    scenario.python_hosts = False
    return scenario


@served_by_nginx
def scenario_nginx_install_and_update(run):
    with NginxHosts(run.net) as nginx:
        install_v1(run, TEMPLATE)
        link = update_to_v2(run)
        expect_v2_running(run, link)
        code, lines, _ = run.setup(program=run.path(UPDATER))
        expect_exit(code, 0, lines)
        expect_lines(lines, ["[INFO] Already up to date. No action required."])
        primary = run.net.hosts["primary"]
        answered = [(host, path, status) for host, _, path, status, *_ in nginx.requests()]
        check(answered == [(primary, "/Upgrade/pkglink.txt", 200),
                           (primary, "/Upgrade/agent-1.0.zip", 200),
                           (primary, "/Upgrade/pkglink.txt", 200),
                           (primary, "/Upgrade/agent-2.0.zip", 200),
                           (primary, "/Upgrade/pkglink.txt", 200)], f"nginx log: {nginx.requests()}")
        check({agent for *_, agent, _, _ in nginx.requests()} == {"Orvane.Setup/1.0"},
              f"user agents: {nginx.requests()}")
        # What the configuration promises the hosts' operators: a link file no cache keeps,
        # packages cached for good, ETags, ranges and keep-alive.
        link_headers = response_headers(run, "/Upgrade/pkglink.txt")
        check(link_headers.get("content-type", "").startswith("text/plain") and
              link_headers.get("cache-control") == "no-cache", f"link file: {link_headers}")
        package_headers = response_headers(run, "/Upgrade/agent-2.0.zip", "-r", "0-99")
        check(package_headers[":status"] == "206" and package_headers.get("content-length") == "100"
              and "immutable" in package_headers.get("cache-control", "")
              and package_headers.get("etag"), f"package: {package_headers}")
        # A release statement is signed again under its name (a later expiry): no cache keeps it.
        run.net.publish("primary", "/Upgrade/agent-2.0.zip.release", b"orvane-release 1\n")
        statement_headers = response_headers(run, "/Upgrade/agent-2.0.zip.release")
        check(statement_headers[":status"] == "200" and
              statement_headers.get("cache-control") == "no-cache", f"statement: {statement_headers}")
        check(any(requests > 1 for *_, requests in nginx.requests()),
              f"no connection carried two requests: {nginx.requests()}")


def response_headers(run, path, *curl_args):
    """The primary host's answer headers for path (names in lower case, ":status" the code)."""
    out = subprocess.run(["curl", "-sS", "-o", "/dev/null", "-D", "-", "--cacert",
                          os.path.join(run.net.pki, "ca.pem"), *curl_args,
                          run.net.url("primary", path)], capture_output=True, check=True).stdout
    lines = out.decode().replace("\r\n", "\n").split("\n")
    headers = {":status": lines[0].split()[1]}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        if value:
            headers[name.strip().lower()] = value.strip()
    return headers


@served_by_nginx
def scenario_nginx_package_redirected_to_third_host(run):
    third = run.net.hosts["third"]
    cdn = f"return 302 https://{third}$request_uri;"
    with NginxHosts(run.net, {"primary": "        location ~ \\.zip$ { " + cdn + " }"}) as nginx:
        path = run.package("agent-1.0.zip", {"appsettings.json": json.dumps(TEMPLATE)})
        run.net.publish_file("third", "/Upgrade/agent-1.0.zip", path)
        link = run.net.url("primary", "/Upgrade/agent-1.0.zip")
        run.net.publish("primary", "/Upgrade/pkglink.txt", link + "\n")
        code, lines, _ = run.setup(b"KEY-1\nSECRET-1\n")
        expect_exit(code, 0, lines)
        check(run.read("C:\\Orvaner\\pkglink.txt") == BOM + link.encode() + b"\n", "link")
        answered = [(host, path, status) for host, _, path, status, *_ in nginx.requests()]
        check(answered[1:] == [(run.net.hosts["primary"], "/Upgrade/agent-1.0.zip", 302),
                               (third, "/Upgrade/agent-1.0.zip", 200)], f"nginx log: {answered}")


@served_by_nginx
def scenario_nginx_redirect_outside_allowed_hosts_refused(run):
    outside = "return 302 https://cdn.elsewhere.test$request_uri;"
    with NginxHosts(run.net, {"primary": "        location ~ \\.zip$ { " + outside + " }",
                              "fallback": "        location ~ \\.zip$ { " + outside + " }"}) as nginx:
        run.publish_package("agent-1.0.zip", {"appsettings.json": json.dumps(TEMPLATE)})
        run.net.publish_file("fallback", "/Upgrade/agent-1.0.zip",
                             os.path.join(run.packages, "agent-1.0.zip"))
        code, lines, _ = run.setup(b"KEY-1\nSECRET-1\n")
        expect_exit(code, 4, lines)
        refused = ("Redirect to a URL that is not allowed: Host is not in the allowed list: "
                   "cdn.elsewhere.test")
        check(any(line.endswith(refused) for line in lines), "no refusal:\n" + "\n".join(lines))
        check(run.service() is None, "service registered")
        check(all(host != "cdn.elsewhere.test" for host, *_ in nginx.requests()), "followed")


main(globals())
