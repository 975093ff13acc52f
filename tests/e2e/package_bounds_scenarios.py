"""Bounds on what one package can make the program do, end to end: archives with too many
entries, too large a directory, paths longer than the program can open or names that Windows
takes for one file; configuration templates too large, too deep or with too many force paths,
or that would write a huge appsettings.json; and templates that would take away the
operator's API key and secret. Each refusal comes before the service is stopped (update) or
before anything is written below the installation folder (installation), with its exit code
and an ERROR line naming the cause."""
import io
import json
import os
import struct
import subprocess
import time
import zipfile

from e2e import (BOM, RUNNING, check, config_of, expect_exit, expect_lines, install_v1, main,
                 windows_processes)

TEMPLATE = {
    "FarmConfig": {"ApiKey": "", "ApiSecret": "", "Endpoint": "https://farm.example/v1"},
    "Logging": {"Level": "Information"},
}
UPDATING = ["[INFO] Orvane.Setup started.",
            "[INFO] Service found. Installation folder: C:\\Orvaner"]
KEEPING = ("[WARN] Keeping the installed API credentials: the package's configuration would "
           "have ")
MIB = 1 << 20


def setup_measured(run, answers=b"", timeout=300):
    """Runs Orvane.Setup.exe like run.setup; also gives the peak resident set (bytes) of the
    Linux process in which Wine runs it: its VmHWM, a high-water mark the kernel keeps, read
    every few milliseconds until it ends (the process lives on for far longer than that after
    any peak, to log and exit)."""
    process = subprocess.Popen(["wine", run.setup_exe], env=run.net.env, stdin=subprocess.PIPE,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    process.stdin.write(answers)
    process.stdin.close()
    peak, deadline = 0, time.monotonic() + timeout
    while process.poll() is None:
        check(time.monotonic() < deadline, "Orvane.Setup.exe did not end")
        for pid in windows_processes(process.pid, run.setup_exe):
            try:
                with open(f"/proc/{pid}/status") as status:
                    for line in status:
                        if line.startswith("VmHWM:"):
                            peak = max(peak, int(line.split()[1]) * 1024)
            except OSError:
                pass
        time.sleep(0.002)
    check(peak > 0, "the program's process was never seen")
    lines = run.log_lines()
    added = lines[run._log_seen:]
    run._log_seen = len(lines)
    return process.returncode, added, peak


def expect_untouched(run, link, config):
    """The update stopped before the service: running, files, configuration and link as before."""
    check(run.service()["state"] == RUNNING, "service not running")
    check(run.read("C:\\Orvaner\\agent-data.txt") == b"version 1\n", "files replaced")
    check(run.read("C:\\Orvaner\\pkglink.txt") == BOM + link.encode() + b"\n", "link changed")
    check(run.read("C:\\Orvaner\\appsettings.json") == config, "appsettings.json changed")


def member(document, *keys):
    """The value along the keys, each matched without regard to letter case."""
    for key in keys:
        matches = [k for k in document if k.lower() == key.lower()]
        check(len(matches) == 1, f"{key}: {matches} in {document}")
        document = document[matches[0]]
    return document


def deep_template(depth):
    text = "1"
    for _ in range(depth):
        text = '{"k": ' + text + "}"
    return '{"Logging": {"Level": "Warning"}, "Deep": ' + text + "}"


def scenario_configuration_bounds_at_update(run):
    link = install_v1(run, TEMPLATE)
    config = run.read("C:\\Orvaner\\appsettings.json")
    many_keys = {"Key%07d" % i: i for i in range(400_000)}  # 6.4 MB of template
    forcing = {"Kept%05d" % i: {"Value": i} for i in range(20_000)}
    forcing["Setup"] = {"ForceReplace": ["Kept%05d.Value" % i for i in range(20_000)]}
    # 3,000 arrays nested 58 deep: 0.35 MB of template, 23 MB once indented.
    indented = '{"Deep": [' + ",".join(["[" * 58 + "0" + "]" * 58] * 3000) + "]}"
    cases = [
        ("too-large", json.dumps(many_keys),
         "[ERROR] New config template is too large: %d bytes; at most 4194304 are read."
         % len(json.dumps(many_keys))),
        ("too-deep", deep_template(500),
         "[ERROR] Cannot parse new config template: JSON nesting is too deep."),
        ("force-paths", json.dumps(forcing),
         "[ERROR] New config template lists 20000 ForceReplace paths; at most 1000 are "
         "accepted."),
        ("indented", indented,
         "[ERROR] Merged appsettings.json would be larger than 16777216 bytes."),
    ]
    for name, template, error in cases:
        run.publish_package(f"agent-{name}.zip", {"appsettings.json": template,
                                                  "agent-data.txt": "version 2\n"})
        code, lines, peak = setup_measured(run)
        print(f"{name}: exit {code}, peak resident set {peak / MIB:.1f} MiB")
        expect_exit(code, 7, lines)
        expect_lines(lines, UPDATING + ["[INFO] Extracting package..."])
        check(lines[-1] == error, f"{name}: last line {lines[-1]!r}")
        check(not any("force replace path" in line for line in lines),
              f"{name}: force paths announced")
        expect_untouched(run, link, config)
        check(peak < 64 * MIB + 3 * 16 * MIB, f"{name}: peak {peak} bytes")

    # An installed appsettings.json beyond 16 MiB (as an earlier version could write one) is
    # not read: the update stops before the service, the file as it was.
    huge = BOM + b'{"Filler": "' + b"x" * (16 * MIB) + b'"}'
    open(run.path("C:\\Orvaner\\appsettings.json"), "wb").write(huge)
    run.publish_package("agent-2.0.zip", {"appsettings.json": json.dumps(TEMPLATE),
                                          "agent-data.txt": "version 2\n"})
    code, lines, peak = setup_measured(run)
    print(f"installed file of {len(huge)} bytes: exit {code}, peak {peak / MIB:.1f} MiB")
    expect_exit(code, 7, lines)
    check(lines[-1] == "[ERROR] Current appsettings.json is too large: %d bytes; at most "
          "16777216 are read." % len(huge), lines[-1])
    expect_untouched(run, link, huge)
    check(peak < 64 * MIB, f"peak {peak} bytes")

    # Within the bounds the same update goes through.
    open(run.path("C:\\Orvaner\\appsettings.json"), "wb").write(config)
    code, lines, _ = run.setup(b"")
    expect_exit(code, 0, lines)
    check(run.read("C:\\Orvaner\\agent-data.txt") == b"version 2\n", "not updated")


def scenario_many_keys_and_force_paths(run):
    # 20,000 kept keys and the most force paths a template may list: merged in one go.
    template = {"FarmConfig": TEMPLATE["FarmConfig"]}
    template.update({"Kept%05d" % i: {"Value": 0, "Other": 0} for i in range(20_000)})
    install_v1(run, template)
    installed = config_of(run.read("C:\\Orvaner\\appsettings.json"))
    for i in range(20_000):
        installed["Kept%05d" % i] = {"Value": i, "Other": i}
    open(run.path("C:\\Orvaner\\appsettings.json"), "wb").write(
        BOM + json.dumps(installed).encode())
    fresh = dict(template, **{"Kept%05d" % i: {"Value": -i, "Other": -i} for i in range(20_000)})
    fresh["Setup"] = {"ForceReplace": ["kept%05d.VALUE" % i for i in range(0, 20_000, 20)]}
    run.publish_package("agent-2.0.zip", {"appsettings.json": json.dumps(fresh),
                                          "agent-data.txt": "version 2\n"})
    code, lines, peak = setup_measured(run)
    print(f"20000 keys x 1000 force paths: exit {code}, peak {peak / MIB:.1f} MiB")
    expect_exit(code, 0, lines)
    merged = config_of(run.read("C:\\Orvaner\\appsettings.json"))
    for i in (0, 1, 19, 20, 19_980, 19_999):
        forced = i % 20 == 0
        check(merged["Kept%05d" % i] == {"Value": -i if forced else i, "Other": i},
              f"Kept{i}: {merged['Kept%05d' % i]}")
    check(merged["FarmConfig"]["ApiKey"] == "KEY-1", "credentials")


def scenario_credentials_survive_every_merge(run):
    install_v1(run, TEMPLATE)
    installed = run.read("C:\\Orvaner\\appsettings.json")
    without = {"Logging": {"Level": "Warning"}}
    other_case = {"farmConfig": {"ApiKey": "<key>", "ApiSecret": "<secret>",
                                 "Endpoint": "https://farm.example/v2"}}
    forced = lambda *paths: dict(TEMPLATE, **{"FarmConfig": {"ApiKey": "<key>",
                                                             "ApiSecret": "<secret>"},
                                              "Setup": {"ForceReplace": list(paths)}})
    cases = [
        ("without", without, "removed FarmConfig.ApiKey and removed FarmConfig.ApiSecret."),
        ("other-case", other_case,
         "replaced FarmConfig.ApiKey and replaced FarmConfig.ApiSecret."),
        ("force-key", forced("FarmConfig.ApiKey"),
         "replaced FarmConfig.ApiKey (ForceReplace)."),
        ("force-secret", forced("farmconfig.APISECRET"),
         "replaced FarmConfig.ApiSecret (ForceReplace)."),
        ("force-both", forced(" FARMCONFIG.apikey ", "FarmConfig.ApiSecret"),
         "replaced FarmConfig.ApiKey (ForceReplace) and replaced FarmConfig.ApiSecret "
         "(ForceReplace)."),
        ("force-section", forced("FarmConfig"),
         "replaced FarmConfig.ApiKey (ForceReplace) and replaced FarmConfig.ApiSecret "
         "(ForceReplace)."),
    ]
    for name, template, done in cases:
        open(run.path("C:\\Orvaner\\appsettings.json"), "wb").write(installed)
        run.publish_package(f"agent-{name}.zip", {"appsettings.json": json.dumps(template),
                                                  "agent-data.txt": name + "\n"})
        code, lines, _ = run.setup(b"")
        expect_exit(code, 0, lines)
        expect_lines(lines, UPDATING + ["[INFO] Update finished successfully."])
        warnings = [line for line in lines if line.startswith("[WARN] ")]
        check(warnings == [KEEPING + done], f"{name}: {warnings}")
        config = config_of(run.read("C:\\Orvaner\\appsettings.json"))
        check(member(config, "FarmConfig", "ApiKey") == "KEY-1" and
              member(config, "FarmConfig", "ApiSecret") == "SECRET-1", f"{name}: {config}")
        check(run.read("C:\\Orvaner\\agent-data.txt") == (name + "\n").encode(), "not updated")
        check(run.service()["state"] == RUNNING, "service not running")
        check(not any("KEY-1" in line or "SECRET-1" in line for line in lines), "secret logged")


def scenario_configuration_bounds_at_installation(run):
    # At installation an oversized or too deep package configuration is refused like a broken
    # one: files deployed, no appsettings.json, no service; the next good package installs.
    cases = [
        ("too-large", json.dumps({"Key%07d" % i: i for i in range(400_000)}),
         "[ERROR] Package appsettings config is too large: "),
        ("too-deep", deep_template(100),
         "[ERROR] Cannot parse package appsettings config: JSON nesting is too deep."),
    ]
    for name, template, error in cases:
        run.publish_package(f"agent-{name}.zip", {"appsettings.json": template,
                                                  "agent-data.txt": "version 1\n"})
        code, lines, _ = run.setup(b"KEY\nSECRET\n")
        expect_exit(code, 6, lines)
        check(lines[-1].startswith(error), f"{name}: {lines[-1]!r}")
        check(run.service() is None, "service registered")
        check(run.read("C:\\Orvaner\\appsettings.json") == template.encode(),
              "the package's file was changed")
    install_v1(run, TEMPLATE)
    check(config_of(run.read("C:\\Orvaner\\appsettings.json"))["FarmConfig"]["ApiKey"] == "KEY-1",
          "credentials")


def agent_zip(run, names):
    """A package: the agent, its configuration and one small file under each name."""
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", zipfile.ZIP_DEFLATED) as archive:
        archive.write(run.agent_exe, "OrvaneCloudMonitorAgent.exe")
        archive.writestr("appsettings.json", json.dumps(TEMPLATE))
        for name in names:
            archive.writestr(name, name.encode("utf-8", "replace") + b"\n")
    return buffer.getvalue()


def with_folder_headers(data, count, name_length):
    """ZIP bytes with `count` more folder entries in the central directory, each named by
    `name_length` bytes (no local headers: none is read for a folder entry)."""
    end = data.rfind(b"PK\x05\x06")
    entries, size, offset = struct.unpack_from("<HII", data, end + 10)
    headers = bytearray()
    for n in range(count):
        name = (b"%06d/" % n).rjust(name_length, b"f")[:-1] + b"/"
        headers += struct.pack("<IHHHHIIIIHHHHHII", 0x02014b50, 20, 20, 0, 0, 0, 0, 0, 0,
                               len(name), 0, 0, 0, 0, 0x10, 0) + name
    directory = data[offset:offset + size] + bytes(headers)
    total = entries + count
    record = struct.pack("<IHHHHIIH", 0x06054b50, 0, 0, min(total, 0xFFFF), min(total, 0xFFFF),
                         len(directory), offset, 0)
    return data[:offset] + directory + record


def scenario_archive_bounds_at_installation(run):
    # Each archive is refused before anything is extracted: exit 4, the cause in the log, an
    # empty "extracted" folder, nothing installed; the next good package installs.
    extracted = "C:\\Orvaner\\_update_temp\\extracted"
    deep = "a/" * 1000 + "deep.txt"
    many = io.BytesIO()
    with zipfile.ZipFile(many, "w", zipfile.ZIP_STORED) as archive:
        archive.write(run.agent_exe, "OrvaneCloudMonitorAgent.exe")
        for n in range(100_000):
            archive.writestr(zipfile.ZipInfo("%d/" % n), b"")
    cases = [
        # 1,040 folder entries with names of 65,000 bytes: a 67.7 MB directory.
        ("huge-directory", with_folder_headers(agent_zip(run, []), 1040, 65_000),
         "The archive's central directory takes "),
        ("too-many-entries", many.getvalue(),
         "The archive holds 100001 entries, more than 100000; nothing was extracted."),
        ("deep", agent_zip(run, [deep]),
         'ZIP entry "' + deep[:80] + '..." has a name of 2008 characters, longer than any path '
         "this program can open (259); nothing was extracted."),
        ("long-name", agent_zip(run, ["n" * 245]),
         'ZIP entry "' + "n" * 245 + '" would need a file path of 279 characters, more than the '
         "259 this program can use; nothing was extracted."),
        ("letter-case", agent_zip(run, ["Lib/A.dll", "lib/a.dll"]),
         'ZIP entry "lib/a.dll" names the same file as ZIP entry "Lib/A.dll" on Windows; '
         "nothing was extracted."),
        ("dot-and-trailing-dot", agent_zip(run, ["bin/./x.dll", "bin/x.dll."]),
         'ZIP entry "bin/x.dll." names the same file as ZIP entry "bin/./x.dll" on Windows; '
         "nothing was extracted."),
    ]
    for name, data, reason in cases:
        run.publish_crafted(f"{name}.zip", data)
        code, lines, peak = setup_measured(run, b"KEY\nSECRET\n")
        print(f"{name}: {len(data)} bytes, exit {code}, peak resident set {peak / MIB:.1f} MiB")
        expect_exit(code, 4, lines)
        check(lines[-1].startswith("[ERROR] Extraction failed: " + reason), f"{name}: {lines[-1]!r}")
        check(os.listdir(run.path(extracted)) == [], f"{name}: something was extracted")
        check(run.service() is None, f"{name}: service registered")
        # Memory stays near what the directory itself takes, whatever its size.
        check(peak < 64 * MIB + len(data), f"{name}: peak {peak} bytes")
    link = run.publish_package("agent-1.0.zip", {"appsettings.json": json.dumps(TEMPLATE),
                                                  "agent-data.txt": "version 1\n"})
    code, lines, _ = run.setup(b"KEY-1\nSECRET-1\n")
    expect_exit(code, 0, lines)
    check(run.read("C:\\Orvaner\\pkglink.txt") == BOM + link.encode() + b"\n", "link")
    check(run.service()["state"] == RUNNING, "service not running")


if __name__ == "__main__":
    main(globals())
