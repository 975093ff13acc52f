"""Signed packages, end to end, with Orvane.Setup.signed.exe (built with the test publisher
key): a signed package installs and updates; every bad or missing signature is refused before
anything is extracted, at installation and at update, leaving files and service as they were.
The scenario `unsigned_build_asks_for_no_signature` runs the ordinary build instead."""
import glob
import json
import os
import shutil
import time
import zipfile

from e2e import BOM, RUNNING, check, expect_exit, expect_lines, main

TEMPLATE = {"FarmConfig": {"ApiKey": "", "ApiSecret": "", "Endpoint": "https://farm.example/v1"}}
VERIFIED = "[INFO] Package signature verified."
FAILED = "[ERROR] Package signature check failed: "
MISSING = FAILED + "No signature could be downloaded from the update hosts."
NOT_DER = FAILED + "The signature file is not a DER-encoded ECDSA P-256 signature."
NO_KEY = FAILED + "The signature does not match this package under any built-in key."


def files(version):
    return {"appsettings.json": json.dumps(TEMPLATE), "agent-data.txt": f"version {version}\n"}


def publish_signed(run, name, version, package_host="primary", sig_hosts=("primary",), extra=None):
    """Publishes a package signed by the publisher key and its link; returns the link."""
    path = run.package(name, {**files(version), **(extra or {})})
    run.net.publish_file(package_host, "/Upgrade/" + name, path)
    signature = run.sign(path)
    for host in sig_hosts:
        run.net.publish_file(host, "/Upgrade/" + name + ".sig", signature)
    link = run.net.url("primary", "/Upgrade/" + name)
    run.net.publish("primary", "/Upgrade/pkglink.txt", link + "\r\n")
    return link


def expect_verified_after_download(lines, link, extra=()):
    """The verified line comes right after the download lines, before the extraction."""
    at = lines.index(f"[INFO] Downloading package: {link}")
    download_lines = [lines[at], *extra]
    check(lines[at:at + len(download_lines) + 2] == download_lines + [
        VERIFIED, "[INFO] Extracting package..."], "lines around the check:\n" + "\n".join(lines))


# --- refused packages: (name, error line, how the package and its signature are published) ---

def no_signature(run, name, version):
    path = run.package(name, files(version))
    run.net.publish_file("primary", "/Upgrade/" + name, path)
    run.net.fault("primary", "/Upgrade/" + name + ".sig", "status 500")  # fallback: 404


def signature_too_large(run, name, version):
    path = run.package(name, files(version))
    run.net.publish_file("primary", "/Upgrade/" + name, path)
    # A valid signature followed by padding beyond 1 KiB, on both hosts.
    data = open(run.sign(path), "rb").read()
    for host in ("primary", "fallback"):
        run.net.publish(host, "/Upgrade/" + name + ".sig", data + b"\0" * (1025 - len(data)))


def signature_not_der(run, name, version):
    path = run.package(name, files(version))
    run.net.publish_file("primary", "/Upgrade/" + name, path)
    run.net.publish("primary", "/Upgrade/" + name + ".sig", b"signed by the publisher\n")


def wrong_key(run, name, version):
    path = run.package(name, files(version))
    run.net.publish_file("primary", "/Upgrade/" + name, path)
    run.net.publish_file("primary", "/Upgrade/" + name + ".sig", run.sign(path, key="other"))


def tampered_archive(run, name, version):
    path = run.package(name, files(version))
    signature = run.sign(path)
    with zipfile.ZipFile(path, "a") as archive:
        archive.writestr("payload.dll", b"added after signing")
    run.net.publish_file("primary", "/Upgrade/" + name, path)
    run.net.publish_file("primary", "/Upgrade/" + name + ".sig", signature)


def other_package_signature(run, name, version):
    path = run.package(name, files(version))
    run.net.publish_file("primary", "/Upgrade/" + name, path)
    other = run.package("other-" + name, files("other"))
    run.net.publish_file("primary", "/Upgrade/" + name + ".sig", run.sign(other))


REFUSED = [
    ("no signature on either host", MISSING, no_signature),
    ("signature larger than 1 KiB", MISSING, signature_too_large),
    ("signature not DER", NOT_DER, signature_not_der),
    ("signed with a key not built in", NO_KEY, wrong_key),
    ("archive changed after signing", NO_KEY, tampered_archive),
    ("signature of another package", NO_KEY, other_package_signature),
]


def publish_refused(run, index, make, version):
    name = f"agent-{version}-case{index}.zip"
    make(run, name, version)
    link = run.net.url("primary", "/Upgrade/" + name)
    run.net.publish("primary", "/Upgrade/pkglink.txt", link + "\n")
    return link


def tree(run, windows_path):
    """Every file below a folder of the prefix: relative path -> bytes."""
    root = run.path(windows_path)
    result = {}
    for folder, _, names in os.walk(root):
        for name in names:
            path = os.path.join(folder, name)
            result[os.path.relpath(path, root)] = open(path, "rb").read()
    return result


def expect_refused(run, what, error, link, code, lines):
    check(code == 4, f"{what}: exit code {code}, expected 4\nlog:\n" + "\n".join(lines))
    expect_lines(lines, [f"[INFO] Downloading package: {link}", error])
    check(lines[-1] == error, f"{what}: lines after the error:\n" + "\n".join(lines))
    check("[INFO] Extracting package..." not in lines and VERIFIED not in lines,
          f"{what}: went past the check")


# --- scenarios ----------------------------------------------------------------------------

