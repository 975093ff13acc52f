"""Bounds against a hostile or broken update host, end to end: the disk keeps its floor free
(a small tmpfs mounted over the temporary folder that holds the work folders, so that the real
floor of 1 GiB decides),
the work folders of failed runs go at the next run, and slow or hanging hosts are given up on
in bounded time, with the usual fallback."""
import contextlib
import json
import os
import time

from e2e import (RUNNING, check, expect_exit, expect_lines, free_bytes, install_v1, main,
                 small_volume)

GiB, MiB = 1 << 30, 1 << 20
FLOOR = GiB  # what stays free on any volume below 20 GiB
TEMPLATE = {"FarmConfig": {"ApiKey": "", "ApiSecret": "", "Endpoint": "https://farm.example/v1"}}
UPDATING = ["[INFO] Orvane.Setup started.", "[INFO] Service found. Installation folder: C:\\Orvaner"]
REMOVED = "[INFO] Removed the work folder of an earlier run: "
FAST = 20_000_000  # bytes per second of an endless answer


def good_files(version, extra=None):
    return dict({"appsettings.json": json.dumps(TEMPLATE), "agent-data.txt": f"version {version}\n"},
                **(extra or {}))


def work_root(run):
    """The folder that holds the update's work folders ("Orvane.Setup"), as a Linux path."""
    return os.path.join(run.net.temp_folder, "Orvane.Setup")


def work_folders(run):
    root = work_root(run)
    return sorted(name for name in os.listdir(root) if name.startswith("update-")) \
        if os.path.isdir(root) else []


@contextlib.contextmanager
def on_small_volume(run, size):
    """The update's work folders on a tmpfs of `size` bytes for the block. It is mounted over
    the temporary folder, not over "Orvane.Setup": Wine reports a mount point as a link, which
    the program refuses as a work folder's parent. The log starts afresh on it."""
    with small_volume(run.net.temp_folder, size):
        run.skip_log()
        yield
    run.skip_log()


def other_exe(run, name):
    """A test build of the program beside the signed one (build/tests/)."""
    return os.path.join(os.path.dirname(run.signing), "tests", name)


def expect_version(run, version):
    check(run.read("C:\\Orvaner\\agent-data.txt") == f"version {version}\n".encode(),
          f"not version {version}")
    check(run.service()["state"] == RUNNING, "service not running")


def scenario_failed_run_left_on_a_small_volume(run):
    # A package that inflates to 280 MiB within its declared sizes, with a broken template, on a
    # volume with 300 MiB above the floor: the update fails after extraction and leaves its work
    # folder for diagnosis; the next run removes it first and installs the fixed package.
    install_v1(run, TEMPLATE)
    with on_small_volume(run, FLOOR + 300 * MiB):
        run.publish_package("agent-2.0.zip", good_files(2, {"appsettings.json": "{ broken",
                                                             "zeros.bin": bytes(280 * MiB)}))
        code, lines, _ = run.setup()
        expect_exit(code, 7, lines)
        check(lines[-1].startswith("[ERROR] Cannot parse new config template: "), lines[-1])
        failed = work_folders(run)
        check(len(failed) == 1, f"work folders after the failed run: {failed}")
        check(os.path.getsize(os.path.join(work_root(run), failed[0], "extracted", "zeros.bin"))
              == 280 * MiB, "the failed run's tree is not there for diagnosis")
        expect_version(run, 1)

        fixed = run.publish_package("agent-2.1.zip", good_files(2, {"payload.bin": os.urandom(40 * MiB)}))
        code, lines, _ = run.setup()
        expect_exit(code, 0, lines)
        windows_root = "C:\\" + os.path.relpath(work_root(run), run.net.drive_c).replace("/", "\\")
        expect_lines(lines, UPDATING + [REMOVED + windows_root + "\\" + failed[0],
                                        f"[INFO] Downloading package: {fixed}",
                                        "[INFO] Update finished successfully."])
        check(work_folders(run) == [], f"work folders after the update: {work_folders(run)}")
        expect_version(run, 2)


