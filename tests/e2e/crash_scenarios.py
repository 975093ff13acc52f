"""Crash consistency, end to end: the real Orvane.Setup.exe under Wine is killed (SIGKILL of
the Linux process that runs it) at each step of installation and of update, then run again.

A kill point fires when a log line appears on standard output, or in the middle of a long
step: a slow download, the extraction of a large file, the deployment (moving into place) of
a large file or of many files, a configuration or link file being written, the service
stopping. After every kill "appsettings.json" and "pkglink.txt" must be absent or whole, and
the next run with the same package must converge to the installed or updated state with the
agent running. The link is recorded only once the service runs, so a run killed before that
point leaves the package unrecorded and the next run deploys it again and starts the service;
a recorded link always comes with a running agent.

Each scenario is one ctest test holding a group of kill points in one test prefix; installation
points start from a clean machine each, update points form a chain of updates (each from the
state the previous point converged to). Every scenario prints one line per kill point and its
figures (tried / converged). A point counts as tried only when the kill landed in the running
program (it is stopped first and must be seen stopped, not ended); a point that never fires,
finds no process or comes after the program ended fails the scenario, which names it.

Each point also states where the kill must have landed, as data in its table: the log line of
the next step that the killed run must not have written (`before`), and what the state after
the kill must show (`landed`: the service, the link file, the configuration, how many of the
package's files are in place, what the work folder holds). A kill that lands elsewhere (a step
early or late, as timing on another machine could make it) fails the point, naming what was
found.

Run with Orvane.Setup.signed.exe (the e2e_crash_signed_* tests), every package is published
with its release statement (sequence 20261200 + its version) and after every kill the release
sequence recorded in the registry must not be ahead of pkglink.txt: none while no link is
recorded (or, once a ROFS clean-up removed it, the one installed before), at most the
recorded link's; once converged it is the installed package's.
"""
import ctypes
import glob
import json
import os
import random
import re
import select
import shutil
import struct
import time

from e2e import (BOM, RUNNING, SERVICE, ScenarioFailure, check, config_of, expect_exit,
                 expect_lines, kill_windows_program, main, process_alive,
                 windows_processes)

KEY, SECRET = "KEY-1", "SECRET-1"
ANSWERS = f"{KEY}\n{SECRET}\n".encode()
FOLDER = "C:\\Orvaner"
LOG_LINE = re.compile(r"\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\] (\[(?:INFO|WARN|ERROR)\] .*)")
INSTALLED = "[INFO] Installation finished successfully."
UPDATED = "[INFO] Update finished successfully."
UP_TO_DATE = "[INFO] Already up to date. No action required."
BLOB_SIZE = 8 << 20  # large enough that extracting or copying it takes many writes
SMALL_FILES = 200    # a folder of many files: the ROFS clean-up and the copy take a while

# --- inotify, for kill points in the middle of a file being written ------------------------

IN_MODIFY, IN_MOVED_FROM, IN_MOVED_TO, IN_CREATE, IN_DELETE = 0x2, 0x40, 0x80, 0x100, 0x200
# A package file reaching the installation folder: renamed in from the work folder, or, where
# that is refused, written to a temporary name there and renamed into place.
DEPLOYED = IN_CREATE | IN_MODIFY | IN_MOVED_TO
_libc = ctypes.CDLL("libc.so.6", use_errno=True)


class FolderWatch:
    """inotify on one folder (added once the folder exists): names of entries created,
    moved in, modified or deleted."""

    def __init__(self, folder, mask):
        self.folder, self.mask, self.wd = folder, mask, -1
        self.fd = _libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
        check(self.fd >= 0, "inotify_init1 failed")

    def arm(self):
        if self.wd < 0 and os.path.isdir(self.folder):
            self.wd = _libc.inotify_add_watch(self.fd, self.folder.encode(), self.mask)
        return self.wd >= 0

    def names(self):
        try:
            data = os.read(self.fd, 65536)
        except BlockingIOError:
            return []
        names, offset = [], 0
        while offset + 16 <= len(data):
            _, _, _, length = struct.unpack_from("iIII", data, offset)
            names.append(data[offset + 16:offset + 16 + length].rstrip(b"\0").decode())
            offset += 16 + length
        return names

    def close(self):
        os.close(self.fd)


# --- kill points ----------------------------------------------------------------------------

class KillPoint:
    """Where a run is killed. `line`: when a log line starting with it appears. Otherwise,
    once `after` (a line prefix, or the start when None) has appeared: `event` = (folder,
    name prefix, inotify mask) fires on the `count`-th such event in that C:\\ folder; `appears` (a
    glob below drive C:) fires when a file that did not exist before the run has bytes;
    `agent_exits` fires when the agent's service process ends. `fault`: a fault line set on
    the package for the killed run only. Where it must land: `before`, a line prefix the killed
    run must not have logged yet; `landed`, what the state after the kill must show (see
    observe(): each key with the value, or one of the tuple of values, it must have)."""

    def __init__(self, name, line=None, after=None, event=None, appears=None,
                 agent_exits=False, fault=None, rofs=False, count=1, before=None, landed=None):
        self.name, self.line, self.after, self.count = name, line, after, count
        self.event, self.appears, self.agent_exits = event, appears, agent_exits
        self.fault, self.rofs = fault, rofs
        self.before, self.landed = before, landed or {}


