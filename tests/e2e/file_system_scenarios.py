"""What a local user can plant in the folders the program works in, end to end: links to
folders elsewhere and names that only look like the program's own temporary files. Nothing
outside the program's folders is ever touched, and a planted name never stops an update."""
import json
import os
import shutil

from e2e import BOM, RUNNING, check, expect_exit, expect_lines, install_v1, main

TEMPLATE = {
    "FarmConfig": {"ApiKey": "", "ApiSecret": "", "Endpoint": "https://farm.example/v1"},
    "Logging": {"Level": "Information"},
}
START = ["[INFO] Orvane.Setup started."]
UPDATED = "[INFO] Update finished successfully."


def publish_v2(run, name="agent-2.0.zip", files=None):
    return run.publish_package(name, files or {"appsettings.template.json": json.dumps(TEMPLATE),
                                               "agent-data.txt": "version 2\n"})


def scenario_stray_temporary_name(run):
    # The name has the shape of the program's own temporary of appsettings.json, with a
    # process id that no 32-bit id can hold.
    install_v1(run, TEMPLATE)
    stray = "C:\\Orvaner\\appsettings.json.5000000000-1.tmp"
    open(run.path(stray), "wb").write(b"planted")
    link = publish_v2(run)
    code, lines, _ = run.setup(b"")
    expect_exit(code, 0, lines)
    expect_lines(lines, START + ["[INFO] New package detected. Starting update.", UPDATED])
    check(run.read("C:\\Orvaner\\agent-data.txt") == b"version 2\n", "not updated")
    check(run.read("C:\\Orvaner\\pkglink.txt") == BOM + link.encode() + b"\n", "new link")
    check(run.read(stray) == b"planted", "a file that is none of the program's was changed")
    check(run.service()["state"] == RUNNING, "service not running")
    # The next run is not held up by it either.
    code, lines, _ = run.setup(b"")
    expect_exit(code, 0, lines)
    expect_lines(lines, ["[INFO] Already up to date. No action required."])


# Links. A Unix symbolic link in the prefix is what Windows programs see as a folder link (a
# reparse point), as a junction or symbolic link planted by a local user would be. Under Wine
# the program cannot remove such a link (only on Windows is the link itself removed), so here
# the step that meets one ends cleanly with its error, and the canary it points to stays whole.
CANARY = "C:\\Canary"


def plant_link(run, windows_path):
    """Makes windows_path a link to the canary folder, which holds one file."""
    canary = run.path(CANARY)
    if not os.path.isdir(canary):
        os.makedirs(canary)
        open(os.path.join(canary, "canary.txt"), "wb").write(b"canary")
    os.makedirs(os.path.dirname(run.path(windows_path)), exist_ok=True)
    os.symlink(canary, run.path(windows_path))


def expect_canary_intact(run):
    canary = run.path(CANARY)
    check(sorted(os.listdir(canary)) == ["canary.txt"],
          f"canary folder changed: {sorted(os.listdir(canary))}")
    check(open(os.path.join(canary, "canary.txt"), "rb").read() == b"canary", "canary changed")


def link_left(run, windows_path):
    return os.path.islink(run.path(windows_path))


def scenario_rofs_update_with_link(run):
    install_v1(run, TEMPLATE)
    plant_link(run, "C:\\Orvaner\\plugins")
    publish_v2(run, name="agent-2.0-rofs.zip")
    code, lines, _ = run.setup(b"")
    expect_canary_intact(run)
    if link_left(run, "C:\\Orvaner\\plugins"):  # Wine: the link cannot be removed
        expect_exit(code, 6, lines)
        expect_lines(lines, START + [
            "[INFO] New ROFS package detected. Starting clean-folder update.",
            "[ERROR] ROFS cleanup failed for: C:\\Orvaner\\plugins"])
    else:
        expect_exit(code, 0, lines)
        expect_lines(lines, [UPDATED])
    check(run.read("C:\\Orvaner\\appsettings.json").startswith(BOM), "configuration lost")


