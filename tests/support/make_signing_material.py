"""Makes the package signing material of the tests with openssl, fresh for each build:

- publisher.pem / publisher.pub.pem: the key pair the signed test build trusts;
- other.pem / other.pub.pem: a key pair it does not trust;
- message.bin, its SHA-256 (message.bin.sha256, raw bytes) and signatures of it made by
  `openssl dgst -sha256 -sign`: message.bin.sig (publisher), message.bin.other.sig (other);
- release statements made by scripts/sign-package.sh for agent-7.zip (random bytes):
  statements/publisher/ (sequence 42, expires 2030-01-01T00:00:00Z), statements/plain/
  (publisher, sequence 7, no expiry), statements/other/ (the other key, sequence 42), each
  holding agent-7.zip and agent-7.zip.release.

Usage: make_signing_material.py OUTPUT_DIR"""
import hashlib
import os
import shutil
import subprocess
import sys

SIGN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts",
                    "sign-package.sh")


def openssl(*args, data=None):
    return subprocess.run(["openssl", *args], input=data, check=True, capture_output=True).stdout


def make_key(out, name):
    private = os.path.join(out, name + ".pem")
    openssl("ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", private)
    openssl("ec", "-in", private, "-pubout", "-out", os.path.join(out, name + ".pub.pem"))
    return private


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    publisher = make_key(out, "publisher")
    other = make_key(out, "other")
    message = os.path.join(out, "message.bin")
    with open(message, "wb") as f:
        f.write(os.urandom(300 * 1024))
    with open(message + ".sha256", "wb") as f:
        f.write(hashlib.sha256(open(message, "rb").read()).digest())
    openssl("dgst", "-sha256", "-sign", publisher, "-out", message + ".sig", message)
    openssl("dgst", "-sha256", "-sign", other, "-out", message + ".other.sig", message)

    package = os.urandom(10000)
    for folder, key, args in (("publisher", publisher, ["42", "2030-01-01T00:00:00Z"]),
                              ("plain", publisher, ["7"]), ("other", other, ["42"])):
        where = os.path.join(out, "statements", folder)
        shutil.rmtree(where, ignore_errors=True)
        os.makedirs(where)
        path = os.path.join(where, "agent-7.zip")
        with open(path, "wb") as f:
            f.write(package)
        subprocess.run(["bash", SIGN, key, path, *args], check=True, capture_output=True)


if __name__ == "__main__":
    main()
