"""Checks that each program imports only KnownDLLs: Windows loads those from System32 whatever
lies beside the program, while any other DLL in the import table is looked for in the program's
own folder first (a DLL planted in Downloads would run as administrator before the program's
first instruction). Reads the import table and the delay-load table with objdump -p.

Usage: check_imports.py OBJDUMP PROGRAM..."""
import re
import subprocess
import sys

# Windows 10's KnownDLLs (HKLM\SYSTEM\CurrentControlSet\Control\Session Manager\KnownDLLs),
# and ntdll, which every process has before any DLL is searched for.
KNOWN_DLLS = {
    "advapi32", "clbcatq", "combase", "comdlg32", "coml2", "difxapi", "gdi32", "gdiplus",
    "imagehlp", "imm32", "kernel32", "msctf", "msvcrt", "normaliz", "nsi", "ole32", "oleaut32",
    "psapi", "rpcrt4", "sechost", "setupapi", "shcore", "shell32", "shlwapi", "user32",
    "wldap32", "wow64", "wow64cpu", "wow64win", "ws2_32", "ntdll",
}


def imported_dlls(objdump, program):
    """The DLL names of the program's import and delay-load tables, as objdump prints them."""
    out = subprocess.run([objdump, "-p", program], check=True, capture_output=True,
                         text=True).stdout
    return re.findall(r"^\s*DLL Name: (\S+)", out, re.MULTILINE)


def main():
    objdump, programs = sys.argv[1], sys.argv[2:]
    failed = False
    for program in programs:
        dlls = imported_dlls(objdump, program)
        if not dlls:
            print(f"{program}: objdump lists no imported DLL")
            failed = True
            continue
        extra = [dll for dll in dlls if dll.lower().removesuffix(".dll") not in KNOWN_DLLS]
        if extra:
            print(f"{program}: imports DLLs that are not KnownDLLs: {', '.join(extra)}")
            failed = True
        else:
            print(f"{program}: imports only KnownDLLs: {', '.join(dlls)}")
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
