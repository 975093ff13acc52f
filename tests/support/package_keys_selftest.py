"""Checks cmake/package_keys.py, which compiles the package keys into a program: the table of
P-256 public keys as openssl writes them holds each key's X and Y in order, and every other
kind of file fails the build. Keys are made fresh with openssl. Run by ctest
(package_keys_selftest)."""
import os
import re
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
GENERATOR = os.path.join(ROOT, "cmake", "package_keys.py")


def openssl(*args):
    return subprocess.run(["openssl", *args], check=True, capture_output=True).stdout


def generate(work, *keys):
    out = os.path.join(work, "table.cpp")
    if os.path.exists(out):
        os.remove(out)
    run = subprocess.run([sys.executable, GENERATOR, out, "BuiltInPackageKeys", *keys],
                         capture_output=True, text=True)
    return run, (open(out).read() if os.path.exists(out) else None)


def table_points(source):
    """The bytes of each {X, Y} entry of a generated table, in order."""
    rows = re.findall(r"\{\{([^}]*)\},\s*\{([^}]*)\}\}", source)
    return [bytes(int(b, 16) for b in (x + "," + y).replace(" ", "").split(",")) for x, y in rows]


def main():
    failures = []
    with tempfile.TemporaryDirectory() as work:
        def path(name):
            return os.path.join(work, name)

        for name in ("a", "b"):
            openssl("ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", path(name + ".key"))
            openssl("ec", "-in", path(name + ".key"), "-pubout", "-out", path(name + ".pem"))
        openssl("ecparam", "-name", "secp384r1", "-genkey", "-noout", "-out", path("p384.key"))
        openssl("ec", "-in", path("p384.key"), "-pubout", "-out", path("p384.pem"))
        openssl("genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024",
                "-out", path("rsa.key"))
        openssl("pkey", "-in", path("rsa.key"), "-pubout", "-out", path("rsa.pem"))
        openssl("ec", "-in", path("a.key"), "-pubout", "-conv_form", "compressed",
                "-out", path("compressed.pem"))
        open(path("empty.pem"), "w").close()
        text = open(path("a.pem")).read()
        open(path("two.pem"), "w").write(text + open(path("b.pem")).read())
        open(path("garbled.pem"), "w").write(text.replace(text.splitlines()[1][:4], "!!!!", 1))

        run, source = generate(work, path("a.pem"), path("b.pem"))
        if run.returncode != 0:
            failures.append(f"two P-256 keys refused: {run.stderr}")
        else:
            expected = [openssl("ec", "-pubin", "-in", path(n + ".pem"), "-outform", "DER")[-64:]
                        for n in ("a", "b")]
            if table_points(source) != expected:
                failures.append(f"table does not hold the keys' points in order:\n{source}")
        run, source = generate(work)
        if run.returncode != 0 or table_points(source) != []:
            failures.append(f"no keys: {run.returncode} {source}")

        for bad in ("a.key", "p384.pem", "rsa.pem", "compressed.pem", "empty.pem", "two.pem",
                    "garbled.pem"):
            run, source = generate(work, path("a.pem"), path(bad))
            if run.returncode == 0 or source is not None:
                failures.append(f"{bad}: accepted")
            elif bad not in run.stderr:
                failures.append(f"{bad}: the message does not name the file: {run.stderr!r}")

    for failure in failures:
        print("FAIL:", failure)
    print("package_keys_selftest:", "failed" if failures else "passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