def file_size(path):
    try:
        return os.path.getsize(path)
    except OSError:
        return 0


def agent_process():
    """The Linux id of the agent service process running in this test's namespace, or None."""
    own = os.readlink("/proc/self/ns/net")
    for pid in windows_processes(1, "OrvaneCloudMonitorAgent.exe"):
        try:
            if os.readlink(f"/proc/{pid}/ns/net") == own:
                return pid
        except OSError:
            continue
    return None


def read_lines(fd, pending, timeout):
    """Reads what the pipe holds; returns (complete log lines, the unfinished rest, open)."""
    ready, _, _ = select.select([fd], [], [], timeout)
    if not ready:
        return [], pending, True
    try:
        data = os.read(fd, 65536)
    except BlockingIOError:
        return [], pending, True
    *complete, pending = (pending + data).split(b"\n")
    lines = []
    for raw in complete + ([pending] if not data else []):
        match = LOG_LINE.search(raw.decode("utf-8", "replace").rstrip("\r"))
        if match:
            lines.append(match[1])
    return lines, pending, bool(data)


def watch_first(on):
    """While a kill point is watched, the watcher (this process, not the program it started)
    runs at real-time priority: on a loaded machine an ordinary process can wait tens of
    milliseconds to be scheduled, long enough for the program to reach its next step, and the
    kill would land a step late. It sleeps in select() between reads, so it takes little."""
    try:
        if on:
            os.sched_setscheduler(0, os.SCHED_FIFO, os.sched_param(10))
        else:
            os.sched_setscheduler(0, os.SCHED_OTHER, os.sched_param(0))
    except OSError:
        pass  # not permitted: the kill may land later, which the landing checks then show


def run_and_kill(run, point, answers=b""):
    """Starts the program and kills it at the kill point. Returns a dict: fired (what the
    point saw, or None), killed (true only when the kill landed in the running program), missed
    (why it did not), the lines before the kill point and those that were already written when
    the kill landed."""
    event_watch = None
    if point.event:
        folder, _, mask = point.event
        event_watch = FolderWatch(run.path(folder), mask)
    pattern = os.path.join(run.net.drive_c, point.appears) if point.appears else None
    existing = set(glob.glob(pattern)) if pattern else set()
    agent = None

    logged_before = len(run.log_lines())
    process = run.start_setup(answers)
    watch_first(True)  # after the start: the program must not inherit it
    fd = process.stdout.fileno()
    os.set_blocking(fd, False)
    lines, pending, armed, fired, late, seen = [], b"", point.after is None, None, [], 0
    victims, killed, missed = [], False, None
    deadline = time.monotonic() + 120
    try:
        while fired is None and time.monotonic() < deadline:
            watching = armed and (event_watch or pattern or point.agent_exits)
            new, pending, still_open = read_lines(fd, pending, 0.0005 if watching else 0.05)
            if new and not victims:
                victims = windows_processes(process.pid, run.setup_exe)  # it runs by now
            for line in new:
                if fired is not None:
                    late.append(line)
                    continue
                lines.append(line)
                if point.line and line.startswith(point.line):
                    fired = line
                if point.after and line.startswith(point.after) and not armed:
                    armed = True
                    if point.agent_exits:
                        agent = agent_process()
                        check(agent, "no agent process to watch")
            if fired is not None or not still_open:
                break
            if not armed:
                continue
            if event_watch and event_watch.arm():
                prefix, count = point.event[1], point.count
                hits = [n for n in event_watch.names() if n.startswith(prefix)]
                seen += len(hits)
                if seen >= count:
                    fired = f"{point.event[0]}\\{hits[-1]} (event {seen})"
            if pattern:
                found = [p for p in glob.glob(pattern) if p not in existing and file_size(p) > 0]
                if found:
                    fired = f"{os.path.relpath(found[0], run.net.drive_c)} ({file_size(found[0])} bytes)"
            if agent and not process_alive(agent):
                fired = "agent process ended"
        if fired is not None:
            try:
                kill_windows_program(process, run.setup_exe, victims)
                killed = True
            except ScenarioFailure as error:
                missed = str(error)
                process.wait(60)
        else:
            process.wait(60)
        # Lines the program had written before it died, after the kill point.
        still_open = True
        while still_open:
            new, pending, still_open = read_lines(fd, pending, 5)
            late += new if fired is not None else []
    finally:
        watch_first(False)
        if process.poll() is None:
            process.kill()
            process.wait()
        process.stdout.close()
        if event_watch:
            event_watch.close()
    logged = run.log_lines()[logged_before:]
    run.skip_log()
    if fired is None:
        missed = "the kill point never fired"
    return {"fired": fired, "killed": killed, "missed": missed, "lines": lines, "late": late,
            "logged": logged}