def scenario_update_with_links_in_installation_folder(run):
    install_v1(run, TEMPLATE)
    # A link where the package has a folder: nothing is written through it.
    plant_link(run, "C:\\Orvaner\\bin")
    # A link at a name the package does not use: left alone.
    plant_link(run, "C:\\Orvaner\\extras")
    files = {"appsettings.template.json": json.dumps(TEMPLATE), "agent-data.txt": "version 2\n",
             "bin/new.dll": "new in version 2"}
    link = publish_v2(run, files=files)
    code, lines, _ = run.setup(b"")
    expect_exit(code, 6, lines)
    expect_lines(lines, START + [
        "[INFO] New package detected. Starting update.",
        "[ERROR] Not writing through a link: C:\\Orvaner\\bin",
        "[ERROR] Failed to copy package files to installation folder."])
    expect_canary_intact(run)
    # Found before the stop: the agent still runs on its old files.
    check(run.service()["state"] == RUNNING, "service stopped for a refused deployment")
    check(run.read("C:\\Orvaner\\agent-data.txt") == b"version 1\n", "files changed")

    # Without the link in the way, the update goes through and leaves the other link alone.
    os.remove(run.path("C:\\Orvaner\\bin"))
    code, lines, _ = run.setup(b"")
    expect_exit(code, 0, lines)
    expect_lines(lines, [UPDATED])
    expect_canary_intact(run)
    check(link_left(run, "C:\\Orvaner\\extras"), "a link the update had no business with was removed")
    check(run.read("C:\\Orvaner\\bin\\new.dll") == b"new in version 2", "bin not deployed")
    check(run.read("C:\\Orvaner\\pkglink.txt") == BOM + link.encode() + b"\n", "new link")
    check(run.service()["state"] == RUNNING, "service not running")


def scenario_link_in_work_folder_at_installation(run):
    # Planted before the first installation, in the folder where it unpacks the package.
    plant_link(run, "C:\\Orvaner\\_update_temp\\extracted")
    run.publish_package("agent-1.0.zip", {"appsettings.json": json.dumps(TEMPLATE),
                                          "agent-data.txt": "version 1\n"})
    code, lines, _ = run.setup(b"KEY-1\nSECRET-1\n")
    expect_canary_intact(run)
    if link_left(run, "C:\\Orvaner\\_update_temp\\extracted"):  # Wine
        expect_exit(code, 4, lines)
        expect_lines(lines, START + [
            "[ERROR] Cannot empty the work folder: C:\\Orvaner\\_update_temp"])
        check(run.service() is None, "service registered")
    else:
        expect_exit(code, 0, lines)


def legacy_service(run, name):
    """A running legacy service made from the stand-in agent in a folder of its own."""
    folder = f"C:\\Legacy\\{name}"
    os.makedirs(run.path(folder), exist_ok=True)
    shutil.copy(run.agent_exe, run.path(folder + "\\agent.exe"))
    run.svcctl("create", name, f'"{folder}\\agent.exe" normal')
    run.svcctl("start", name)


def scenario_link_in_legacy_folder(run):
    run.publish_package("agent-1.0.zip", {"appsettings.json": json.dumps(TEMPLATE),
                                          "agent-data.txt": "version 1\n"})
    legacy_service(run, "CloudOrvaner")
    os.makedirs(run.path("C:\\Orvaner\\old"))
    open(run.path("C:\\Orvaner\\old\\legacy.dll"), "wb").write(b"old")
    plant_link(run, "C:\\Orvaner\\old\\data")
    code, lines, _ = run.setup(b"KEY-1\nSECRET-1\n")
    expect_canary_intact(run)
    check(run.service("CloudOrvaner") is None, "legacy service remains")
    if link_left(run, "C:\\Orvaner\\old\\data"):  # Wine
        expect_exit(code, 20, lines)
        expect_lines(lines, START + [
            "[WARN] Legacy service was found. Deleting installation folder completely: C:\\Orvaner",
            "[ERROR] Failed to delete installation folder: C:\\Orvaner",
            "[ERROR] Legacy cleanup failed. Installation stopped to avoid mixed old/new services."])
    else:
        expect_exit(code, 0, lines)
        check(not run.exists("C:\\Orvaner\\old"), "legacy folder content remains")


if __name__ == "__main__":
    main(globals())
