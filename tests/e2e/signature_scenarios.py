"""Signed releases, end to end, with Orvane.Setup.signed.exe (built with the test publisher
key): each package is published with its release statement (scripts/sign-package.sh); a signed
release installs and updates; a bad, missing, foreign, renamed, older or expired one is refused
before the package is downloaded or extracted, at installation and at update, leaving files and
service as they were. The scenario `unsigned_build_asks_for_no_signature` runs the ordinary
build instead."""
import glob
import json
import os
import shutil
import time
import zipfile

from e2e import BOM, RUNNING, check, expect_exit, expect_lines, main

TEMPLATE = {"FarmConfig": {"ApiKey": "", "ApiSecret": "", "Endpoint": "https://farm.example/v1"}}
STATEMENT = "[INFO] Release statement verified: "
VERIFIED = "[INFO] Package signature verified."
FAILED = "[ERROR] Package signature check failed: "
MISSING = FAILED + "No release statement could be downloaded from the update hosts."
MALFORMED = FAILED + "The release statement is not in the expected form."
NO_KEY = FAILED + "The release statement is not signed by any built-in key."
EXPIRED = ("[ERROR] Release information expired on {}: the update hosts may be serving stale "
           "files.")
PAST, FUTURE = "2026-01-01T00:00:00Z", "2099-12-31T23:59:59Z"
INSTALLED = "[INFO] Installation finished successfully."
UPDATED = "[INFO] Update finished successfully."
UP_TO_DATE = "[INFO] Already up to date. No action required."


def files(version):
    return {"appsettings.json": json.dumps(TEMPLATE), "agent-data.txt": f"version {version}\n"}


def publish_signed(run, name, version, sequence, expires=None, package_host="primary",
                   statement_hosts=("primary",), extra=None):
    """Publishes a package, its release statement by the publisher key and its link; returns
    the link."""
    path = run.package(name, {**files(version), **(extra or {})})
    run.net.publish_file(package_host, "/Upgrade/" + name, path)
    statement = run.sign(path, sequence, expires)
    for host in statement_hosts:
        run.net.publish_file(host, "/Upgrade/" + name + ".release", statement)
    link = run.net.url("primary", "/Upgrade/" + name)
    run.net.publish("primary", "/Upgrade/pkglink.txt", link + "\r\n")
    return link


def requested(run, since=0):
    """Paths of the package and statement requests after the first `since` requests."""
    return [d for d in run.downloads()[since:] if not d.endswith("/pkglink.txt")]


def expect_checked_before_download(lines, link, extra=()):
    """The statement is verified before the download starts, the archive right after it."""
    at = lines.index(f"[INFO] Downloading package: {link}")
    verified = [i for i, line in enumerate(lines) if line.startswith(STATEMENT)]
    check(len(verified) == 1 and verified[0] < at and all(
        line.startswith("[INFO] New ") for line in lines[verified[0] + 1:at]),
        "statement line:\n" + "\n".join(lines))
    download_lines = [lines[at], *extra]
    check(lines[at:at + len(download_lines) + 2] == download_lines + [
        VERIFIED, "[INFO] Extracting package..."], "lines around the check:\n" + "\n".join(lines))


# --- refused releases: (what, error line, before the download?, how it is published) -------

def no_statement(run, name, version):
    path = run.package(name, files(version))
    run.net.publish_file("primary", "/Upgrade/" + name, path)
    run.net.fault("primary", "/Upgrade/" + name + ".release", "status 500")  # fallback: 404


def statement_too_large(run, name, version):
    path = run.package(name, files(version))
    run.net.publish_file("primary", "/Upgrade/" + name, path)
    # A valid statement followed by padding beyond 1 KiB, on both hosts.
    data = open(run.sign(path, 2), "rb").read()
    for host in ("primary", "fallback"):
        run.net.publish(host, "/Upgrade/" + name + ".release", data + b"\n" * (1025 - len(data)))