def scenario_endless_package_body(run):
    # A body without a length that never ends, on both hosts: each download stops before the
    # volume's floor, its partial file is removed, and the run ends with exit code 4.
    link = install_v1(run, TEMPLATE)
    new_link = run.publish_package("agent-2.0.zip", good_files(2))
    for host in ("primary", "fallback"):
        run.net.fault(host, "/Upgrade/agent-2.0.zip", f"endless {FAST}")
    with on_small_volume(run, FLOOR + 64 * MiB):
        code, lines, _ = run.setup()
        expect_exit(code, 4, lines)
        errors = [line for line in lines if "Not enough disk space" in line]
        prefix = "Not enough disk space to download the package. Needed: 1048576 bytes, free: "
        check(len(errors) == 2 and
              errors[0].startswith("[WARN] Primary download failed or timed out. Trying fallback "
                                   "URL. Reason: " + prefix) and
              errors[1].startswith("[ERROR] Fallback download failed: " + prefix) and
              all(e.endswith(f" bytes, to keep free: {FLOOR} bytes.") for e in errors),
              "\n".join(lines))
        # What was free when each stopped: less than the floor plus one more piece.
        for error in errors:
            free = int(error.split("free: ")[1].split(" bytes")[0])
            check(FLOOR <= free < FLOOR + 1048576, f"stopped with {free} bytes free")
        expect_lines(lines, [f"[INFO] Downloading package: {new_link}",
                             "[ERROR] Download failed from primary and fallback URLs."])
        check(free_bytes(run.net.temp_folder) > FLOOR + 60 * MiB, "partial download left behind")
    check(run.read("C:\\Orvaner\\pkglink.txt").endswith(link.encode() + b"\n"), "link changed")
    expect_version(run, 1)


def scenario_package_that_is_no_zip(run):
    # A 250 MiB body that is no ZIP, on a volume with 300 MiB above the floor, twice: each run
    # fails (exit code 4) and leaves it; the next run removes it before it downloads again, so
    # the second fits too. Then a good package installs and leaves no work folder.
    install_v1(run, TEMPLATE)
    junk = os.path.join(run.packages, "junk.bin")
    with open(junk, "wb") as f:
        for _ in range(250):
            f.write(os.urandom(MiB))
    run.net.publish_file("primary", "/Upgrade/agent-2.0.zip", junk)
    run.net.publish("primary", "/Upgrade/pkglink.txt", run.net.url("primary", "/Upgrade/agent-2.0.zip"))
    with on_small_volume(run, FLOOR + 300 * MiB):
        for attempt in (1, 2):
            before = work_folders(run)
            code, lines, _ = run.setup()
            expect_exit(code, 4, lines)
            check("[ERROR] Extraction failed: Shell cannot open ZIP archive." in lines,
                  f"attempt {attempt}: {lines}")
            left = work_folders(run)
            check(len(left) == 1, f"attempt {attempt}: work folders {left}")
            package = os.path.join(work_root(run), left[0], "_downloads", "package.zip")
            check(os.path.getsize(package) == 250 * MiB, "the failed download is not kept")
            removals = [line for line in lines if line.startswith(REMOVED)]
            check(len(removals) == len(before), f"attempt {attempt}: {removals}")
        run.publish_package("agent-2.1.zip", good_files(2))
        code, lines, _ = run.setup()
        expect_exit(code, 0, lines)
        check(work_folders(run) == [], f"work folders after the update: {work_folders(run)}")
    expect_version(run, 2)


def scenario_signed_build_stops_past_the_signed_size(run):
    # A build with package keys knows the package's size from its release statement before it
    # downloads: a longer body is refused before anything is written when its length is
    # declared (250 MiB on the primary), and stopped as soon as it passes the size otherwise (a
    # body that never ends on the fallback), so neither eats into the 300 MiB above the floor.
    signed = other_exe(run, "Orvane.Setup.signed.exe")
    install_v1(run, TEMPLATE)
    name = "agent-2.0.zip"
    path = run.package(name, good_files(2))
    size = os.path.getsize(path)
    run.net.publish_file("primary", "/Upgrade/" + name + ".release", run.sign(path, 2))
    junk = os.path.join(run.packages, "junk.bin")
    with open(junk, "wb") as f:
        for _ in range(250):
            f.write(os.urandom(MiB))
    run.net.publish_file("primary", "/Upgrade/" + name, junk)
    run.net.fault("fallback", "/Upgrade/" + name, f"endless {FAST}")
    link = run.net.url("primary", "/Upgrade/" + name)
    run.net.publish("primary", "/Upgrade/pkglink.txt", link + "\n")
    larger = f"Response body is larger than the {size} bytes expected."
    with on_small_volume(run, FLOOR + 300 * MiB):
        code, lines, seconds = timed_setup(run, program=signed)
        expect_exit(code, 4, lines)
        expect_lines(lines, [f"[INFO] Downloading package: {link}",
                             "[WARN] Primary download failed or timed out. Trying fallback URL. "
                             f"Reason: {larger}",
                             f"[ERROR] Fallback download failed: {larger}",
                             "[ERROR] Download failed from primary and fallback URLs."])
        check(free_bytes(run.net.temp_folder) > FLOOR + 299 * MiB, "the bodies were kept")
        check(seconds < 20, f"the run took {seconds:.1f} s")
        # The publisher's package under its statement installs, and leaves no work folder.
        run.net.publish_file("primary", "/Upgrade/" + name, path)
        code, lines, _ = run.setup(program=signed)
        expect_exit(code, 0, lines)
        check(work_folders(run) == [], f"work folders after the update: {work_folders(run)}")
    expect_version(run, 2)


