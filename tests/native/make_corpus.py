#!/usr/bin/env python3
"""Writes the fuzzers' seed corpora (committed under tests/native/corpus): small JSON
documents, small ZIP archives made by Python's zipfile and 7-Zip (7zz), raw Deflate64
streams taken from 7zz archives, DER signatures and release statements, each covering one
feature the reader, decoder or parser handles. Usage: make_corpus.py [CORPUS_FOLDER]
"""
import io
import os
import random
import struct
import subprocess
import sys
import tempfile
import zipfile
import zlib

out = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else
                      os.path.join(os.path.dirname(__file__), "corpus"))

JSON = {
    "appsettings.json": '{\n  "ApiKey": "key",\n  "ApiSecret": "s\\u00e9cret",\n'
                        '  "FarmConfig": { "Url": "https://primary.orvane.test", "Port": 443 },\n'
                        '  "Setup": { "ForceReplace": ["FarmConfig.Url", "Logging"] },\n'
                        '  "Logging": { "Level": "Info", "Retain": 7, "Enabled": true }\n}\n',
    "numbers.json": '[0, -0.0, 01, 1., -.5, 1e, 1e-, 1E+2, 2.50, 0.1, 1e-5, 1.5e-07, '
                    '9007199254740993, 1e20, 1.7976931348623157e308, 2.2250738585072014e-308, '
                    '0.30000000000000004, 123456789.123456789]',
    "strings.json": '{"esc": "\\"\\\\\\/\\b\\f\\n\\r\\t", "u": "\\u0000\\u001f\\uD83D\\uDE00",'
                    ' "lone": "\\ud800x\\udc00", "raw": "tab\there", "b": 1, "B": 2, "a": [], '
                    '"b": {}, "": null}',
    "nested.json": "[" * 40 + "{\"k\": [true, false, null]}" + "]" * 40,
    "keys.json": '{"farmConfig": 1, "FarmConfig": 2, "\u00e9": 3, "\U0001F600": 4, "z": 5}',
    "bad-trailing-comma.json": '{"a": [1, 2,], }',
    "bad-escape.json": '"\\x41 \\u12G4"',
    "bad-after-root.json": '{} {}',
    "bom-and-space.json": "\ufeff \t\r\n{\"a\" : 1 }\n",
}


def write_json():
    folder = os.path.join(out, "json")
    os.makedirs(folder, exist_ok=True)
    for name, text in JSON.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(text.encode("utf-8", "surrogatepass"))
    # UTF-16LE after FF FE: units the UTF-8 path cannot produce (lone surrogate, NUL).
    units = '{"a": "x\ud800y\u0000z"}'
    with open(os.path.join(folder, "utf16-units.json"), "wb") as f:
        f.write(b"\xff\xfe" + units.encode("utf-16-le", "surrogatepass"))


def zip_bytes(entries, compression=zipfile.ZIP_DEFLATED, stream=False, force_zip64=False,
              comment=b""):
    buffer = io.BytesIO()

    class Unseekable(io.RawIOBase):
        def writable(self):
            return True

        def write(self, data):
            return buffer.write(data)

    target = Unseekable() if stream else buffer
    with zipfile.ZipFile(target, "w", compression) as z:
        for name, data in entries:
            info = zipfile.ZipInfo(name, date_time=(2024, 1, 2, 3, 4, 6))
            info.compress_type = compression
            if name.endswith("/"):
                info.external_attr = 0o40755 << 16 | 0x10
                z.writestr(info, b"")
            else:
                with z.open(info, "w", force_zip64=force_zip64) as f:
                    f.write(data)
        z.comment = comment
    return buffer.getvalue()


def unicode_path_zip():
    """A CP437-named entry with an Info-ZIP Unicode path field (0x7075) for its real name."""
    raw = "r\u00e9sum\u00e9.txt_".encode("cp437")  # as long as "placeholder"
    real = "r\u00e9sum\u00e9 \u20ac.txt".encode()
    extra = struct.pack("<HHBI", 0x7075, 5 + len(real), 1, zlib.crc32(raw)) + real
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", zipfile.ZIP_STORED) as z:
        info = zipfile.ZipInfo("placeholder", date_time=(2024, 1, 2, 3, 4, 6))
        info.extra = extra
        z.writestr(info, b"hello")
    # zipfile stores names it can encode in ASCII or with the UTF-8 flag; put the CP437
    # bytes in place of the placeholder (same length) in both headers.
    data = buffer.getvalue()
    assert len(raw) == len(b"placeholder")
    return data.replace(b"placeholder", raw)


def write_zip():
    folder = os.path.join(out, "zip")
    os.makedirs(folder, exist_ok=True)
    text = b"".join(b"line %03d of the agent\n" % i for i in range(40))
    archives = {
        "stored.zip": zip_bytes([("a.txt", b"hello\n")], zipfile.ZIP_STORED),
        "deflated-tree.zip": zip_bytes([("Agent/", b""), ("Agent/bin/", b""),
                                        ("Agent/bin/x.dll", text),
                                        ("Agent/appsettings.template.json", b'{"Setup": {}}\n'),
                                        ("Agent/empty.bin", b"")]),
        "descriptor.zip": zip_bytes([("d/a.txt", text), ("d/b.txt", b"bb")], stream=True),
        "zip64.zip": zip_bytes([("big.txt", text)], force_zip64=True),
        "utf8-name.zip": zip_bytes([("donn\u00e9es/caf\u00e9 \u20ac.txt", b"caf\xc3\xa9\n")]),
        "comment.zip": zip_bytes([("c.txt", b"c")], comment=b"a comment after the end record"),
        "empty.zip": zip_bytes([]),
        "unicode-path.zip": unicode_path_zip(),
        "unsafe-name.zip": zip_bytes([("../evil.txt", b"x"), ("a\\..\\b", b"y")],
                                     zipfile.ZIP_STORED),
        "bomb.zip": zip_bytes([("zeros.bin", bytes(200_000))]),
    }
    for name, data in archives.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)