def garbage_statement(run, name, version):
    path = run.package(name, files(version))
    run.net.publish_file("primary", "/Upgrade/" + name, path)
    run.net.publish("primary", "/Upgrade/" + name + ".release", b"signed by the publisher\n")


def wrong_key(run, name, version):
    path = run.package(name, files(version))
    run.net.publish_file("primary", "/Upgrade/" + name, path)
    run.net.publish_file("primary", "/Upgrade/" + name + ".release", run.sign(path, 2, key="other"))


def other_package_statement(run, name, version):
    path = run.package(name, files(version))
    run.net.publish_file("primary", "/Upgrade/" + name, path)
    other = run.package("other-" + name, files(version))
    run.net.publish_file("primary", "/Upgrade/" + name + ".release", run.sign(other, 2))


def archive_grown_after_signing(run, name, version):
    path = run.package(name, files(version))
    statement = run.sign(path, 2)
    with zipfile.ZipFile(path, "a") as archive:
        archive.writestr("payload.dll", b"added after signing")
    run.net.publish_file("primary", "/Upgrade/" + name, path)
    run.net.publish_file("primary", "/Upgrade/" + name + ".release", statement)


def archive_byte_changed(run, name, version):
    path = run.package(name, files(version))
    statement = run.sign(path, 2)
    data = bytearray(open(path, "rb").read())
    data[len(data) // 2] ^= 0x01
    open(path, "wb").write(data)
    run.net.publish_file("primary", "/Upgrade/" + name, path)
    run.net.publish_file("primary", "/Upgrade/" + name + ".release", statement)


# Where each is refused: "statement" before the package is asked for, "download" while it
# streams (a body longer than the signed size, stopped on each host), "archive" once it is whole.
REFUSED = [
    ("no statement on either host", MISSING, "statement", no_statement),
    ("statement larger than 1 KiB", MISSING, "statement", statement_too_large),
    ("garbage statement", MALFORMED, "statement", garbage_statement),
    ("signed with a key not built in", NO_KEY, "statement", wrong_key),
    ("statement of another package",
     FAILED + "The release statement is for the package other-{name}, not for {name}.",
     "statement", other_package_statement),
    ("archive grown after signing", "[ERROR] Download failed from primary and fallback URLs.",
     "download", archive_grown_after_signing),
    ("archive with a byte changed after signing", FAILED + "The package's SHA-256 is ", "archive",
     archive_byte_changed),
]


def publish_refused(run, index, make, version):
    name = f"agent-{version}-case{index}.zip"
    make(run, name, version)
    link = run.net.url("primary", "/Upgrade/" + name)
    run.net.publish("primary", "/Upgrade/pkglink.txt", link + "\n")
    return name, link


def tree(run, windows_path):
    """Every file below a folder of the prefix: relative path -> bytes."""
    root = run.path(windows_path)
    result = {}
    for folder, _, names in os.walk(root):
        for name in names:
            path = os.path.join(folder, name)
            result[os.path.relpath(path, root)] = open(path, "rb").read()
    return result


def expect_refused(run, what, error, stage, name, code, lines, since):
    check(code == 4, f"{what}: exit code {code}, expected 4\nlog:\n" + "\n".join(lines))
    check(lines[-1].startswith(error.format(name=name)),
          f"{what}: last line is not {error!r}:\n" + "\n".join(lines))
    check("[INFO] Extracting package..." not in lines and VERIFIED not in lines,
          f"{what}: went past the check")
    package_requests = [d for d in requested(run, since) if d.endswith("/" + name)]
    if stage == "statement":
        check(not any(line.startswith("[INFO] Downloading package: ") for line in lines) and
              package_requests == [], f"{what}: the package was asked for: {package_requests}")
    elif stage == "download":
        stopped = "Response body is larger than the "
        check(any(line.startswith("[WARN] Primary download failed") and stopped in line
                  for line in lines), f"{what}: not stopped at the signed size:\n" + "\n".join(lines))
        check(package_requests == [f"primary.orvane.test /Upgrade/{name}",
                                   f"fallback.orvane.test /Upgrade/{name}"],
              f"{what}: package requests {package_requests}")
    else:
        check(package_requests == [f"primary.orvane.test /Upgrade/{name}"],
              f"{what}: package requests {package_requests}")


# --- scenarios ----------------------------------------------------------------------------

def scenario_signed_install_and_update(run):
    link = publish_signed(run, "agent-1.0.zip", "1.0", 20261201, FUTURE)
    code, lines, _ = run.setup(b"KEY\nSECRET\n")
    expect_exit(code, 0, lines)
    expect_checked_before_download(lines, link)
    expect_lines(lines, [f"{STATEMENT}agent-1.0.zip, sequence 20261201, expires {FUTURE}.",
                         INSTALLED])
    check(run.read("C:\\Orvaner\\agent-data.txt") == b"version 1.0\n", "not installed")
    check(run.service()["state"] == RUNNING, "service not running")
    check(requested(run) == ["primary.orvane.test /Upgrade/agent-1.0.zip.release",
                             "primary.orvane.test /Upgrade/agent-1.0.zip"], str(requested(run)))
    check(run.release_sequence() == 20261201, f"sequence {run.release_sequence()}")

    link = publish_signed(run, "agent-2.0.zip", "2.0", 20261213)
    code, lines, _ = run.setup(b"", program=run.path("C:\\Orvaner\\Updater.exe"))
    expect_exit(code, 0, lines)
    expect_checked_before_download(lines, link)
    expect_lines(lines, [f"{STATEMENT}agent-2.0.zip, sequence 20261213, no expiry.", UPDATED])
    check(run.read("C:\\Orvaner\\agent-data.txt") == b"version 2.0\n", "not updated")
    check(run.read("C:\\Orvaner\\pkglink.txt") == BOM + link.encode() + b"\n", "link")
    check(run.service()["state"] == RUNNING, "service not running")
    check(run.release_sequence() == 20261213, f"sequence {run.release_sequence()}")

    # The up-to-date check fetches and verifies the statement too, and nothing else.
    since = len(run.downloads())
    code, lines, _ = run.setup(b"")
    expect_exit(code, 0, lines)
    check(lines[-2:] == [f"{STATEMENT}agent-2.0.zip, sequence 20261213, no expiry.", UP_TO_DATE],
          "\n".join(lines))
    check(requested(run, since) == ["primary.orvane.test /Upgrade/agent-2.0.zip.release"],
          str(requested(run, since)))


def scenario_refused_at_installation(run):
    for index, (what, error, stage, make) in enumerate(REFUSED):
        since = len(run.downloads())
        name, link = publish_refused(run, index, make, "1.0")
        code, lines, _ = run.setup(b"KEY\nSECRET\n")
        expect_refused(run, what, error, stage, name, code, lines, since)
        check(run.service() is None, f"{what}: service registered")
        check(run.release_sequence() is None, f"{what}: a sequence was recorded")
        # Nothing made before the download; only the downloaded archive after it, and nothing
        # of a download stopped on its way.
        left = sorted(tree(run, "C:\\Orvaner")) if run.exists("C:\\Orvaner") else None
        expected = {"statement": None, "download": [],
                    "archive": [os.path.join("_update_temp", "_downloads", "package.zip")]}[stage]
        check(left == expected, f"{what}: installation folder holds {left}")
    # The same installation goes through once the release is signed.
    publish_signed(run, "agent-1.0.zip", "1.0", 1)
    code, lines, _ = run.setup(b"KEY\nSECRET\n")
    expect_exit(code, 0, lines)


def scenario_refused_at_update(run):
    old = publish_signed(run, "agent-1.0.zip", "1.0", 1)
    code, lines, _ = run.setup(b"KEY\nSECRET\n")
    expect_exit(code, 0, lines)
    before = tree(run, "C:\\Orvaner")
    service = run.service()
    check(service["state"] == RUNNING, "service not running")
    for index, (what, error, stage, make) in enumerate(REFUSED):
        since = len(run.downloads())
        name, link = publish_refused(run, index, make, "2.0")
        code, lines, _ = run.setup(b"")
        expect_refused(run, what, error, stage, name, code, lines, since)
        check(tree(run, "C:\\Orvaner") == before, f"{what}: installation folder changed")
        check(run.service() == service, f"{what}: service changed: {run.service()}")
        check(run.release_sequence() == 1, f"{what}: sequence {run.release_sequence()}")
    check(run.read("C:\\Orvaner\\pkglink.txt") == BOM + old.encode() + b"\n", "link changed")


def scenario_statement_only_on_fallback(run):
    link = publish_signed(run, "agent-1.0.zip", "1.0", 1, statement_hosts=("fallback",))
    code, lines, _ = run.setup(b"KEY\nSECRET\n")
    expect_exit(code, 0, lines)
    expect_checked_before_download(lines, link)
    statements = [d for d in run.downloads() if d.endswith(".release")]
    check(statements == ["primary.orvane.test /Upgrade/agent-1.0.zip.release",
                         "fallback.orvane.test /Upgrade/agent-1.0.zip.release"],
          f"statements: {statements}")

    # Package and statement both only on the fallback host.
    link = publish_signed(run, "agent-2.0.zip", "2.0", 2, package_host="fallback",
                          statement_hosts=("fallback",))
    code, lines, _ = run.setup(b"")
    expect_exit(code, 0, lines)
    fallback = run.net.url("fallback", "/Upgrade/agent-2.0.zip")
    expect_checked_before_download(lines, link, extra=[
        "[WARN] Primary download failed or timed out. Trying fallback URL. Reason: HTTP status "
        "is not success: 404",
        f"[INFO] Package downloaded from fallback URL: {fallback}"])
    check(run.read("C:\\Orvaner\\agent-data.txt") == b"version 2.0\n", "not updated")
    check(run.release_sequence() == 2, f"sequence {run.release_sequence()}")


def scenario_older_release_refused(run):
    """A host serving an older signed release (a rollback) is refused; equal and newer
    sequences install; an administrator who deletes the recorded sequence goes back on
    purpose."""
    publish_signed(run, "agent-2.0.zip", "2.0", 20261213)
    code, lines, _ = run.setup(b"KEY\nSECRET\n")
    expect_exit(code, 0, lines)
    installed = run.read("C:\\Orvaner\\pkglink.txt")
    before, service = tree(run, "C:\\Orvaner"), run.service()

    since = len(run.downloads())
    publish_signed(run, "agent-1.0.zip", "1.0", 20261201)
    code, lines, _ = run.setup(b"")
    check(code == 4, f"exit code {code}\n" + "\n".join(lines))
    check(lines[-1] == FAILED + "The release statement's sequence 20261201 is lower than the "
          "installed sequence 20261213.", "\n".join(lines))
    check(requested(run, since) == ["primary.orvane.test /Upgrade/agent-1.0.zip.release"],
          f"requests: {requested(run, since)}")
    check(tree(run, "C:\\Orvaner") == before and run.read("C:\\Orvaner\\pkglink.txt") == installed,
          "installation changed")
    check(run.service() == service and service["state"] == RUNNING, f"service: {run.service()}")
    check(run.release_sequence() == 20261213, f"sequence {run.release_sequence()}")

    for name, version, sequence in (("agent-3.0.zip", "3.0", 20261220),
                                    ("agent-3.1.zip", "3.1", 20261220)):  # newer, then equal
        publish_signed(run, name, version, sequence)
        code, lines, _ = run.setup(b"")
        expect_exit(code, 0, lines)
        expect_lines(lines, [UPDATED])
        check(run.read("C:\\Orvaner\\agent-data.txt") == f"version {version}\n".encode(), version)
        check(run.release_sequence() == 20261220, f"sequence {run.release_sequence()}")

    run.forget_release_sequence()
    publish_signed(run, "agent-1.0.zip", "1.0", 20261201)
    code, lines, _ = run.setup(b"")
    expect_exit(code, 0, lines)
    check(run.read("C:\\Orvaner\\agent-data.txt") == b"version 1.0\n", "not back at 1.0")
    check(run.release_sequence() == 20261201, f"sequence {run.release_sequence()}")


def scenario_signed_package_renamed_to_rofs(run):
    """The signed ordinary package and its statement republished under a ROFS name (which
    would empty the agent's folder) are refused: the name is signed."""
    link = publish_signed(run, "agent-1.0.zip", "1.0", 5)
    code, lines, _ = run.setup(b"KEY\nSECRET\n")
    expect_exit(code, 0, lines)
    for name, data in (("data\\state.db", b"agent state"), ("logs\\agent.log", b"agent log\n")):
        os.makedirs(os.path.dirname(run.path("C:\\Orvaner\\" + name)), exist_ok=True)
        open(run.path("C:\\Orvaner\\" + name), "wb").write(data)
    before, service = tree(run, "C:\\Orvaner"), run.service()

    package = os.path.join(run.packages, "agent-1.0.zip")
    run.net.publish_file("primary", "/Upgrade/agent-1.0-rofs.zip", package)
    run.net.publish_file("primary", "/Upgrade/agent-1.0-rofs.zip.release", package + ".release")
    rofs = link.replace("agent-1.0.zip", "agent-1.0-rofs.zip")
    run.net.publish("primary", "/Upgrade/pkglink.txt", rofs + "\n")
    code, lines, _ = run.setup(b"")
    check(code == 4, f"exit code {code}\n" + "\n".join(lines))
    check(lines[-1] == FAILED + "The release statement is for the package agent-1.0.zip, not "
          "for agent-1.0-rofs.zip.", "\n".join(lines))
    check(not any("ROFS" in line for line in lines), "\n".join(lines))
    check(tree(run, "C:\\Orvaner") == before, "the agent's folder changed")
    check(run.service() == service and service["state"] == RUNNING, f"service: {run.service()}")


def scenario_expired_at_installation(run):
    publish_signed(run, "agent-1.0.zip", "1.0", 1, PAST)
    code, lines, _ = run.setup(b"KEY\nSECRET\n")
    expect_exit(code, 12, lines)
    check(lines[-1] == EXPIRED.format(PAST), "\n".join(lines))
    check(requested(run) == ["primary.orvane.test /Upgrade/agent-1.0.zip.release"],
          f"requests: {requested(run)}")
    check(run.service() is None and not run.exists("C:\\Orvaner"), "something was installed")
    check(run.release_sequence() is None, "a sequence was recorded")


def scenario_expired_on_installed_machine(run):
    """The hosts keep serving the installed release, but its statement has since expired (a
    freeze): every run says so with exit code 12, and the agent keeps running."""
    publish_signed(run, "agent-1.0.zip", "1.0", 3, FUTURE)
    code, lines, _ = run.setup(b"KEY\nSECRET\n")
    expect_exit(code, 0, lines)
    before, service = tree(run, "C:\\Orvaner"), run.service()

    # The same package and link, with the statement the publisher signed to expire in the past.
    run.sign(os.path.join(run.packages, "agent-1.0.zip"), 3, PAST)
    run.net.publish_file("primary", "/Upgrade/agent-1.0.zip.release",
                         os.path.join(run.packages, "agent-1.0.zip.release"))
    for program in (None, run.path("C:\\Orvaner\\Updater.exe")):
        since = len(run.downloads())
        code, lines, _ = run.setup(b"", program=program)
        expect_exit(code, 12, lines)
        check(lines[-1] == EXPIRED.format(PAST), "\n".join(lines))
        check(UP_TO_DATE not in lines, "\n".join(lines))
        check(requested(run, since) == ["primary.orvane.test /Upgrade/agent-1.0.zip.release"],
              f"requests: {requested(run, since)}")
        check(tree(run, "C:\\Orvaner") == before, "installation changed")
        check(run.service() == service and service["state"] == RUNNING, f"service: {run.service()}")

    # Signed again before it expires: up to date again.
    run.sign(os.path.join(run.packages, "agent-1.0.zip"), 3, FUTURE)
    run.net.publish_file("primary", "/Upgrade/agent-1.0.zip.release",
                         os.path.join(run.packages, "agent-1.0.zip.release"))
    code, lines, _ = run.setup(b"")
    expect_exit(code, 0, lines)
    expect_lines(lines, [UP_TO_DATE])


def scenario_archive_swapped_after_download(run):
    """The archive is hashed as it arrives and extracted through the handle it was written
    with: another file put in its place before the extraction (here under the download's name
    while the end of the body is awaited) is never what gets extracted, and the archive that
    was hashed is."""
    name = "agent-1.0.zip"
    # Larger than the mebibyte the download reads at a time: the first one is written, the
    # rest waits for the end of the body.
    publish_signed(run, name, "1.0", 1, extra={"padding.bin": os.urandom(3 << 19)})
    evil = run.package("evil.zip", files("evil"))
    run.net.fault("primary", "/Upgrade/" + name, "chunked 3")
    downloads = run.path("C:\\Orvaner\\_update_temp\\_downloads")
    process = run.start_setup(b"KEY\nSECRET\n")
    swapped, deadline = None, time.monotonic() + 60
    while swapped is None and time.monotonic() < deadline and process.poll() is None:
        for part in glob.glob(os.path.join(downloads, "package.zip.*.part")):
            if os.path.getsize(part) > 0:
                shutil.copyfile(evil, part + ".evil")
                os.replace(part + ".evil", part)
                swapped = part
        time.sleep(0.01)
    code, lines = run.finish_setup(process)
    run.skip_log()
    check(swapped, "the download was never seen under way:\n" + "\n".join(lines))
    expect_exit(code, 0, lines)
    expect_lines(lines, [VERIFIED, INSTALLED])
    check(run.read("C:\\Orvaner\\agent-data.txt") == b"version 1.0\n",
          "the file swapped in was extracted: " + repr(run.read("C:\\Orvaner\\agent-data.txt")))


def scenario_unsigned_build_asks_for_no_signature(run):
    """The ordinary build (no key) installs an unsigned package and never asks for a release
    statement, with the same lines as before."""
    link = run.publish_package("agent-1.0.zip", files("1.0"))
    code, lines, _ = run.setup(b"KEY\nSECRET\n")
    expect_exit(code, 0, lines)
    at = lines.index(f"[INFO] Downloading package: {link}")
    check(lines[at - 1].startswith("[INFO] Remote update text loaded from: "), "\n".join(lines))
    check(lines[at + 1] == "[INFO] Extracting package...", "\n".join(lines))
    check(not any("signature" in line.lower() or "release" in line.lower() for line in lines),
          "\n".join(lines))
    code, lines, _ = run.setup(b"")
    expect_exit(code, 0, lines)
    check(lines[-2].startswith("[INFO] Remote update text loaded from: ") and
          lines[-1] == UP_TO_DATE, "\n".join(lines))
    check(requested(run) == ["primary.orvane.test /Upgrade/agent-1.0.zip"],
          f"requests: {requested(run)}")
    check(run.release_sequence() is None, "a sequence was recorded")


if __name__ == "__main__":
    main(globals())
