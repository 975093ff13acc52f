#!/usr/bin/env python3
"""Writes the ZIP conformance table that package_tests extracts under Wine: one package tree
zipped by every common writer on Debian (Info-ZIP zip, Python's zipfile, 7-Zip's 7zz,
libarchive's bsdtar) in their usual variants, and beside each archive the tree that `7zz x`
extracts from it on Linux, the reference the extraction must match byte for byte.
Usage: make_conformance_archives.py OUTPUT_FOLDER

The folder gets "<case>.zip" and "<case>.ref/" for each case of CASES, and "cases.txt" with one
line per case: its name, a tab, what made it.
"""
import os
import random
import shutil
import struct
import subprocess
import sys
import zipfile

out = os.path.abspath(sys.argv[1])
source = os.path.join(out, "source")

# The package: the agent in a version folder, incompressible bytes (7zz stores them), text,
# copies from up to 60000 bytes back and runs far longer than 258 bytes (what Deflate64 adds
# to deflate), names in UTF-8 (some of them in CP437 too), empty folders and an empty file.
rng = random.Random(16)
noise = bytes(rng.getrandbits(8) for _ in range(30000))
WORDS = [bytes(rng.choice(b"abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(2, 9)))
         for _ in range(2000)]
FILES = {
    "Agent-3.0/OrvaneCloudMonitorAgent.exe": bytes(rng.getrandbits(8) for _ in range(150_000)),
    "Agent-3.0/appsettings.template.json": b'{\n  "Setup": { "ForceReplace": [] }\n}\n',
    "Agent-3.0/lib/far-copies.bin": (noise + b"\x00" * 30000) * 8,
    "Agent-3.0/lib/runs.bin": b"abcde" * 60000 + b"\xff" * 200_000,
    "Agent-3.0/text/words.txt": b" ".join(rng.choice(WORDS) for _ in range(150_000)),
    "Agent-3.0/empty.txt": b"",
    "Agent-3.0/donn\u00e9es/caf\u00e9.txt": "caf\u00e9 cr\u00e8me\n".encode(),
    "Agent-3.0/donn\u00e9es/r\u00e9sum\u00e9 \u20ac.txt": "\u20ac 5\n".encode(),
    "Agent-3.0/\u65e5\u672c\u8a9e/\u30d5\u30a1\u30a4\u30eb.txt": "\u65e5\u672c\n".encode(),
}
EMPTY_FOLDERS = ["Agent-3.0/Logs", "Agent-3.0/data/cache"]


def write_source():
    shutil.rmtree(source, ignore_errors=True)
    for name, data in FILES.items():
        path = os.path.join(source, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
    for folder in EMPTY_FOLDERS:
        os.makedirs(os.path.join(source, folder), exist_ok=True)


def run(args, cwd=None, stdin=None, stdout=subprocess.DEVNULL):
    subprocess.run(args, cwd=cwd, stdin=stdin, stdout=stdout, check=True)


def through_pipes(args, path, cwd=None, stdin_path=None):
    """Runs a writer with its output (and input, if given) a pipe, not a file it could seek in."""
    feeder = None
    if stdin_path:  # cat feeds the pipe, so that nothing here waits on both ends at once
        feeder = subprocess.Popen(["cat", stdin_path], stdout=subprocess.PIPE)
    with open(path, "wb") as f:
        writer = subprocess.Popen(args, cwd=cwd, stdin=feeder.stdout if feeder else None,
                                  stdout=subprocess.PIPE)
        if feeder:
            feeder.stdout.close()
        shutil.copyfileobj(writer.stdout, f)
        check(writer.wait() == 0 and (not feeder or feeder.wait() == 0), args[0] + " failed")


def folders():
    names = set()
    for name in list(FILES) + EMPTY_FOLDERS:
        parts = name.split("/")
        for i in range(1, len(parts) + (1 if name in EMPTY_FOLDERS else 0)):
            names.add("/".join(parts[:i]) + "/")
    return sorted(names)


def python_zip(path, compression, force_zip64=False):
    """zipfile stores names in ASCII, or in UTF-8 with the flag. As DOS and Windows writers do,
    names that CP437 can hold ("donn\u00e9es/caf\u00e9.txt") get CP437 here, without the flag:
    written under a placeholder of the same length, then patched in both headers."""
    patches = {}

    def stored_name(name):
        try:
            cp437 = name.encode("cp437")
        except UnicodeEncodeError:
            return name
        if cp437.isascii():
            return name
        placeholder = "".join(c if c.isascii() else "\x01" for c in name)
        patches[placeholder.encode("ascii")] = cp437
        return placeholder

    with zipfile.ZipFile(path, "w") as zf:
        for folder in folders():
            zf.writestr(zipfile.ZipInfo(stored_name(folder)), b"")
        for name, data in FILES.items():
            info = zipfile.ZipInfo(stored_name(name), date_time=(2026, 1, 2, 3, 4, 6))
            info.compress_type = compression
            with zf.open(info, "w", force_zip64=force_zip64) as f:
                f.write(data)
    data = open(path, "rb").read()
    for placeholder, cp437 in sorted(patches.items(), key=lambda p: -len(p[0])):
        check(data.count(placeholder) >= 2, "placeholder not in both headers")
        data = data.replace(placeholder, cp437)
    open(path, "wb").write(data)


def with_prefix(path, archive):
    stub = b"MZ" + bytes(rng.getrandbits(8) for _ in range(8190))
    with open(path, "wb") as f:
        f.write(stub + open(archive, "rb").read())


def flags(path):
    """(method, flags, local header's extra field) of each entry."""
    data = open(path, "rb").read()
    result = []
    with zipfile.ZipFile(path) as zf:
        for info in zf.infolist():
            name_size, extra_size = struct.unpack_from("<HH", data, info.header_offset + 26)
            start = info.header_offset + 30 + name_size
            result.append((info.compress_type, info.flag_bits, data[start:start + extra_size]))
    return result


def has_zip64_field(extra):
    while len(extra) >= 4:
        field, size = struct.unpack_from("<HH", extra)
        if field == 1:
            return True
        extra = extra[4 + size:]
    return False


# Each case: name, what made it, and how. `p` is the archive's path; the writers run in the
# source folder.
CASES = [
    ("infozip", "Info-ZIP zip -r", lambda p: run(["zip", "-qr", p, "."], cwd=source)),
    ("infozip-fz", "Info-ZIP zip -r -fz (ZIP64 forced)",
     lambda p: run(["zip", "-qr", "-fz", p, "."], cwd=source)),
    ("infozip-to-pipe", "Info-ZIP zip -r - . > out (data descriptors)",
     lambda p: through_pipes(["zip", "-qr", "-", "."], p, cwd=source)),
    ("infozip-stdin", "Info-ZIP zip - - < words.txt > out (stream: ZIP64, data descriptors)",
     lambda p: through_pipes(["zip", "-q", "-", "-"], p,
                             stdin_path=os.path.join(source, "Agent-3.0/text/words.txt"))),
    ("python-stored", "Python zipfile, stored", lambda p: python_zip(p, zipfile.ZIP_STORED)),
    ("python-deflated", "Python zipfile, deflated",
     lambda p: python_zip(p, zipfile.ZIP_DEFLATED)),
    ("python-zip64", "Python zipfile, deflated, ZIP64 forced",
     lambda p: python_zip(p, zipfile.ZIP_DEFLATED, force_zip64=True)),
    ("7zz-deflate", "7-Zip 7zz a -tzip -mm=Deflate -mx=9",
     lambda p: run(["7zz", "a", "-tzip", "-mm=Deflate", "-mx=9", p, "."], cwd=source)),
    ("7zz-deflate64", "7-Zip 7zz a -tzip -mm=Deflate64",
     lambda p: run(["7zz", "a", "-tzip", "-mm=Deflate64", p, "."], cwd=source)),
    ("7zz-deflate64-ultra", "7-Zip 7zz a -tzip -mm=Deflate64 -mx=9",
     lambda p: run(["7zz", "a", "-tzip", "-mm=Deflate64", "-mx=9", p, "."], cwd=source)),
    ("7zz-stored", "7-Zip 7zz a -tzip -mm=Copy",
     lambda p: run(["7zz", "a", "-tzip", "-mm=Copy", p, "."], cwd=source)),
    ("bsdtar", "bsdtar --format zip -cf out Agent-3.0",
     lambda p: run(["bsdtar", "--format", "zip", "-cf", p, "Agent-3.0"], cwd=source)),
    ("bsdtar-dot", "bsdtar --format zip -cf out . (names start with ./, a ./ entry)",
     lambda p: run(["bsdtar", "--format", "zip", "-cf", p, "."], cwd=source)),
    ("bsdtar-stored", "bsdtar --format zip --options zip:compression=store",
     lambda p: run(["bsdtar", "--format", "zip", "--options", "zip:compression=store", "-cf", p,
                    "Agent-3.0"], cwd=source)),
    ("prefix-infozip", "8 KiB stub + Info-ZIP archive, offsets not adjusted",
     lambda p: with_prefix(p, os.path.join(out, "infozip.zip"))),
    ("prefix-infozip-fz", "8 KiB stub + Info-ZIP ZIP64 archive, offsets not adjusted",
     lambda p: with_prefix(p, os.path.join(out, "infozip-fz.zip"))),
    ("prefix-adjusted", "8 KiB stub + Info-ZIP archive, zip -A",
     lambda p: (with_prefix(p, os.path.join(out, "infozip.zip")), run(["zip", "-qA", p]))),
    ("prefix-7zz-deflate64", "8 KiB stub + 7zz Deflate64 archive, offsets not adjusted",
     lambda p: with_prefix(p, os.path.join(out, "7zz-deflate64.zip"))),
    ("trailing-bytes", "Info-ZIP archive + a line of text after the end record",
     lambda p: open(p, "wb").write(open(os.path.join(out, "infozip.zip"), "rb").read() +
                                   b"some bytes after the end record\n")),
]


def names_as_on_windows(reference):
    """7zz on Linux keeps a name without the UTF-8 flag as the bytes it has; 7-Zip on Windows
    reads such a name in the OEM code page, 437, as this reader does. The reference takes the
    name that Windows would give it."""
    for folder, subfolders, files in os.walk(os.fsencode(reference), topdown=False):
        for name in subfolders + files:
            try:
                name.decode("utf-8")
            except UnicodeDecodeError:
                move(os.path.join(folder, name),
                     os.path.join(folder, name.decode("cp437").encode("utf-8")))


def move(source_path, target):
    """Renames, or merges a folder into one of the same name (on Windows both are one)."""
    if os.path.isdir(source_path) and os.path.isdir(target):
        for name in os.listdir(source_path):
            move(os.path.join(source_path, name), os.path.join(target, name))
        os.rmdir(source_path)
    else:
        os.rename(source_path, target)


def check(condition, what):
    if not condition:
        sys.exit("make_conformance_archives: " + what)


def main():
    os.makedirs(out, exist_ok=True)
    write_source()
    lines = []
    for name, what, make in CASES:
        path = os.path.join(out, name + ".zip")
        reference = os.path.join(out, name + ".ref")
        if os.path.exists(path):
            os.remove(path)
        shutil.rmtree(reference, ignore_errors=True)
        make(path)
        # -tzip: an archive behind a stub is opened as a ZIP, not as the stub's format.
        run(["7zz", "x", "-tzip", "-y", "-bd", "-o" + reference, path])
        names_as_on_windows(reference)
        check(any(files for _, _, files in os.walk(reference)), name + ": 7zz extracted nothing")
        lines.append(name + "\t" + what + "\n")

    # The variants are what their names say.
    entries = lambda name: flags(os.path.join(out, name + ".zip"))
    check(all(m == 9 for m, _, _ in entries("7zz-deflate64") if m != 0), "7zz wrote no Deflate64")
    check(any(m == 9 for m, _, _ in entries("7zz-deflate64")), "7zz wrote no Deflate64 entry")
    check(all(m == 0 for m, _, _ in entries("7zz-stored")), "7zz stored nothing")
    for name in ["infozip-to-pipe", "infozip-stdin"]:
        check(all(f & 0x08 for m, f, _ in entries(name) if m == 8), name + ": no data descriptor")
    for name in ["infozip-fz", "infozip-stdin", "python-zip64"]:
        check(any(has_zip64_field(e) for _, _, e in entries(name)), name + ": no ZIP64 field")
    check(b"caf\x82.txt" in open(os.path.join(out, "python-deflated.zip"), "rb").read(),
          "no CP437 name")
    with open(os.path.join(out, "cases.txt"), "w") as f:
        f.writelines(lines)


main()
