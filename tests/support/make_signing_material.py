"""Makes the package signing material of the tests with openssl, fresh for each build:

- publisher.pem / publisher.pub.pem: the key pair the signed test build trusts;
- other.pem / other.pub.pem: a key pair it does not trust;
- message.bin, its SHA-256 (message.bin.sha256, raw bytes) and signatures of it made by
  `openssl dgst -sha256 -sign`: message.bin.sig (publisher), message.bin.other.sig (other).

Usage: make_signing_material.py OUTPUT_DIR"""
import hashlib
import os
import subprocess
import sys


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


if __name__ == "__main__":
    main()