# --- packages and expected states ----------------------------------------------------------

def template(version):
    return {
        "FarmConfig": {"ApiKey": "", "ApiSecret": "", "Endpoint": f"https://farm.example/v{version}"},
        "Logging": {"Level": f"Level-{version}"},
        f"Feature{version}": {"On": True},
        "Setup": {"ForceReplace": ["Logging.Level", "FarmConfig.Endpoint"]},
    }


def expected_config(version):
    """The configuration after installing or updating to `version` with the test key."""
    config = template(version)
    del config["Setup"]
    config["FarmConfig"].update(ApiKey=KEY, ApiSecret=SECRET)
    return config


def signed(run):
    """True when the program under test checks release statements (the signed test build)."""
    return os.path.basename(run.setup_exe).lower() == "orvane.setup.signed.exe"


def sequence_of(version):
    return 20261200 + version


def check_sequence(run, versions, recorded, previous=None):
    """With the signed build: the recorded release sequence is never ahead of pkglink.txt
    (`recorded`, the link it holds, or None): at most the recorded link's, or without one (a
    ROFS clean-up removes it) at most that of the `previous` version installed; returns a note
    for the tally."""
    if not signed(run):
        return ""
    sequence = run.release_sequence()
    versions_of = {link: version for version, link in versions.links.items()}
    limit = (sequence_of(versions_of[recorded]) if recorded else
             sequence_of(previous) if previous else None)
    check(sequence is None or (limit is not None and sequence <= limit),
          f"release sequence {sequence} is ahead of pkglink.txt ({recorded})")
    return f"; sequence {sequence}"


class Versions:
    """Publishes numbered packages; the large ones carry a blob and a folder of small files."""

    def __init__(self, run, large):
        self.run, self.large = run, large
        self.blob = random.Random(8).randbytes(BLOB_SIZE) if large else None
        self.links = {}

    def files(self, version):
        files = {"appsettings.json": BOM + json.dumps(template(version), indent=2).encode(),
                 "agent-data.txt": f"version {version}\n", "lib/helper.dll": b"\0helper-%d" % version}
        if self.large:
            files["blob.bin"] = self.blob
            for index in range(SMALL_FILES):
                files[f"many/file-{index:03}.txt"] = f"file {index} of version {version}\n"
        return files

    def publish(self, version, rofs=False):
        """Publishes the package once, and its link on the primary host each time."""
        if version not in self.links:
            name = f"agent-{version}{'-ROFS' if rofs else ''}.zip"
            self.links[version] = self.run.publish_package(name, self.files(version))
            if signed(self.run):
                statement = self.run.sign(os.path.join(self.run.packages, name),
                                          sequence_of(version))
                self.run.net.publish_file("primary", f"/Upgrade/{name}.release", statement)
        self.run.net.publish("primary", "/Upgrade/pkglink.txt", self.links[version] + "\r\n")
        return self.links[version]


def check_files_whole(run, links):
    """appsettings.json and pkglink.txt are absent or whole; returns the recorded link (or
    None) and the names of temporary files lying in the installation folder."""
    recorded = None
    if run.exists(FOLDER + "\\pkglink.txt"):
        data = run.read(FOLDER + "\\pkglink.txt")
        matches = [link for link in links if data == BOM + link.encode() + b"\n"]
        check(matches, f"pkglink.txt is not BOM + a link + LF: {data!r}")
        recorded = matches[0]
    if run.exists(FOLDER + "\\appsettings.json"):
        data = run.read(FOLDER + "\\appsettings.json")
        try:
            check(isinstance(config_of(data), dict), "appsettings.json is not an object")
        except ValueError as error:
            raise ScenarioFailure(f"appsettings.json is not whole JSON ({error}): {data[:200]!r}")
    return recorded, temporaries(run)


def staying(run):
    stay = temporaries(run)
    return f"; still there after it: {', '.join(stay)}" if stay else ""


def temporaries(run):
    root = run.path(FOLDER)
    found = []
    for folder, _, names in os.walk(root):
        found += [os.path.relpath(os.path.join(folder, n), root) for n in names if n.endswith(".tmp")]
    return sorted(found)


