"""What a local user can plant before the program runs as LocalSystem, end to end: a link
where the update's work folder or the installation folder belongs. The program never works through it: the target stays
as it was, the step fails with its error and the service is left running.

Wine cannot show owners or access lists (every file reports the running account), so the
decisions on those are unit tests (src/util/ownership_test.cpp, src/driver/work_folder_test.cpp)."""
import json
import os

from e2e import BOM, RUNNING, check, expect_exit, expect_lines, install_v1, main

TEMPLATE = {"FarmConfig": {"ApiKey": "", "ApiSecret": "", "Endpoint": "https://farm.example/v1"}}
START = ["[INFO] Orvane.Setup started."]


def canary(run):
    """A folder outside the prefix with a file in it; returns its path and its listing."""
    folder = os.path.join(run.net.work, "canary")
    os.makedirs(os.path.join(folder, "inside"), exist_ok=True)
    open(os.path.join(folder, "inside", "canary.txt"), "w").write("canary\n")
    return folder


def listing(folder):
    return sorted((os.path.relpath(os.path.join(root, name), folder), os.path.getsize(
        os.path.join(root, name))) for root, _, names in os.walk(folder) for name in names)


def scenario_work_folder_link(run):
    old_link = install_v1(run, TEMPLATE)
    target = canary(run)
    before = listing(target)
    planted = os.path.join(run.net.temp_folder, "Orvane.Setup")
    os.symlink(target, planted)
    run.publish_package("agent-2.0.zip", {"appsettings.json": json.dumps(TEMPLATE),
                                          "agent-data.txt": "version 2\n"})
    code, lines, _ = run.setup(b"")
    expect_exit(code, 4, lines)
    expect_lines(lines, START + ["[INFO] New package detected. Starting update."])
    windows_path = "C:\\" + os.path.relpath(planted, run.net.drive_c).replace("/", "\\")
    check(lines[-1].startswith(f"[ERROR] Cannot make a safe work folder: Cannot remove {windows_path},"),
          f"last line: {lines[-1:]}")
    check(listing(target) == before, f"link target changed: {listing(target)}")
    check(os.path.islink(planted), "the link is gone")
    check(not [d for d in run.downloads() if d.endswith("agent-2.0.zip")], "package downloaded")
    check(run.service()["state"] == RUNNING, "service not running")
    check(run.read("C:\\Orvaner\\pkglink.txt") == BOM + old_link.encode() + b"\n", "link changed")
    check(run.read("C:\\Orvaner\\agent-data.txt") == b"version 1\n", "files replaced")


def scenario_install_folder_link(run):
    target = canary(run)
    before = listing(target)
    planted = run.path("C:\\Orvaner")
    os.symlink(target, planted)
    run.publish_package("agent-1.0.zip", {"appsettings.json": json.dumps(TEMPLATE)})
    code, lines, _ = run.setup(b"KEY-1\nSECRET-1\n")
    expect_exit(code, 4, lines)
    expect_lines(lines, START + [
        "[INFO] Service not found. Starting first-time installation.",
        "[WARN] Installation folder C:\\Orvaner is a link. Removing the link.",
        "[ERROR] Cannot remove the link C:\\Orvaner."])
    check(lines[-1] == "[ERROR] Cannot remove the link C:\\Orvaner.", f"last line: {lines[-1:]}")
    check(listing(target) == before, f"link target changed: {listing(target)}")
    check(not [d for d in run.downloads() if d.endswith(".zip")], "package downloaded")
    check(run.service() is None, "service registered")


if __name__ == "__main__":
    main(globals())
