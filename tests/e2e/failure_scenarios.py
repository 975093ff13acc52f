"""Failure paths, end to end: the steps that fail after the package is downloaded, when the
agent may already be stopped or half deployed. Each scenario is a table of cases run one after
another in the scenario's prefix, each from a clean machine; every case checks the exit code,
the error line and what the run left: files, "appsettings.json", "pkglink.txt" and the
service. Files are made to fail the way a machine makes them fail: a folder where a file must
go, a file held open by another program (tests/tools/hold_file), a service that will not stop,
a name already taken in the service manager, an agent file removed right after its copy.
"""
import json
import os
import shutil
import subprocess
import time
import zipfile

from crash_scenarios import IN_CREATE, IN_MOVED_TO, FolderWatch
from e2e import (BOM, RUNNING, SERVICE, check, config_of, expect_exit, expect_lines, main)

KEY, SECRET = "KEY-1", "SECRET-1"
ANSWERS = f"{KEY}\n{SECRET}\n".encode()
FOLDER = "C:\\Orvaner"
START = ["[INFO] Orvane.Setup started."]
INSTALLING = START + ["[INFO] Service not found. Starting first-time installation."]
UPDATING = START + [f"[INFO] Service found. Installation folder: {FOLDER}"]
COPY_FAILED = "[ERROR] Failed to copy package files to installation folder."
INSTALLED = "[INFO] Installation finished successfully."
UPDATED = "[INFO] Update finished successfully."
ROFS_WARNING = ("[WARN] ROFS package detected. Cleaning installation folder before replacement; "
                "only appsettings.json and Updater.exe are preserved.")
TEMPLATE = {
    "FarmConfig": {"ApiKey": "", "ApiSecret": "", "Endpoint": "https://farm.example/v1"},
    "Logging": {"Level": "Information"},
}
TEMPLATE_V2 = {
    "FarmConfig": {"ApiKey": "", "ApiSecret": "", "Endpoint": "https://farm.example/v2"},
    "Logging": {"Level": "Warning"},
    "Setup": {"ForceReplace": ["Logging.Level"]},
}


def v1_files():
    return {"appsettings.json": json.dumps(TEMPLATE), "agent-data.txt": "version 1\n"}


def v2_files():
    return {"appsettings.template.json": json.dumps(TEMPLATE_V2), "agent-data.txt": "version 2\n",
            "bin/new.dll": "new in version 2\n"}


# --- the machine ----------------------------------------------------------------------------

def reset_machine(run):
    """No agent or other test service, no installation folder, no work folders."""
    for name in (SERVICE, "Orvane Cloud Monitor Agent", "CloudOrvaner", "CloudOrvanerGuard"):
        if run.service(name) is not None:
            run.svcctl("kill", name)
            run.svcctl("delete", name)
    shutil.rmtree(run.path(FOLDER), ignore_errors=True)
    shutil.rmtree(run.path("C:\\Legacy"), ignore_errors=True)
    shutil.rmtree(os.path.join(run.net.temp_folder, "Orvane.Setup"), ignore_errors=True)


def install_v1(run):
    """A clean machine with version 1 installed and running; returns its link."""
    reset_machine(run)
    link = run.publish_package("agent-1.zip", v1_files())
    code, lines, _ = run.setup(ANSWERS)
    expect_exit(code, 0, lines)
    check(run.service()["state"] == RUNNING, "version 1 not running")
    return link