def check_state(run, versions, version, work_folder_may_stay=False):
    """The machine holds `version` installed and running, whole and clean. The installation's
    work folder stays when a killed installation had registered the service: the next run is
    an update and never touches it."""
    files = versions.files(version)
    check(run.read(FOLDER + "\\OrvaneCloudMonitorAgent.exe") == open(run.agent_exe, "rb").read(),
          "agent executable not whole")
    for name, data in files.items():
        if name == "appsettings.json":
            continue
        data = data.encode() if isinstance(data, str) else data
        check(run.read(FOLDER + "\\" + name.replace("/", "\\")) == data, f"{name} not as in package {version}")
    check(run.read(FOLDER + "\\Updater.exe") == open(run.setup_exe, "rb").read(),
          "Updater.exe is not a whole copy of the setup executable")
    config = config_of(run.read(FOLDER + "\\appsettings.json"))
    check(config == expected_config(version), f"appsettings.json: {config}")
    check(run.read(FOLDER + "\\pkglink.txt") == BOM + versions.links[version].encode() + b"\n",
          "pkglink.txt does not hold the link of package %d" % version)
    check(work_folder_may_stay or not run.exists(FOLDER + "\\_update_temp"), "work folder left behind")
    # A killed write of these two leaves a temporary (with the secret, for appsettings.json)
    # that the next write of the same file must remove. A killed copy's leftover of a package
    # file may stay; the scenarios report those.
    secrets = [n for n in temporaries(run) if n.lower().startswith(("appsettings.json.", "pkglink.txt."))]
    check(secrets == [], f"temporary files of the configuration or link file left: {secrets}")
    service = run.service()
    check(service and service["state"] == RUNNING, f"service not running: {service}")
    check(service["binary"] == f'"{FOLDER}\\OrvaneCloudMonitorAgent.exe"', service["binary"])
    check(not signed(run) or run.release_sequence() == sequence_of(version),
          f"release sequence {run.release_sequence()}, not {sequence_of(version)}")


def reset_machine(run):
    """No agent service, no installation folder, no work folders: a first installation's start."""
    if run.service() is not None:
        run.svcctl("delete", SERVICE)
    check(run.service() is None, "service still registered after delete")
    shutil.rmtree(run.path(FOLDER), ignore_errors=True)
    shutil.rmtree(os.path.join(run.net.temp_folder, "Orvane.Setup"), ignore_errors=True)
    if signed(run):
        run.forget_release_sequence()


# --- where a kill landed ------------------------------------------------------------------

def amount(count, total):
    """"none", "some" or "all" of `total`."""
    return "none" if count <= 0 else "all" if count >= total else "some"


def work_folder(run, flow):
    """The killed run's work folder as a Linux path, or None: the installation's in the
    installation folder, the update's the newest below SYSTEM's temporary folder."""
    if flow == "installation":
        return run.path(FOLDER + "\\_update_temp")
    found = glob.glob(os.path.join(run.net.drive_c, "users", "*", "Temp", "Orvane.Setup", "update-*"))
    return max(found, key=os.path.getmtime) if found else None


def config_state(run, version):
    """appsettings.json: "none", "template" (the package's, without the key), "old" or "new"
    (the configuration of package version - 1 or `version` with the key), else "other"."""
    if not run.exists(FOLDER + "\\appsettings.json"):
        return "none"
    try:
        farm = config_of(run.read(FOLDER + "\\appsettings.json")).get("FarmConfig", {})
    except (ScenarioFailure, ValueError, AttributeError):
        return "other"
    for state, number in (("new", version), ("old", version - 1)):
        if farm.get("Endpoint") == f"https://farm.example/v{number}":
            if farm.get("ApiKey") == "":
                return "template" if state == "new" else "other"
            if farm.get("ApiKey") == KEY:
                return state
    return "other"