def deflate64_zip(files):
    """The files (name, bytes) in an archive written by 7zz with Deflate64."""
    with tempfile.TemporaryDirectory() as work:
        for name, data in files:
            with open(os.path.join(work, name), "wb") as f:
                f.write(data)
        subprocess.run(["7zz", "a", "-tzip", "-mm=Deflate64", "-bd", "-bso0", "out.zip"] +
                       [name for name, _ in files], cwd=work, check=True)
        with open(os.path.join(work, "out.zip"), "rb") as f:
            return f.read()


def raw_streams(archive):
    """The Deflate64 data of each entry of the archive."""
    streams = []
    with zipfile.ZipFile(io.BytesIO(archive)) as z:
        for info in z.infolist():
            if info.compress_type != 9:
                continue
            name_size, extra_size = struct.unpack_from("<HH", archive, info.header_offset + 26)
            start = info.header_offset + 30 + name_size + extra_size
            streams.append(archive[start:start + info.compress_size])
    return streams


def write_deflate64():
    rng = random.Random(64)
    noise = bytes(rng.getrandbits(8) for _ in range(1500))
    # Copies from up to 60000 bytes back (distance codes 30 and 31), long runs and a mix of
    # literals and short copies. 7zz's Deflate64 writer never uses length code 285 in them
    # (they decode the same with its 16 extra bits taken as none): the hand-assembled
    # longest.d64 below has it.
    far = (noise + b"." * 58000) * 2
    runs = b"ab" * 40000 + b"z" * 70000
    text = b"".join(b"entry %d of the agent log, level %d\n" % (i, i % 7) for i in range(300))
    archive = deflate64_zip([("far.bin", far), ("runs.bin", runs), ("text.txt", text)])
    folder = os.path.join(out, "zip")
    with open(os.path.join(folder, "deflate64.zip"), "wb") as f:
        f.write(archive)
    # Bytes in front of an archive, as a self-extractor's stub puts them there.
    with open(os.path.join(folder, "prefixed.zip"), "wb") as f:
        f.write(b"MZ" + noise[:300] + zip_bytes([("p.txt", text)]))
    folder = os.path.join(out, "inflate64")
    os.makedirs(folder, exist_ok=True)
    for name, data in zip(["far.d64", "runs.d64", "text.d64"], raw_streams(archive)):
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)
    # The known-answer stream of src/package/inflate64_test.cpp, assembled there field by
    # field: length code 285 with extra values 65535, 0, 39995, 1, 25524 and 2, and distance
    # codes 30 (40000) and 31 (65536).
    with open(os.path.join(folder, "longest.d64"), "wb") as f:
        f.write(bytes.fromhex("731cfdff074ea30000c0797487138c0600bc1fce6594760c8c0a00fcff1f00"))
    # A stored block, then a fixed block with one literal: "A" then end of block.
    with open(os.path.join(folder, "stored-fixed.d64"), "wb") as f:
        f.write(b"\x00\x03\x00\xfc\xffabc" + bytes([0x73, 0x04, 0x00]))


def write_der():
    # ECDSA signatures: both numbers padded, short ones, the smallest, and two near misses.
    full = "aa" * 32
    seeds = {
        "padded.der": "3046022100" + full + "022100" + full,
        "short.der": "3043021f" + "77" * 31 + "02207f" + "ff" * 31,
        "smallest.der": "3006020101020101",
        "needless-zero.der": "300702020001020102",
        "trailing.der": "300602010102010200",
    }
    folder = os.path.join(out, "der")
    os.makedirs(folder, exist_ok=True)
    for name, hex_bytes in seeds.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(bytes.fromhex(hex_bytes))


def write_release():
    # Release statements: with and without expiry, the largest numbers, and near misses.
    digest = "00ef37bc84f6287a4cc133187717e9b4a4fbfa91b414b58beb71cb372e7f1517"
    signature = "3046022100" + "aa" * 32 + "022100" + "bb" * 32

    def statement(name="agent-2.0.zip", size="5000", sequence="20261213",
                  expires="2027-01-31T00:00:00Z", sig=signature, end="\n"):
        lines = ["orvane-release 1", f"package: {name}", f"size: {size}", f"sha256: {digest}",
                 f"sequence: {sequence}"] + ([f"expires: {expires}"] if expires else [])
        return "\n".join(lines + [f"signature: {sig}"]) + end

    seeds = {
        "expiring.txt": statement(),
        "forever.txt": statement(expires=None),
        "largest.txt": statement(size="18446744073709551615", sequence="18446744073709551615",
                                 expires="9999-12-31T23:59:59Z"),
        "leap-day.txt": statement(name="Agent-ROFS.ZIP", expires="2028-02-29T23:59:59Z"),
        "crlf.txt": statement().replace("\n", "\r\n"),
        "bad-date.txt": statement(expires="2027-02-29T00:00:00Z"),
        "bad-der.txt": statement(sig="300702020001020102"),
        "no-end.txt": statement(end=""),
    }
    folder = os.path.join(out, "release")
    os.makedirs(folder, exist_ok=True)
    for name, text in seeds.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(text.encode())


write_json()
write_zip()
write_deflate64()
write_der()
write_release()