def timed_setup(run, answers=b"", program=None):
    start = time.monotonic()
    code, lines, out = run.setup(answers, program=program)
    return code, lines, time.monotonic() - start


def scenario_slow_link_file(run):
    # The primary's link file comes at a byte every 10 s: given up after 30 s, and the fallback
    # host's is used.
    link = run.publish_package("agent-1.0.zip", good_files(1), link_hosts=("primary", "fallback"))
    run.net.fault("primary", "/Upgrade/pkglink.txt", "slow 0.1")
    code, lines, seconds = timed_setup(run, b"KEY\nSECRET\n")
    expect_exit(code, 0, lines)
    expect_lines(lines, [
        "[WARN] Primary URL failed or timed out. Trying fallback URL. Reason: Response did not "
        "arrive within 30 seconds.",
        "[INFO] Remote update text loaded from: https://fallback.orvane.test/Upgrade/pkglink.txt",
        f"[INFO] Downloading package: {link}",
        "[INFO] Installation finished successfully."])
    check(29 <= seconds < 50, f"the run took {seconds:.1f} s")


def scenario_hanging_release_statement(run):
    # A build with package keys: the primary never answers for the release statement; given up
    # after 30 s, and the fallback host's statement is used.
    name = "agent-1.0.zip"
    path = run.package(name, good_files(1))
    run.net.publish_file("primary", "/Upgrade/" + name, path)
    run.net.publish_file("fallback", "/Upgrade/" + name + ".release", run.sign(path, 1))
    run.net.fault("primary", "/Upgrade/" + name + ".release", "hang")
    run.net.publish("primary", "/Upgrade/pkglink.txt", run.net.url("primary", "/Upgrade/" + name))
    code, lines, seconds = timed_setup(run, b"KEY\nSECRET\n",
                                       program=other_exe(run, "Orvane.Setup.signed.exe"))
    expect_exit(code, 0, lines)
    check(any(line.startswith("[INFO] Release statement verified: ") for line in lines),
          "\n".join(lines))
    expect_lines(lines, ["[INFO] Installation finished successfully."])
    requests = [d for d in run.downloads() if d.endswith(name + ".release")]
    check(requests == ["primary.orvane.test /Upgrade/" + name + ".release",
                       "fallback.orvane.test /Upgrade/" + name + ".release"], f"{requests}")
    check(29 <= seconds < 50, f"the run took {seconds:.1f} s")


def scenario_slow_package(run):
    # A test build whose low-speed span is 3 s instead of 60 (64 KiB must come in each): a
    # package sent at a byte every 20 s is abandoned for the fallback's; when the fallback is
    # as slow, the update ends with exit code 4 and the agent as it was.
    quick = other_exe(run, "Orvane.Setup.quicklimits.exe")
    install_v1(run, TEMPLATE)
    link = run.publish_package("agent-2.0.zip", good_files(2))
    slow = "Download abandoned: fewer than 65536 bytes arrived in 3 seconds."
    run.net.publish_file("fallback", "/Upgrade/agent-2.0.zip",
                         os.path.join(run.packages, "agent-2.0.zip"))
    run.net.fault("primary", "/Upgrade/agent-2.0.zip", "slow 0.05")
    cases = [
        # (the fallback's fault, exit code, lines after the download line)
        ("slow 0.05", 4, [f"[WARN] Primary download failed or timed out. Trying fallback URL. "
                          f"Reason: {slow}",
                          f"[ERROR] Fallback download failed: {slow}",
                          "[ERROR] Download failed from primary and fallback URLs."]),
        (None, 0, [f"[WARN] Primary download failed or timed out. Trying fallback URL. "
                   f"Reason: {slow}",
                   "[INFO] Package downloaded from fallback URL: "
                   "https://fallback.orvane.test/Upgrade/agent-2.0.zip",
                   "[INFO] Update finished successfully."]),
    ]
    for fallback_fault, expected_code, expected in cases:
        if fallback_fault:
            run.net.fault("fallback", "/Upgrade/agent-2.0.zip", fallback_fault)
        else:
            run.net.clear_fault("fallback", "/Upgrade/agent-2.0.zip")
        code, lines, seconds = timed_setup(run, program=quick)
        expect_exit(code, expected_code, lines)
        expect_lines(lines, [f"[INFO] Downloading package: {link}"] + expected)
        check(seconds < 30, f"the run took {seconds:.1f} s")
        expect_version(run, 1 if expected_code else 2)


if __name__ == "__main__":
    main(globals())