def observe(run, versions, version, flow, package):
    """The state right after a kill, as the `landed` keys of a kill point name it:
    service (absent, stopped, starting, stopping, running), folder (the installation folder:
    absent, present), link (pkglink.txt: none, old, new), config (see config_state), updater
    (Updater.exe: absent, partial: only its temporary file, whole, other), new files and old
    files (package files that differ between versions, in place with the content of `version`
    or of the one before: none, some, all), blob in place and, in the work folder, download
    (the package's bytes), extracted blob and extracted many files (none, some, all). Also
    "counts", the figures behind them."""
    service = run.service()
    seen = {"service": "absent" if service is None else state_name(service),
            "folder": "present" if run.exists(FOLDER) else "absent"}
    link = run.read(FOLDER + "\\pkglink.txt") if run.exists(FOLDER + "\\pkglink.txt") else None
    seen["link"] = ("none" if link is None else
                    "new" if link == BOM + versions.links[version].encode() + b"\n" else
                    "old" if version - 1 in versions.links and
                    link == BOM + versions.links[version - 1].encode() + b"\n" else "other")
    seen["config"] = config_state(run, version)
    updater = run.path(FOLDER + "\\Updater.exe")
    if os.path.exists(updater):
        seen["updater"] = "whole" if open(updater, "rb").read() == open(run.setup_exe, "rb").read() \
            else "other"
    else:
        partial = glob.glob(updater + ".*.tmp")
        seen["updater"] = "partial" if partial else "absent"

    def in_place(files):
        count = 0
        for name, data in files.items():
            path = run.path(FOLDER + "\\" + name.replace("/", "\\"))
            data = data.encode() if isinstance(data, str) else data
            count += os.path.isfile(path) and open(path, "rb").read() == data
        return count

    differing = {n: d for n, d in versions.files(version).items()
                 if n not in ("appsettings.json", "blob.bin")}
    counts = {"new files": in_place(differing)}
    older = {n: d for n, d in versions.files(version - 1).items() if n in differing}
    counts["old files"] = in_place(older) if version > 1 else 0
    blob = run.path(FOLDER + "\\blob.bin")
    counts["blob in place"] = file_size(blob)
    work = work_folder(run, flow)
    downloads = glob.glob(os.path.join(work, "_downloads", "*")) if work else []
    counts["download"] = sum(file_size(p) for p in downloads)
    extracted = os.path.join(work, "extracted") if work else None
    counts["extracted blob"] = file_size(os.path.join(extracted, "blob.bin")) if work else 0
    many = os.path.join(extracted, "many") if work else None
    counts["extracted many files"] = len(os.listdir(many)) if many and os.path.isdir(many) else 0
    totals = {"new files": len(differing), "old files": len(differing), "blob in place": BLOB_SIZE,
              "download": os.path.getsize(package), "extracted blob": BLOB_SIZE,
              "extracted many files": SMALL_FILES}
    for key, count in counts.items():
        seen[key] = amount(count, totals[key])
    seen["counts"] = ", ".join(f"{key} {counts[key]} of {totals[key]}" for key in counts)
    return seen


def check_landing(point, outcome, seen):
    """Fails, naming what was found, when the kill did not land where the point says; else
    returns where it landed."""
    logged = outcome["logged"]
    wrong = []
    late = [line for line in logged if point.before and line.startswith(point.before)]
    if late:
        wrong.append(f"the log already holds {late[0]!r}")
    for key, wanted in point.landed.items():
        allowed = wanted if isinstance(wanted, tuple) else (wanted,)
        if seen[key] not in allowed:
            wrong.append(f"{key} {seen[key]} (expected {' or '.join(allowed)})")
    if wrong:
        found = ", ".join(f"{key} {value}" for key, value in seen.items() if key != "counts")
        raise ScenarioFailure(f"landed elsewhere: {'; '.join(wrong)}\nfound: {found}\n"
                              f"counts: {seen['counts']}\nlog of the killed run:\n" +
                              "\n".join(logged))
    landed = ", ".join(f"{key} {seen[key]}" for key in point.landed)
    return landed + (f"; not yet {point.before!r}" if point.before else "")


# --- the two flows ------------------------------------------------------------------------

class Tally:
    def __init__(self, flow):
        self.flow, self.rows, self.failures = flow, [], []

    def add(self, point, outcome, result, error=None, landing=None):
        killed = bool(outcome and outcome["killed"])
        where = f"killed at: {outcome['fired']}" if killed else "NOT KILLED: " + (
            outcome["missed"] if outcome else "the program did not start")
        late = len(outcome["late"]) if outcome else 0
        self.rows.append((point.name, killed, late, result))
        landed = f"\n  {'':<34} landed: {landing}" if landing else ""
        print(f"  {point.name:<34} {where}"
              f"{f' (+{late} lines later)' if late else ''}{landed}\n  {'':<34} -> {result}",
              flush=True)
        if error:
            self.failures.append(f"{point.name}: {error}")

    def finish(self, started, run):
        leftovers = temporaries(run)
        if leftovers:
            print(f"{self.flow}: temporary files of killed copies still in the installation "
                  f"folder at the end: {', '.join(leftovers)}")
        tried = sum(1 for row in self.rows if row[1])
        converged = sum(1 for row in self.rows if row[1] and not row[3].startswith("FAILED"))
        print(f"{self.flow}: kill points tried {tried} of {len(self.rows)}, converged {converged}; "
              f"{time.monotonic() - started:.1f} s", flush=True)
        check(not self.failures, "kill points failed:\n" + "\n".join(self.failures))
        missed = [row[0] for row in self.rows if not row[1]]
        check(not missed, "kill points where the program was not killed: " + ", ".join(missed))