class HeldFiles:
    """Files held open by another Windows program (read and write shared, delete not): they
    can be read but neither replaced nor deleted until release()."""

    def __init__(self, run, *windows_paths):
        hold_exe = os.path.join(os.path.dirname(run.svcctl_exe), "..", "hold_file", "hold_file.exe")
        self.process = subprocess.Popen(["wine", os.path.abspath(hold_exe), *windows_paths],
                                        env=run.net.env, stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        answer = self.process.stdout.readline().decode("utf-8", "replace").strip()
        check(answer == "held", f"hold_file {windows_paths}: {answer!r}")

    def release(self):
        if self.process.poll() is None:
            self.process.stdin.close()
            self.process.wait(60)
        self.process.stdout.close()


def snapshot(run):
    """The bytes of the files that tell the installation's state, None when missing."""
    names = ("agent-data.txt", "bin\\new.dll", "appsettings.json", "pkglink.txt")
    return {name: run.read(f"{FOLDER}\\{name}") if os.path.isfile(run.path(f"{FOLDER}\\{name}"))
            else None for name in names}


def last_line(lines):
    """The last line a run logged; a line that ends with a system error description keeps
    the description's carriage return and line feed, which this leaves out."""
    return [line.rstrip("\r") for line in lines if line.strip()][-1]


def state_name(service):
    if service is None:
        return "missing"
    return {1: "stopped", 4: "running"}.get(service["state"], str(service["state"]))


# --- update: failures after the service stop -------------------------------------------------

def refuse_stop(run):
    """The running agent ignores stop requests from now on."""
    run.svcctl("stop", SERVICE)
    open(run.path(FOLDER + "\\agent-behaviour.txt"), "w").write("refuse-stop\n")
    run.svcctl("start", SERVICE)


def folder_for_new_dll(run):
    os.makedirs(run.path(FOLDER + "\\bin\\new.dll\\inside"))


def scenario_update_failures_after_stop(run):
    """Each step after the stop fails in turn. The error line, the code, and then: the service
    stopped (or, when the stop was refused, running), the files as far as the run got, the
    installed configuration and the previous link unchanged. Once the cause is gone the next run
    updates again and the agent runs."""
    # (name, ROFS package, set-up returning held files or None, code, error line, service
    #  state left, agent-data.txt left, version 2's new file there)
    cases = [
        ("a folder where a package file goes", False, folder_for_new_dll, 6, COPY_FAILED,
         "stopped", None, False),
        ("a package file held open", False,
         lambda run: HeldFiles(run, FOLDER + "\\agent-data.txt"), 6, COPY_FAILED, "stopped",
         b"version 1\n", None),
        ("ROFS clean-up meets a file held open", True,
         lambda run: HeldFiles(run, FOLDER + "\\pkglink.txt"), 6,
         f"[ERROR] ROFS cleanup failed for: {FOLDER}\\pkglink.txt", "stopped", None, False),
        ("configuration held open", False,
         lambda run: HeldFiles(run, FOLDER + "\\appsettings.json"), 7,
         "[ERROR] Cannot write merged appsettings.json.", "stopped", b"version 2\n", True),
        # Last: under Wine a killed service stays "running" for the service manager, so this
        # case leaves a service that no later case could stop.
        ("stop refused", False, refuse_stop, 5, "[ERROR] Cannot stop service: ControlService "
         "stop failed. Error ", "running", b"version 1\n", False),
    ]
    for number, (name, rofs, make_fault, code_wanted, error, service_left, data_left,
                 new_file_left) in enumerate(cases, 2):
        old_link = install_v1(run)
        before = snapshot(run)
        package = f"agent-{number}{'-ROFS' if rofs else ''}.zip"
        link = run.publish_package(package, v2_files())
        held = make_fault(run)
        try:
            code, lines, _ = run.setup(b"")
        finally:
            if held:
                held.release()
        expect_exit(code, code_wanted, lines)
        expect_lines(lines, UPDATING + [
            "[INFO] New ROFS package detected. Starting clean-folder update." if rofs
            else "[INFO] New package detected. Starting update.", f"[INFO] Downloading package: {link}"]
            + ([ROFS_WARNING] if rofs else []))
        check(last_line(lines).startswith(error),
              f"{name}: the run does not end with {error!r}: {lines[-3:]}")
        after = snapshot(run)
        check(state_name(run.service()) == service_left,
              f"{name}: service {state_name(run.service())}, expected {service_left}")
        check(after["appsettings.json"] == before["appsettings.json"],
              f"{name}: appsettings.json changed: {after['appsettings.json']!r}")
        check(after["pkglink.txt"] == BOM + old_link.encode() + b"\n",
              f"{name}: pkglink.txt: {after['pkglink.txt']!r}")
        if data_left is not None:
            check(after["agent-data.txt"] == data_left, f"{name}: agent-data.txt {after['agent-data.txt']!r}")
        if new_file_left is not None:
            check((after["bin\\new.dll"] is not None) == new_file_left,
                  f"{name}: bin\\new.dll {'missing' if new_file_left else 'deployed'}")
        check(not any(line.startswith("[INFO] Update finished") for line in lines),
              f"{name}: reported as finished")

        if service_left == "running":
            print(f"  {name}: exit {code_wanted}, service {service_left}")
            continue
        # The cause removed, the next run finds the previous link recorded and updates again.
        shutil.rmtree(run.path(FOLDER + "\\bin\\new.dll"), ignore_errors=True)
        code, lines, _ = run.setup(b"")
        expect_exit(code, 0, lines)
        expect_lines(lines, UPDATING + [UPDATED])
        check(run.read(FOLDER + "\\agent-data.txt") == b"version 2\n", f"{name}: not updated after")
        check(run.read(FOLDER + "\\pkglink.txt") == BOM + link.encode() + b"\n", f"{name}: link after")
        check(run.service()["state"] == RUNNING, f"{name}: agent not running after the next run")
        print(f"  {name}: exit {code_wanted}, service {service_left}; the next run updated")


# --- update: legacy services -----------------------------------------------------------------

def legacy_service(run, name, behaviour):
    """A running legacy service made from the stand-in agent in a folder of its own."""
    folder = f"C:\\Legacy\\{name}"
    os.makedirs(run.path(folder), exist_ok=True)
    shutil.copy(run.agent_exe, run.path(folder + "\\agent.exe"))
    run.svcctl("create", name, f'"{folder}\\agent.exe" {behaviour}')
    run.svcctl("start", name)


def scenario_update_legacy_cleanup(run):
    """A legacy service found during an update is removed and C:\\Orvaner is kept; one that
    will not stop ends the update with 20 before anything else, the agent untouched."""
    # (legacy service, its behaviour, code, lines, package deployed)
    cases = [
        ("CloudOrvaner", "normal", 0, [
            "[WARN] Legacy service found. Stopping and deleting: CloudOrvaner",
            "[INFO] Legacy service removed: CloudOrvaner"] + UPDATING[1:] + [UPDATED], True),
        ("CloudOrvanerGuard", "refuse-stop", 20, [
            "[WARN] Legacy service found. Stopping and deleting: CloudOrvanerGuard",
            "[ERROR] Legacy service cleanup failed. Update stopped."], False),
    ]
    for number, (name, behaviour, code_wanted, expected, deployed) in enumerate(cases, 2):
        old_link = install_v1(run)
        open(run.path(FOLDER + "\\agent-own-file.txt"), "w").write("kept\n")
        legacy_service(run, name, behaviour)
        link = run.publish_package(f"agent-{number}.zip", v2_files())
        code, lines, _ = run.setup(b"")
        expect_exit(code, code_wanted, lines)
        expect_lines(lines, START + expected)
        check(not any("Deleting installation folder" in line for line in lines),
              f"{name}: the update deletes the installation folder")
        check(run.read(FOLDER + "\\agent-own-file.txt") == b"kept\n", f"{name}: C:\\Orvaner not kept")
        check(run.service()["state"] == RUNNING, f"{name}: agent not running")
        if deployed:
            check(run.service(name) is None, f"{name}: legacy service remains")
            check(run.read(FOLDER + "\\agent-data.txt") == b"version 2\n", f"{name}: not updated")
            check(run.read(FOLDER + "\\pkglink.txt") == BOM + link.encode() + b"\n", f"{name}: link")
        else:
            check(last_line(lines) == expected[-1], f"{name}: lines after the refusal: {lines[-3:]}")
            check(any(line.startswith(f"[ERROR] Failed to stop/delete legacy service {name}: ")
                      for line in lines), f"{name}: reason line")
            check(not [d for d in run.downloads() if d.endswith(f"agent-{number}.zip")],
                  f"{name}: package downloaded")
            check(run.read(FOLDER + "\\agent-data.txt") == b"version 1\n", f"{name}: files changed")
            check(run.read(FOLDER + "\\pkglink.txt") == BOM + old_link.encode() + b"\n",
                  f"{name}: link changed")
        print(f"  legacy {name} ({behaviour}): exit {code_wanted}")


# --- installation: failures after the download -----------------------------------------------

def folder_for_agent_data(run):
    os.makedirs(run.path(FOLDER + "\\agent-data.txt\\inside"))


def name_taken(run):
    """Another service already has the agent's display name."""
    os.makedirs(run.path("C:\\Legacy\\other"), exist_ok=True)
    shutil.copy(run.agent_exe, run.path("C:\\Legacy\\other\\agent.exe"))
    run.svcctl("create", "Orvane Cloud Monitor Agent", '"C:\\Legacy\\other\\agent.exe"')


def run_removing_agent(run):
    """Runs the installation and deletes the agent executable as soon as its copy is in place,
    as a virus scanner would; returns (code, lines)."""
    os.makedirs(run.path(FOLDER), exist_ok=True)
    watch = FolderWatch(run.path(FOLDER), IN_MOVED_TO | IN_CREATE)
    check(watch.arm(), "cannot watch the installation folder")
    agent = run.path(FOLDER + "\\OrvaneCloudMonitorAgent.exe")
    process = run.start_setup(ANSWERS)
    removed = False
    try:
        while process.poll() is None and not removed:
            if "OrvaneCloudMonitorAgent.exe" in watch.names() and os.path.isfile(agent):
                os.remove(agent)
                removed = True
            else:
                time.sleep(0.0005)
    finally:
        watch.close()
    code, lines = run.finish_setup(process)
    run.skip_log()
    check(removed, "the agent executable was never copied")
    return code, lines


def scenario_install_failures_after_download(run):
    """Each step of a first installation after the download fails in turn: its line, its code
    and what is left (no service; files and configuration as far as the run got)."""
    # (name, set-up, code, error line, files left: agent-data.txt, appsettings.json there)
    cases = [
        ("a folder where a package file goes", folder_for_agent_data, 5, COPY_FAILED, None, False),
        ("a package file held open", "held", 5, COPY_FAILED, b"old\n", False),
        ("agent removed after its copy", "remove agent", 9,
         f"[ERROR] Agent executable does not exist after install: {FOLDER}\\OrvaneCloudMonitorAgent.exe",
         b"version 1\n", True),
        ("display name taken", name_taken, 10, "[ERROR] Service installation failed: ",
         b"version 1\n", True),
    ]
    for name, make_fault, code_wanted, error, data_left, config_left in cases:
        reset_machine(run)
        link = run.publish_package("agent-1.zip", v1_files())
        held = None
        if make_fault == "held":
            os.makedirs(run.path(FOLDER))
            open(run.path(FOLDER + "\\agent-data.txt"), "w").write("old\n")
            held = HeldFiles(run, FOLDER + "\\agent-data.txt")
        elif callable(make_fault):
            make_fault(run)
        try:
            if make_fault == "remove agent":
                code, lines = run_removing_agent(run)
            else:
                code, lines, _ = run.setup(ANSWERS)
        finally:
            if held:
                held.release()
        expect_exit(code, code_wanted, lines)
        expect_lines(lines, INSTALLING + [f"[INFO] Downloading package: {link}",
                                          "[INFO] Extracting package..."])
        check(last_line(lines).startswith(error),
              f"{name}: the run does not end with {error!r}: {lines[-3:]}")
        check(run.service() is None, f"{name}: agent service registered")
        after = snapshot(run)
        if data_left is not None:
            check(after["agent-data.txt"] == data_left, f"{name}: agent-data.txt {after['agent-data.txt']!r}")
        check((after["appsettings.json"] is not None) == config_left,
              f"{name}: appsettings.json {'missing' if config_left else 'written'}")
        if config_left:
            farm = config_of(after["appsettings.json"])["FarmConfig"]
            check(farm["ApiKey"] == KEY and farm["ApiSecret"] == SECRET, f"{name}: {farm}")
        check(after["pkglink.txt"] is None, f"{name}: link recorded without a running agent")
        check(run.exists(FOLDER + "\\_update_temp"), f"{name}: work folder removed")

        # The next run installs over what was left.
        if make_fault == folder_for_agent_data:
            shutil.rmtree(run.path(FOLDER + "\\agent-data.txt"))
        if make_fault == name_taken:
            run.svcctl("delete", "Orvane Cloud Monitor Agent")
        code, lines, _ = run.setup(ANSWERS)
        expect_exit(code, 0, lines)
        expect_lines(lines, INSTALLING + [INSTALLED])
        check(run.service()["state"] == RUNNING, f"{name}: agent not running after the next run")
        check(run.read(FOLDER + "\\pkglink.txt") == BOM + link.encode() + b"\n", f"{name}: link")
        print(f"  {name}: exit {code_wanted}; the next run installed")


# --- package validation ----------------------------------------------------------------------

DEEP = "/".join(c * 80 for c in "abc")  # below the work folder: a path longer than 260
WORK = "C:\\Orvaner\\_update_temp\\extracted"


def scenario_package_validation(run):
    """Where the agent executable may lie in an archive, what a package needs beside it, and
    how the download and the folder walk fail."""
    agent = open(run.agent_exe, "rb").read()
    template = json.dumps(TEMPLATE)
    # (name, archive entries, link host, code, last lines)
    cases = [
        ("agent in a sub-folder, in lower case, beside a folder named like it",
         {"OrvaneCloudMonitorAgent.exe/readme.txt": "a folder, not the agent\n",
          "Agent-1.0/orvanecloudmonitoragent.EXE": agent,
          "Agent-1.0/appsettings.json": template, "Agent-1.0/agent-data.txt": "version 1\n"},
         "primary", 0, [INSTALLED]),
        ("configuration only in another folder",
         {"bin/OrvaneCloudMonitorAgent.exe": agent, "appsettings.json": template},
         "primary", 4, ["[ERROR] Package validation failed: appsettings.json or "
                        "appsettings.template.json was not found."]),
        ("package on the third host, not there", None, "third", 4, [
            "[ERROR] Download failed and no fallback URL can be built: HTTP status is not "
            "success: 404", "[ERROR] Download failed from primary and fallback URLs."]),
        # Refused before anything is extracted: the walk could not enter such a folder, nor
        # remove it again.
        ("a folder deeper than the program can use",
         {"appsettings.json": template, DEEP + "/deep.txt": "deep\n"}, "primary", 4,
         [f'[ERROR] Extraction failed: ZIP entry "{DEEP}/deep.txt" would need a folder path of '
          f'{len(WORK) + 1 + len(DEEP)} characters, more than the 247 this program can use; '
          "nothing was extracted."]),
    ]
    for number, (name, entries, host, code_wanted, last) in enumerate(cases, 1):
        reset_machine(run)
        path = f"/Upgrade/agent-v{number}.zip"
        link = run.net.url(host, path)
        if entries is not None:
            data = os.path.join(run.packages, f"agent-v{number}.zip")
            with zipfile.ZipFile(data, "w", zipfile.ZIP_DEFLATED) as archive:
                for entry, content in entries.items():
                    archive.writestr(entry, content.encode() if isinstance(content, str) else content)
            run.net.publish_file(host, path, data)
        run.net.publish("primary", "/Upgrade/pkglink.txt", link + "\n")
        code, lines, _ = run.setup(ANSWERS)
        expect_exit(code, code_wanted, lines)
        expect_lines(lines, INSTALLING + [f"[INFO] Downloading package: {link}"] + last)
        if code_wanted == 99:
            check(last_line(lines).startswith("[ERROR] Unhandled exception: ") and
                  len(last_line(lines)) > len("[ERROR] Unhandled exception: "),
                  f"{name}: the run does not end with the exception: {lines[-3:]}")
        else:
            check(last_line(lines) == last[-1], f"{name}: lines after: {lines[-3:]}")
        if code_wanted == 0:
            check(run.read(FOLDER + "\\agent-data.txt") == b"version 1\n", f"{name}: payload")
            # Copied under the archive's letter case, which Windows finds under any.
            check(run.read(FOLDER + "\\orvanecloudmonitoragent.EXE") == agent, f"{name}: agent")
            check(not run.exists(FOLDER + "\\Agent-1.0") and not run.exists(FOLDER + "\\readme.txt"),
                  f"{name}: more than the agent's folder deployed")
            check(run.service()["state"] == RUNNING, f"{name}: agent not running")
        else:
            check(run.service() is None, f"{name}: agent service registered")
            check(not run.exists(FOLDER + "\\appsettings.json"), f"{name}: files deployed")
            if entries is not None and DEEP + "/deep.txt" in entries:
                check(os.listdir(run.path(WORK)) == [], f"{name}: something was extracted")
        print(f"  {name}: exit {code_wanted}; {last_line(lines)}")


if __name__ == "__main__":
    main(globals())