def scenario_signed_install_and_update(run):
    link = publish_signed(run, "agent-1.0.zip", "1.0")
    code, lines, _ = run.setup(b"KEY\nSECRET\n")
    expect_exit(code, 0, lines)
    expect_verified_after_download(lines, link)
    expect_lines(lines, ["[INFO] Installation finished successfully."])
    check(run.read("C:\\Orvaner\\agent-data.txt") == b"version 1.0\n", "not installed")
    check(run.service()["state"] == RUNNING, "service not running")
    sigs = [d for d in run.downloads() if d.endswith(".sig")]
    check(sigs == ["primary.orvane.test /Upgrade/agent-1.0.zip.sig"], f"signatures: {sigs}")

    link = publish_signed(run, "agent-2.0.zip", "2.0")
    code, lines, _ = run.setup(b"", program=run.path("C:\\Orvaner\\Updater.exe"))
    expect_exit(code, 0, lines)
    expect_verified_after_download(lines, link)
    expect_lines(lines, ["[INFO] Update finished successfully."])
    check(run.read("C:\\Orvaner\\agent-data.txt") == b"version 2.0\n", "not updated")
    check(run.read("C:\\Orvaner\\pkglink.txt") == BOM + link.encode() + b"\n", "link")
    check(run.service()["state"] == RUNNING, "service not running")


def scenario_refused_at_installation(run):
    for index, (what, error, make) in enumerate(REFUSED):
        link = publish_refused(run, index, make, "1.0")
        code, lines, _ = run.setup(b"KEY\nSECRET\n")
        expect_refused(run, what, error, link, code, lines)
        check(run.service() is None, f"{what}: service registered")
        # Only the downloaded archive, in the work folder: nothing extracted or deployed.
        left = sorted(tree(run, "C:\\Orvaner"))
        check(left == [os.path.join("_update_temp", "_downloads", "package.zip")],
              f"{what}: installation folder holds {left}")
    # The same installation goes through once the package is signed.
    publish_signed(run, "agent-1.0.zip", "1.0")
    code, lines, _ = run.setup(b"KEY\nSECRET\n")
    expect_exit(code, 0, lines)


def scenario_refused_at_update(run):
    old = publish_signed(run, "agent-1.0.zip", "1.0")
    code, lines, _ = run.setup(b"KEY\nSECRET\n")
    expect_exit(code, 0, lines)
    before = tree(run, "C:\\Orvaner")
    service = run.service()
    check(service["state"] == RUNNING, "service not running")
    for index, (what, error, make) in enumerate(REFUSED):
        link = publish_refused(run, index, make, "2.0")
        code, lines, _ = run.setup(b"")
        expect_refused(run, what, error, link, code, lines)
        check(tree(run, "C:\\Orvaner") == before, f"{what}: installation folder changed")
        check(run.service() == service, f"{what}: service changed: {run.service()}")
    check(run.read("C:\\Orvaner\\pkglink.txt") == BOM + old.encode() + b"\n", "link changed")


def scenario_signature_only_on_fallback(run):
    link = publish_signed(run, "agent-1.0.zip", "1.0", sig_hosts=("fallback",))
    code, lines, _ = run.setup(b"KEY\nSECRET\n")
    expect_exit(code, 0, lines)
    expect_verified_after_download(lines, link)
    sigs = [d for d in run.downloads() if d.endswith(".sig")]
    check(sigs == ["primary.orvane.test /Upgrade/agent-1.0.zip.sig",
                   "fallback.orvane.test /Upgrade/agent-1.0.zip.sig"], f"signatures: {sigs}")

    # Package and signature both only on the fallback host.
    link = publish_signed(run, "agent-2.0.zip", "2.0", package_host="fallback",
                          sig_hosts=("fallback",))
    code, lines, _ = run.setup(b"")
    expect_exit(code, 0, lines)
    fallback = run.net.url("fallback", "/Upgrade/agent-2.0.zip")
    expect_verified_after_download(lines, link, extra=[
        "[WARN] Primary download failed or timed out. Trying fallback URL. Reason: HTTP status "
        "is not success: 404",
        f"[INFO] Package downloaded from fallback URL: {fallback}"])
    check(run.read("C:\\Orvaner\\agent-data.txt") == b"version 2.0\n", "not updated")


def scenario_archive_swapped_after_download(run):
    """The archive is hashed as it arrives and extracted through the handle it was written
    with: another file put in its place before the extraction (here under the download's name
    while the end of the body is awaited) is never what gets extracted, and the archive that
    was hashed is."""
    name = "agent-1.0.zip"
    # Larger than the mebibyte the download reads at a time: the first one is written, the
    # rest waits for the end of the body.
    publish_signed(run, name, "1.0", extra={"padding.bin": os.urandom(3 << 19)})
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
    expect_lines(lines, [VERIFIED, "[INFO] Installation finished successfully."])
    check(run.read("C:\\Orvaner\\agent-data.txt") == b"version 1.0\n",
          "the file swapped in was extracted: " + repr(run.read("C:\\Orvaner\\agent-data.txt")))


def scenario_unsigned_build_asks_for_no_signature(run):
    """The ordinary build (no key) installs an unsigned package and never asks for a
    signature, with the same lines as before."""
    link = run.publish_package("agent-1.0.zip", files("1.0"))
    code, lines, _ = run.setup(b"KEY\nSECRET\n")
    expect_exit(code, 0, lines)
    at = lines.index(f"[INFO] Downloading package: {link}")
    check(lines[at + 1] == "[INFO] Extracting package...", "\n".join(lines))
    check(not any("signature" in line.lower() for line in lines), "\n".join(lines))
    sigs = [d for d in run.downloads() if d.endswith(".sig")]
    check(sigs == [], f"signatures asked for: {sigs}")


if __name__ == "__main__":
    main(globals())