def install_after_kill(run, versions, outcome):
    """Checks the state a killed installation left and runs again with the same package until
    it converges; returns a description of the path it took."""
    recorded, leftovers = check_files_whole(run, versions.links.values())
    service = run.service()
    note = f"; left {len(leftovers)} temporary file(s)" if leftovers else ""
    note += check_sequence(run, versions, recorded)
    if service is None:
        check(recorded is None, "link recorded without a service")
        code, lines, _ = run.setup(ANSWERS)
        expect_exit(code, 0, lines)
        expect_lines(lines, ["[INFO] Service not found. Starting first-time installation.", INSTALLED])
        check_state(run, versions, 1)
        return "no service: installed again" + note
    if recorded is not None:
        check(recorded == versions.links[1], "link file of another package")
        check(service["state"] == RUNNING, f"link recorded, service {state_name(service)}")
        code, lines, _ = run.setup(b"")
        expect_exit(code, 0, lines)
        expect_lines(lines, [UP_TO_DATE])
        check_state(run, versions, 1, work_folder_may_stay=True)
        return "service running: already up to date" + note
    # The service exists, so the next run is an update; it finds no link and deploys again.
    code, lines, _ = run.setup(b"")
    expect_exit(code, 0, lines)
    expect_lines(lines, ["[INFO] New package detected. Starting update.", UPDATED])
    check_state(run, versions, 1, work_folder_may_stay=True)
    return f"service {state_name(service)}, no link recorded: updated to the same package" + note


def run_install_points(run, points, large):
    started = time.monotonic()
    versions = Versions(run, large)
    tally = Tally("installation")
    for point in points:
        reset_machine(run)
        versions.publish(1)
        outcome = None
        try:
            if point.fault:
                run.net.fault("primary", "/Upgrade/agent-1.zip", point.fault)
            outcome = run_and_kill(run, point, ANSWERS)
            run.net.clear_fault("primary", "/Upgrade/agent-1.zip")
            check(outcome["killed"], f"not killed there: {outcome['missed']}")
            landing = check_landing(point, outcome, observe(
                run, versions, 1, "installation", os.path.join(run.packages, "agent-1.zip")))
            tally.add(point, outcome, install_after_kill(run, versions, outcome) + staying(run),
                      landing=landing)
        except (ScenarioFailure, OSError, ValueError) as error:
            run.net.clear_fault("primary", "/Upgrade/agent-1.zip")
            tally.add(point, outcome, f"FAILED: {str(error).splitlines()[0]}", error)
    tally.finish(started, run)


def update_after_kill(run, versions, version, outcome):
    """Checks the state a killed update to `version` left and runs again with the same package
    until it converges; returns (description, the version installed now)."""
    links = [versions.links[v] for v in (version - 1, version) if v in versions.links]
    recorded, leftovers = check_files_whole(run, links)
    service = run.service()
    check(service is not None, "the update removed the service")
    note = f"; left {len(leftovers)} temporary file(s)" if leftovers else ""
    note += check_sequence(run, versions, recorded, version - 1)
    code, lines, _ = run.setup(b"")
    expect_exit(code, 0, lines)
    if recorded != versions.links[version]:
        expect_lines(lines, [UPDATED])
        check_state(run, versions, version)
        what = "previous link recorded" if recorded else "no link file"
        return f"{what}, service {state_name(service)}: updated again" + note, version
    check(service["state"] == RUNNING, f"new link recorded, service {state_name(service)}")
    expect_lines(lines, [UP_TO_DATE])
    check_state(run, versions, version)
    return "new link recorded, service running: already up to date" + note, version


def state_name(service):
    return {1: "stopped", 2: "starting", 3: "stopping", 4: "running"}.get(service["state"],
                                                                          str(service["state"]))


def run_update_points(run, points, large):
    started = time.monotonic()
    versions = Versions(run, large)
    versions.publish(1)
    code, lines, _ = run.setup(ANSWERS)
    expect_exit(code, 0, lines)
    check_state(run, versions, 1)
    installed = 1
    tally = Tally("update")
    for point in points:
        version = installed + 1
        outcome = None
        link = versions.publish(version, rofs=point.rofs)
        package = "/Upgrade/" + link.rsplit("/", 1)[1]
        try:
            if point.fault:
                run.net.fault("primary", package, point.fault)
            outcome = run_and_kill(run, point)
            run.net.clear_fault("primary", package)
            check(outcome["killed"], f"not killed there: {outcome['missed']}")
            landing = check_landing(point, outcome, observe(
                run, versions, version, "update", os.path.join(run.packages, package[9:])))
            result, installed = update_after_kill(run, versions, version, outcome)
            tally.add(point, outcome, result + staying(run), landing=landing)
        except (ScenarioFailure, OSError, ValueError) as error:
            run.net.clear_fault("primary", package)
            tally.add(point, outcome, f"FAILED: {str(error).splitlines()[0]}", error)
            # Start the chain again from a clean installation of the newest package.
            reset_machine(run)
            installed = max(versions.links) + 1
            versions.publish(installed)
            code, lines, _ = run.setup(ANSWERS)
            expect_exit(code, 0, lines)
    tally.finish(started, run)


# --- scenarios ------------------------------------------------------------------------------

WORK = "Orvaner/_update_temp"

