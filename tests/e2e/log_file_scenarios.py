"""The log file planted by a local user, end to end: Orvane.Setup.log in the temporary folder
(as SYSTEM, C:\\Windows\\Temp, where every user may create files) made a hard link or a
symbolic link to a file of the user's choice before the program runs. The program never
writes to that file: a hard link is moved aside to "Orvane.Setup.log.untrusted-<date>-<time>"
and a new log made; a symbolic link (which Wine opens as its target even when asked for the
link itself) is left alone and the run logs to the console only. Either way the run ends as
it would have.

Owners cannot be shown under Wine (every file reports the running account): a log owned by a
user is moved aside in the unit tests (src/log/setup_log_test.cpp), on descriptors as Windows
reports them."""
import json
import os
import re

from e2e import RUNNING, TIMESTAMP, check, expect_exit, expect_lines, main

TEMPLATE = {"FarmConfig": {"ApiKey": "", "ApiSecret": "", "Endpoint": "https://farm.example/v1"}}
CANARY = b"canary: a file the user chose\n"


def plant_canary(run):
    """A file outside the prefix's temporary folder, and the log's Linux and Windows paths."""
    canary = os.path.join(run.net.work, "canary.txt")
    open(canary, "wb").write(CANARY)
    log = os.path.join(run.net.temp_folder, "Orvane.Setup.log")
    if os.path.lexists(log):
        os.remove(log)
    windows_log = "C:\\" + os.path.relpath(log, run.net.drive_c).replace("/", "\\")
    return canary, log, windows_log


def install(run):
    run.publish_package("agent-1.0.zip", {"appsettings.json": json.dumps(TEMPLATE)})
    return run.net.wine(run.setup_exe, input=b"KEY-1\nSECRET-1\n")


def console_lines(result):
    out = result.stdout.decode("utf-8", "replace").replace("\r\n", "\n")
    return [TIMESTAMP.sub("", line) for line in out.split("\n") if TIMESTAMP.match(line)]


def scenario_log_is_hard_link(run):
    canary, log, windows_log = plant_canary(run)
    os.link(canary, log)
    result = install(run)
    lines = run.log_lines()  # the new log holds this run's lines only
    expect_exit(result.returncode, 0, lines)
    check(open(canary, "rb").read() == CANARY, "the linked file was written to")
    aside = [name for name in os.listdir(run.net.temp_folder)
             if re.fullmatch(r"Orvane\.Setup\.log\.untrusted-\d{8}-\d{6}", name)]
    check(len(aside) == 1, f"moved-aside logs: {aside}")
    check(os.path.samefile(os.path.join(run.net.temp_folder, aside[0]), canary),
          "the name moved aside is not the planted link")
    check(not os.path.samefile(log, canary), "the log is still the planted link")
    check(os.stat(log).st_nlink == 1, "the new log has other names")
    expect_lines(lines, [
        f"[WARN] The log file {windows_log} has 2 names (hard links). Moved it aside to "
        f"{windows_log}.untrusted-{aside[0][-15:]} and started a new log.",
        "[INFO] Orvane.Setup started.",
        "[INFO] Service not found. Starting first-time installation."])
    check(lines[0].startswith("[WARN] The log file "), f"first line: {lines[:1]}")
    check(run.service()["state"] == RUNNING, "service not running")


def scenario_log_is_symbolic_link(run):
    canary, log, windows_log = plant_canary(run)
    os.symlink(canary, log)
    result = install(run)
    lines = console_lines(result)
    expect_exit(result.returncode, 0, lines)
    check(open(canary, "rb").read() == CANARY, "the linked file was written to")
    check(os.path.islink(log) and os.readlink(log) == canary, "the link was changed")
    check(not [n for n in os.listdir(run.net.temp_folder) if ".untrusted-" in n],
          "something was moved aside")
    warnings = [line for line in lines if line.startswith("[WARN]")]
    check(warnings[:1] == [f"[WARN] Cannot use the log file {windows_log}: it is a link to another "
                           "file. Logging to the console only."], f"warnings: {warnings}")
    expect_lines(lines, ["[INFO] Orvane.Setup started.",
                         "[INFO] Service not found. Starting first-time installation."])
    check(run.service()["state"] == RUNNING, "service not running")


if __name__ == "__main__":
    main(globals())
