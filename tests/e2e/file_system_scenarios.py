"""What a local user can plant in the folders the program works in, end to end: links to
folders elsewhere and names that only look like the program's own temporary files. Nothing
outside the program's folders is ever touched, and a planted name never stops an update."""
import json
import os

from e2e import BOM, RUNNING, check, expect_exit, expect_lines, main

TEMPLATE = {
    "FarmConfig": {"ApiKey": "", "ApiSecret": "", "Endpoint": "https://farm.example/v1"},
    "Logging": {"Level": "Information"},
}
START = ["[INFO] Orvane.Setup started."]
UPDATED = "[INFO] Update finished successfully."


def install_v1(run):
    link = run.publish_package("agent-1.0.zip", {"appsettings.json": json.dumps(TEMPLATE),
                                                  "agent-data.txt": "version 1\n"})
    code, lines, _ = run.setup(b"KEY-1\nSECRET-1\n")
    expect_exit(code, 0, lines)
    return link


def publish_v2(run, name="agent-2.0.zip", files=None):
    return run.publish_package(name, files or {"appsettings.template.json": json.dumps(TEMPLATE),
                                               "agent-data.txt": "version 2\n"})


def scenario_stray_temporary_name(run):
    # The name has the shape of the program's own temporary of appsettings.json, with a
    # process id that no 32-bit id can hold.
    install_v1(run)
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


if __name__ == "__main__":
    main(globals())