# Log lines that mark the steps (prefixes), as `before` of the kill points that precede them.
SERVICE_NOT_FOUND = "[INFO] Service not found."
SERVICE_FOUND = "[INFO] Service found. Installation folder: "
LINK_LOADED = "[INFO] Remote update text loaded from: "
NEW_PACKAGE = "[INFO] New package detected."
DOWNLOADING = "[INFO] Downloading package: "
EXTRACTING = "[INFO] Extracting package..."
UPDATER_COPIED = "[INFO] Updater.exe was not found."
KEY_SAVED = "[INFO] Key/Secret were saved"
DELAYED_START = "[WARN] Could not set delayed auto start"
FORCE_PATH = "[INFO] Config force replace path loaded"
MERGED = "[INFO] appsettings.json merged"
ROFS_CLEANING = "[WARN] ROFS package detected. Cleaning installation folder"

# Where the kills of an update land while the service still runs untouched.
UNTOUCHED = {"service": "running", "link": "old", "config": "old", "new files": "none"}
REGISTERED = ("stopped", "starting", "running")


def scenario_install_lines(run):
    """A kill when each log line of a first installation appears."""
    run_install_points(run, [
        KillPoint("started", line="[INFO] Orvane.Setup started.", before=SERVICE_NOT_FOUND,
                  landed={"service": "absent", "folder": "absent"}),
        KillPoint("service not found", line=SERVICE_NOT_FOUND, before=LINK_LOADED,
                  landed={"service": "absent", "folder": "absent"}),
        KillPoint("link loaded", line=LINK_LOADED, before=DOWNLOADING,
                  landed={"service": "absent", "new files": "none"}),
        KillPoint("downloading", line=DOWNLOADING, before=EXTRACTING,
                  landed={"service": "absent", "new files": "none"}),
        KillPoint("extracting", line=EXTRACTING, before=UPDATER_COPIED,
                  landed={"service": "absent", "new files": "none", "updater": "absent"}),
        KillPoint("updater copied", line=UPDATER_COPIED, before=KEY_SAVED,
                  landed={"service": "absent", "new files": "all", "updater": "whole",
                          "config": "template"}),
        KillPoint("key and secret saved", line=KEY_SAVED, before=DELAYED_START,
                  landed={"service": "absent", "config": "new", "link": "none"}),
        KillPoint("delayed start warning", line=DELAYED_START, before=INSTALLED,
                  landed={"service": REGISTERED, "config": "new", "link": "none"}),
        KillPoint("finished", line=INSTALLED, landed={"service": "running", "link": "new"}),
    ], large=False)


def scenario_install_mid_step(run):
    """Kills in the middle of the long steps of a first installation."""
    tree = FOLDER
    run_install_points(run, [
        KillPoint("slow download", fault="slow 200000", appears=WORK + "/_downloads/*",
                  before=EXTRACTING,
                  landed={"download": "some", "service": "absent", "new files": "none"}),
        KillPoint("extracting the blob", appears=WORK + "/extracted/blob.bin",
                  before=UPDATER_COPIED,
                  landed={"extracted blob": "some", "service": "absent", "new files": "none"}),
        KillPoint("extracting many files", appears=WORK + "/extracted/many/file-150.txt",
                  before=UPDATER_COPIED,
                  landed={"extracted many files": "some", "service": "absent",
                          "new files": "none"}),
        KillPoint("deploying the blob", after=EXTRACTING, event=(tree, "blob.bin", DEPLOYED),
                  before=UPDATER_COPIED,
                  landed={"blob in place": "all", "extracted blob": "none", "updater": "absent",
                          "service": "absent"}),
        # A folder new to the installation goes whole, by one rename: the kill lands right
        # after it, among the package's other moves.
        KillPoint("deploying the folder of many files", after=EXTRACTING,
                  event=(tree, "many", IN_MOVED_TO), before=UPDATER_COPIED,
                  landed={"new files": ("some", "all"), "extracted many files": "none",
                          "updater": "absent", "service": "absent"}),
        KillPoint("deploying appsettings.json", after=EXTRACTING,
                  event=(tree, "appsettings.json", DEPLOYED), before=UPDATER_COPIED,
                  landed={"config": "template", "updater": "absent", "service": "absent"}),
        KillPoint("copying Updater.exe", after=EXTRACTING,
                  event=(tree, "Updater.exe", IN_CREATE | IN_MODIFY), before=UPDATER_COPIED,
                  landed={"new files": "all", "updater": "partial", "service": "absent"}),
        KillPoint("writing appsettings.json", after=UPDATER_COPIED,
                  event=(tree, "appsettings.json", IN_CREATE | IN_MODIFY | IN_MOVED_TO),
                  before=KEY_SAVED,
                  landed={"updater": "whole", "config": "template", "service": "absent"}),
        KillPoint("writing pkglink.txt", after=KEY_SAVED,
                  event=(tree, "pkglink.txt", IN_CREATE | IN_MODIFY), before=INSTALLED,
                  landed={"service": "running", "config": "new", "link": "none"}),
        KillPoint("pkglink.txt in place", after=KEY_SAVED,
                  event=(tree, "pkglink.txt", IN_MOVED_TO), before=INSTALLED,
                  landed={"service": "running", "link": "new"}),
    ], large=True)


