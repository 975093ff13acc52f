"""The main job, shown end to end: publish a signed agent package (its signed release statement beside it) on local update hosts,
install it with Orvane.Setup.exe under Wine, publish a newer signed package and update with
Updater.exe, then publish a package changed after signing and see it refused. The program is
the build made with the demo's publisher key (Orvane.Setup.signed.exe, key from test-signing/).
Everything happens in a network namespace and a temporary copy of the build's Wine prefix,
which are removed at the end, so the demo can be run again. Run by scripts/demo.sh."""
import argparse
import json
import os
import sys
import time
import zipfile

root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(root, "tests", "e2e"))
from e2e import RUNNING, Run  # noqa: E402
from testnet import TestNet  # noqa: E402

TEMPLATE_V1 = {
    "FarmConfig": {"ApiKey": "", "ApiSecret": "", "Endpoint": "https://farm.example/v1"},
    "Logging": {"Level": "Information"},
}
TEMPLATE_V2 = {
    "FarmConfig": {"ApiKey": "", "ApiSecret": "", "Endpoint": "https://farm.example/v2"},
    "Features": {"Inventory": True},
    "Logging": {"Level": "Warning"},
    "Setup": {"ForceReplace": ["Logging.Level"]},
}


def heading(text):
    print(f"\n=== {text}", flush=True)


def show_file(run, windows_path):
    heading(windows_path)
    print(run.read(windows_path).decode("utf-8-sig"), end="", flush=True)


class DemoFailure(Exception):
    pass


def require(condition, message):
    """Ends the demo with a failure (exit code 1) when what it shows did not happen."""
    if not condition:
        raise DemoFailure(message)


def show_service(run):
    """Shows the agent's service, which must be running."""
    service = run.service()
    require(service is not None, "service OrvaneCloudMonitorAgent is not registered")
    require(service["state"] == RUNNING, f"service OrvaneCloudMonitorAgent is not running: {service}")
    print(f"service OrvaneCloudMonitorAgent: RUNNING, binary {service['binary']}", flush=True)


def require_link(run, link):
    """pkglink.txt records `link`."""
    recorded = run.read("C:\\Orvaner\\pkglink.txt").decode("utf-8-sig").strip()
    require(recorded == link, f"pkglink.txt holds {recorded!r}, not {link!r}")


def publish_signed(run, name, files, sequence, tamper=False):
    """Publishes a package with its release statement signed by the demo's publisher key
    (scripts/sign-package.sh, with `sequence` and an expiry a year ahead) and its link; with
    `tamper`, a file is added to the archive after it was signed."""
    link = run.publish_package(name, files)
    path = os.path.join(run.packages, name)
    expires = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(time.time() + 365 * 86400))
    statement = run.sign(path, sequence, expires)
    if tamper:
        with zipfile.ZipFile(path, "a") as archive:
            archive.writestr("injected.dll", b"not from the publisher")
        run.net.publish_file("primary", "/Upgrade/" + name, path)
    run.net.publish_file("primary", "/Upgrade/" + name + ".release", statement)
    print(f"{run.net.url('primary', '/Upgrade/pkglink.txt')} -> {link} (+ .release: sequence "
          f"{sequence}, expires {expires})")
    return link


def run_and_show(run, title, answers, program=None):
    """Runs the setup program under a heading, shows its console and the service; its exit
    code."""
    heading(title)
    code, _, console = run.setup(answers, program=program)
    print(console, end="")
    print(f"exit code {code}")
    if code == 0:
        show_service(run)
        show_file(run, "C:\\Orvaner\\appsettings.json")
    return code


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build-dir", required=True)
    args = parser.parse_args()
    args.setup_exe = os.path.join(args.build_dir, "tests", "Orvane.Setup.signed.exe")

    with TestNet(args.build_dir, name="demo") as net:
        run = Run(net, args)
        earlier = len(run.log_lines())  # lines of runs made before the prefix was copied
        heading("Publishing agent 1.0, signed, on the local update hosts")
        link = publish_signed(run, "agent-1.0.zip", {"appsettings.json": json.dumps(TEMPLATE_V1)},
                              20261201)

        code = run_and_show(run, "First run: wine Orvane.Setup.signed.exe (key and secret typed on "
                            "standard input)", b"DEMO-KEY\nDEMO-SECRET\n")
        require(code == 0, f"the installation ended with exit code {code}, not 0")
        require_link(run, link)

        heading("Publishing agent 2.0, signed: its template adds Features.Inventory and forces "
                "Logging.Level")
        link = publish_signed(run, "agent-2.0.zip",
                              {"appsettings.template.json": json.dumps(TEMPLATE_V2)}, 20261213)

        code = run_and_show(run, "Scheduled update: wine C:\\Orvaner\\Updater.exe", b"",
                            program=run.path("C:\\Orvaner\\Updater.exe"))
        require(code == 0, f"the update ended with exit code {code}, not 0")
        require_link(run, link)
        settings = json.loads(run.read("C:\\Orvaner\\appsettings.json").decode("utf-8-sig"))
        require(settings.get("Features") == {"Inventory": True} and
                settings["Logging"]["Level"] == "Warning" and
                settings["FarmConfig"]["ApiKey"] == "DEMO-KEY",
                f"appsettings.json not merged with agent 2.0's template: {settings}")

        heading("Publishing agent 3.0, changed on the host after it was signed")
        publish_signed(run, "agent-3.0.zip",
                       {"appsettings.template.json": json.dumps(TEMPLATE_V2)}, 20261220, tamper=True)
        code = run_and_show(run, "Scheduled update: refused (exit code 4), agent 2.0 keeps "
                            "running", b"", program=run.path("C:\\Orvaner\\Updater.exe"))
        require(code == 4, f"the tampered package's update ended with exit code {code}, not 4")
        show_service(run)
        show_file(run, "C:\\Orvaner\\pkglink.txt")
        require_link(run, link)
        heading("Orvane.Setup.log (in the prefix's temporary folder)")
        print("\n".join(run.log_lines()[earlier:]))
    print("\nDemo finished; its namespace and Wine prefix copy were removed.")
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except DemoFailure as failure:
        print(f"\nDEMO FAILED: {failure}", flush=True)
        sys.exit(1)
