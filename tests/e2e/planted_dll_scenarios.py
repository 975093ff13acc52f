"""DLLs planted beside the program, end to end: an administrator runs Orvane.Setup.exe from a
folder a user can write (Downloads), where a user left a DLL under the name of each DLL the
program loads that Windows does not take from its KnownDLLs (winhttp.dll, bcrypt.dll, and what
WinHTTP's TLS and CNG load). Wine is told to prefer such a DLL to its own (WINEDLLOVERRIDES
"=n,b"), as Windows' search order does; each planted DLL writes a marker file when a process
loads it (tests/tools/fake_dll). None may be loaded, and the installation and the update
succeed.

Wine's loader trace (WINEDEBUG=+loaddll) lists every DLL each run loaded: each must come from
the system folder, and each must be a KnownDLL, one of those planted, or one that Wine loads
before the program's first instruction for the system DLLs the program imports (on Windows
those are KnownDLLs and bring their dependencies from System32). A DLL the program starts to
load fails the check until it is planted here too."""
import json
import os
import re
import shutil
import subprocess

from e2e import BOM, RUNNING, check, config_of, expect_exit, expect_lines, main

TEMPLATE = {"FarmConfig": {"ApiKey": "", "ApiSecret": "", "Endpoint": "https://farm.example/v1"}}

# Windows 10's KnownDLLs (HKLM\SYSTEM\CurrentControlSet\Control\Session Manager\KnownDLLs), and
# ntdll, which every process has before any DLL is searched for.
KNOWN_DLLS = {
    "advapi32", "clbcatq", "combase", "comdlg32", "coml2", "difxapi", "gdi32", "gdiplus",
    "imagehlp", "imm32", "kernel32", "msctf", "msvcrt", "normaliz", "nsi", "ole32", "oleaut32",
    "psapi", "rpcrt4", "sechost", "setupapi", "shcore", "shell32", "shlwapi", "user32",
    "wldap32", "wow64", "wow64cpu", "wow64win", "ws2_32", "ntdll",
}
# What Wine loads with the imported system DLLs before the program starts: their own
# dependencies (zlib1 is Wine's own).
LOADED_BEFORE_START = {"kernelbase", "ucrtbase", "version", "win32u", "zlib1"}
# The DLLs the program loads (WinHTTP, CNG) and those they load in turn, as measured under Wine.
PLANTED = ["bcrypt", "crypt32", "dnsapi", "iphlpapi", "jsproxy", "kerberos", "msv1_0",
           "netapi32", "rsaenh", "schannel", "secur32", "winhttp"]
LOADED = re.compile(r'Loaded L"([^"]+)" at [0-9A-Fa-f]+: (\w+)')
FOLDER = "C:\\Downloads"


def plant(run):
    """Copies the program and a fake DLL of each planted name into FOLDER; returns the
    program's Linux path."""
    target = run.path(FOLDER)
    os.makedirs(target, exist_ok=True)
    fake = os.path.join(run.net.build_dir, "tests", "tools", "fake_dll", "fake.dll")
    for name in PLANTED:
        shutil.copyfile(fake, os.path.join(target, name + ".dll"))
    program = os.path.join(target, "Orvane.Setup.exe")
    shutil.copyfile(run.setup_exe, program)
    return program


def markers(run):
    return sorted(name for name in os.listdir(run.path(FOLDER)) if name.endswith(".loaded"))


def traced_setup(run, program, answers=b""):
    """Runs the program with Wine preferring a DLL beside it for each planted name; (exit code,
    the log lines it added, [Windows path of each DLL loaded])."""
    env = dict(run.net.env, WINEDEBUG="+loaddll",
               WINEDLLOVERRIDES=run.net.env["WINEDLLOVERRIDES"] + ";" + ",".join(PLANTED) + "=n,b")
    seen = len(run.log_lines())
    result = subprocess.run(["wine", program], env=env, input=answers, capture_output=True,
                            timeout=300)
    lines = run.log_lines()[seen:]
    run.skip_log()
    trace = result.stderr.decode("utf-8", "replace")
    loaded = [path.replace("\\\\", "\\") for path, _ in LOADED.findall(trace)]
    check(any(path.lower().endswith("\\winhttp.dll") for path in loaded),
          "the loader trace names no winhttp.dll:\n" + trace[-2000:])
    return result.returncode, lines, loaded


def check_loaded(loaded):
    """Every DLL came from the system folder and is one the scenario accounts for."""
    program = FOLDER.lower() + "\\orvane.setup.exe"
    dlls = [path for path in loaded if path.lower() != program]
    outside = [path for path in dlls if not path.lower().startswith("c:\\windows\\")]
    check(not outside, f"DLLs loaded from outside the system folder: {outside}")
    names = {os.path.splitext(path.rsplit("\\", 1)[-1])[0].lower() for path in dlls
             if path.lower().endswith(".dll")}
    unplanted = sorted(names - KNOWN_DLLS - LOADED_BEFORE_START - set(PLANTED))
    check(not unplanted, f"DLLs loaded that the scenario does not plant: {unplanted}")


def scenario_install_and_update_from_downloads(run):
    program = plant(run)
    run.publish_package("agent-1.0.zip", {"appsettings.json": json.dumps(TEMPLATE),
                                          "agent-data.txt": "version 1\n"})
    code, lines, loaded = traced_setup(run, program, b"KEY-1\nSECRET-1\n")
    check(not markers(run), f"planted DLLs loaded at installation: {markers(run)}")
    expect_exit(code, 0, lines)
    expect_lines(lines, ["[INFO] Service not found. Starting first-time installation."])
    check_loaded(loaded)
    check(run.service()["state"] == RUNNING, "service not running after installation")
    check(config_of(run.read("C:\\Orvaner\\appsettings.json"))["FarmConfig"]["ApiKey"] == "KEY-1",
          "key not stored")

    link = run.publish_package("agent-2.0.zip", {"appsettings.json": json.dumps(TEMPLATE),
                                                 "agent-data.txt": "version 2\n"})
    code, lines, loaded = traced_setup(run, program)
    check(not markers(run), f"planted DLLs loaded at update: {markers(run)}")
    expect_exit(code, 0, lines)
    expect_lines(lines, ["[INFO] New package detected. Starting update.",
                         "[INFO] Update finished successfully."])
    check_loaded(loaded)
    check(run.read("C:\\Orvaner\\agent-data.txt") == b"version 2\n", "files not updated")
    check(run.read("C:\\Orvaner\\pkglink.txt") == BOM + link.encode() + b"\n", "link not recorded")
    check(run.service()["state"] == RUNNING, "service not running after update")


if __name__ == "__main__":
    main(globals())