def scenario_update_lines(run):
    """A kill when each log line of an update appears, one update after another."""
    run_update_points(run, [
        KillPoint("started", line="[INFO] Orvane.Setup started.", before=SERVICE_FOUND,
                  landed=UNTOUCHED),
        KillPoint("service found", line=SERVICE_FOUND, before=LINK_LOADED, landed=UNTOUCHED),
        KillPoint("link loaded", line=LINK_LOADED, before=NEW_PACKAGE, landed=UNTOUCHED),
        KillPoint("new package", line=NEW_PACKAGE, before=DOWNLOADING, landed=UNTOUCHED),
        KillPoint("downloading", line=DOWNLOADING, before=EXTRACTING, landed=UNTOUCHED),
        KillPoint("extracting", line=EXTRACTING, before=FORCE_PATH, landed=UNTOUCHED),
        KillPoint("force paths loaded", line=FORCE_PATH, before=MERGED, landed=UNTOUCHED),
        KillPoint("configuration merged", line=MERGED, before=UPDATED,
                  landed={"new files": "all", "config": "new", "link": "old"}),
        KillPoint("finished", line=UPDATED, landed={"service": "running", "link": "new"}),
    ], large=False)


def scenario_update_mid_step(run):
    """Kills in the middle of the long steps of an update."""
    work = "users/*/Temp/Orvane.Setup/update-*"
    stopped = {"service": "stopped", "link": "old", "config": "old"}
    run_update_points(run, [
        KillPoint("slow download", fault="slow 200000", appears=work + "/_downloads/*",
                  before=EXTRACTING, landed=dict(UNTOUCHED, download="some")),
        KillPoint("extracting the blob", appears=work + "/extracted/blob.bin", before=FORCE_PATH,
                  landed=dict(UNTOUCHED, **{"extracted blob": "some"})),
        KillPoint("stopping the service", after=EXTRACTING, agent_exits=True, before=MERGED,
                  landed=dict(stopped, **{"new files": ("none", "some")})),
        KillPoint("deploying the blob", after=EXTRACTING, event=(FOLDER, "blob.bin", DEPLOYED),
                  before=MERGED, landed=dict(stopped, **{"extracted blob": "none"})),
        # The installed folder of many files holds only files the package brings: it is
        # swapped for the package's, the installed one renamed aside first.
        KillPoint("swapping the folder of many files", after=EXTRACTING,
                  event=(FOLDER, "many", IN_MOVED_FROM), before=MERGED,
                  landed=dict(stopped, **{"new files": ("none", "some")})),
        KillPoint("writing appsettings.json", after=FORCE_PATH,
                  event=(FOLDER, "appsettings.json", IN_CREATE | IN_MODIFY), before=MERGED,
                  landed=dict(stopped, **{"new files": "all"})),
        KillPoint("writing pkglink.txt", after=MERGED,
                  event=(FOLDER, "pkglink.txt", IN_CREATE | IN_MODIFY), before=UPDATED,
                  landed={"service": "running", "config": "new", "link": "old"}),
        KillPoint("pkglink.txt in place", after=MERGED,
                  event=(FOLDER, "pkglink.txt", IN_MOVED_TO), before=UPDATED,
                  landed={"service": "running", "link": "new"}),
    ], large=True)


def scenario_update_rofs(run):
    """Kills during a ROFS (clean-folder) update."""
    run_update_points(run, [
        KillPoint("ROFS detected", line="[INFO] New ROFS package detected.", rofs=True,
                  before=DOWNLOADING, landed=dict(UNTOUCHED, **{"old files": "all"})),
        KillPoint("ROFS clean-up starts", line=ROFS_CLEANING, rofs=True, before=MERGED,
                  landed={"service": "stopped", "config": "old", "new files": "none"}),
        KillPoint("ROFS clean-up in progress", after=ROFS_CLEANING, rofs=True,
                  event=(FOLDER + "\\many", "file-", IN_DELETE), count=SMALL_FILES // 2,
                  before=MERGED,
                  landed={"service": "stopped", "config": "old", "old files": "some",
                          "new files": "none"}),
        KillPoint("deploying after clean-up", after=ROFS_CLEANING, rofs=True,
                  event=(FOLDER, "OrvaneCloudMonitorAgent.exe", DEPLOYED), before=MERGED,
                  landed={"service": "stopped", "config": "old", "old files": "none",
                          "link": "none"}),
        KillPoint("ROFS configuration merged", line=MERGED, rofs=True, before=UPDATED,
                  landed={"new files": "all", "config": "new", "link": "none"}),
    ], large=True)


if __name__ == "__main__":
    main(globals())
