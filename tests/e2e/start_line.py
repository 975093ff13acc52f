"""The exe writes its start line to the console and appends the same bytes to the log file
in the prefix's temporary folder. Arguments change nothing: a run with arguments ends with
the same exit code, after the same flow (the same lines, times aside), as one without."""
import argparse
import os
import re
import subprocess
import sys

LINE = re.compile(rb"\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\] \[INFO\] Orvane\.Setup started\.")
TIME = re.compile(rb"\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\] ")


def run_setup(setup_exe, log_path, *arguments):
    """Runs the exe with no console input; (exit code, console bytes, bytes added to the log)."""
    before = open(log_path, "rb").read() if os.path.exists(log_path) else b""
    run = subprocess.run(["wine", setup_exe, *arguments], stdin=subprocess.DEVNULL,
                         capture_output=True, timeout=120)
    after = open(log_path, "rb").read()
    assert after.startswith(before), "the log file was not appended to"
    return run.returncode, run.stdout, after[len(before):]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--setup-exe", required=True)
    parser.add_argument("--build-dir", required=True)
    args = parser.parse_args()

    temp = os.path.join(os.environ["WINEPREFIX"], "drive_c", "users", os.environ.get("USER", "root"), "Temp")
    log_path = os.path.join(temp, "Orvane.Setup.log")

    plain = run_setup(args.setup_exe, log_path)
    code, console, added = run_setup(args.setup_exe, log_path, "ignored", "/arguments", "--update")

    first = console.splitlines()[0] if console else b""
    assert LINE.fullmatch(first.rstrip(b"\r")), f"console start line: {console[:200]!r}"
    assert not added.startswith(b"\xef\xbb\xbf") and b"\r" not in added, f"log bytes: {added[:200]!r}"
    assert added.split(b"\n")[0] == first.rstrip(b"\r"), f"log line differs: {added[:200]!r}"
    assert added.endswith(b"\n")

    # Without console input the installation ends at its prompts; both runs must get there.
    assert added.count(b"\n") > 1, f"only the start line: {added!r}"
    assert code == plain[0], f"exit code {code} with arguments, {plain[0]} without"
    assert TIME.sub(b"", added) == TIME.sub(b"", plain[2]), \
        f"log with arguments:\n{added.decode()}\nwithout:\n{plain[2].decode()}"
    assert TIME.sub(b"", console) == TIME.sub(b"", plain[1]), \
        f"console with arguments:\n{console!r}\nwithout:\n{plain[1]!r}"
    lines = len(added.splitlines())
    print(f"start line on the console and appended to {log_path}; exit code {code} and "
          f"{lines} lines with and without arguments")


if __name__ == "__main__":
    sys.exit(main())
