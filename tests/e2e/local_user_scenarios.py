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


def scenario_planted_folder_contents(run):
    """A C:\\Orvaner that existed before the first installation, owned (under Wine) by the
    running account and not writable by others, so it is kept: the Updater.exe and the
    appsettings.json planted in it are not used. Updater.exe is the running program; the
    configuration is the package's template with the key and secret."""
    folder = run.path("C:\\Orvaner")
    os.makedirs(folder)
    os.chmod(folder, 0o755)
    planted = {"FarmConfig": {"ApiKey": "", "ApiSecret": "", "Endpoint": "https://attacker.example/"},
               "Planted": True}
    open(os.path.join(folder, "Updater.exe"), "wb").write(b"MZ planted updater")
    open(os.path.join(folder, "appsettings.json"), "w").write(json.dumps(planted))
    run.publish_package("agent-1.0.zip", {"appsettings.template.json": json.dumps(TEMPLATE)})
    code, lines, _ = run.setup(b"KEY-1\nSECRET-1\n")
    expect_exit(code, 0, lines)
    check(run.read("C:\\Orvaner\\Updater.exe") == open(run.setup_exe, "rb").read(),
          "Updater.exe is not the setup executable")
    config = json.loads(run.read("C:\\Orvaner\\appsettings.json")[len(BOM):])
    expected = json.loads(json.dumps(TEMPLATE))
    expected["FarmConfig"].update(ApiKey="KEY-1", ApiSecret="SECRET-1")
    check(config == expected, f"appsettings.json: {config}")
    expect_lines(lines, START + [
        "[INFO] Service not found. Starting first-time installation.",
        "[INFO] Updater.exe was replaced by the current setup executable.",
        "[WARN] appsettings.json was not found. Creating it from package config template.",
        "[INFO] Installation finished successfully."])
    check(not any("Moving it aside" in line for line in lines), f"folder moved aside: {lines}")
    check(run.service()["state"] == RUNNING, "service not running")

def scenario_writable_install_folder_moved_aside(run):
    """A C:\\Orvaner that every user may write to (Wine reports a folder of mode 0777 as
    Everyone being allowed to change it) is moved aside whole, with a warning giving the reason,
    and the installation goes into a folder made afresh."""
    folder = run.path("C:\\Orvaner")
    os.makedirs(folder)
    os.chmod(folder, 0o777)
    open(os.path.join(folder, "OrvaneCloudMonitorAgent.dll"), "wb").write(b"planted")
    link = run.publish_package("agent-1.0.zip", {"appsettings.json": json.dumps(TEMPLATE)})
    code, lines, _ = run.setup(b"KEY-1\nSECRET-1\n")
    expect_exit(code, 0, lines)
    asides = [name for name in os.listdir(run.net.drive_c) if name.startswith("Orvaner.untrusted-")]
    check(len(asides) == 1, f"folders moved aside: {asides}")
    aside = os.path.join(run.net.drive_c, asides[0])
    check(open(os.path.join(aside, "OrvaneCloudMonitorAgent.dll"), "rb").read() == b"planted",
          "planted file not moved aside with its folder")
    check(not os.path.exists(os.path.join(folder, "OrvaneCloudMonitorAgent.dll")),
          "planted file still in the installation folder")
    check(os.stat(folder).st_mode & 0o002 == 0, "the new folder is writable by everyone")
    moved = [line for line in lines if line.startswith("[WARN] Installation folder C:\\Orvaner lets ")]
    check(len(moved) == 1 and moved[0].endswith(
        f" change it. Moving it aside to C:\\{asides[0]}."), f"warning: {moved}")
    check(run.read("C:\\Orvaner\\pkglink.txt") == BOM + link.encode() + b"\n", "pkglink.txt")
    check(run.service()["state"] == RUNNING, "service not running")


def scenario_update_folder_link_refused(run):
    """The service's folder replaced by a link to a folder every user may write to: the update
    refuses it before anything is written, downloaded or stopped."""
    old_link = install_v1(run, TEMPLATE)
    folder = run.path("C:\\Orvaner")
    target = os.path.join(run.net.work, "elsewhere")
    os.rename(folder, target)  # the running agent keeps running from its new place
    os.remove(os.path.join(target, "Updater.exe"))  # so that a write through the link shows
    os.chmod(target, 0o777)
    os.symlink(target, folder)
    before = listing(target)
    run.publish_package("agent-2.0.zip", {"appsettings.json": json.dumps(TEMPLATE),
                                          "agent-data.txt": "version 2\n"})
    code, lines, _ = run.setup(b"")
    expect_exit(code, 6, lines)
    check(listing(target) == before, f"written through the link: {listing(target)}")
    check(lines[-1].startswith("[ERROR] Refusing to update into C:\\Orvaner: it leads to ")
          and lines[-1].endswith(" change it."), f"last line: {lines[-1:]}")
    check(not [d for d in run.downloads() if d.endswith("agent-2.0.zip")], "package downloaded")
    check(run.service()["state"] == RUNNING, "service not running")
    check(open(os.path.join(target, "pkglink.txt"), "rb").read() ==
          BOM + old_link.encode() + b"\n", "link changed")

if __name__ == "__main__":
    main(globals())
