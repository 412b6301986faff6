#!/usr/bin/env python3
"""The test signer of release indexes: makes a pair of release keys and signs files as the
publisher does, in OpenSSH's SSHSIG format.

  releasesign.py keygen DIR
      DIR/ed25519 (and .pub) from ssh-keygen; DIR/sk.pem, a P-256 key, with DIR/sk.pub, its
      public half framed as an OpenSSH security-key key (application "ssh:"); DIR/authorized_keys
      with both public keys, the security-key one first.
  releasesign.py sign KEY NAMESPACE FILE [--flags N] [--counter N]
      prints the armoured signature of FILE. KEY is DIR/ed25519 (signed by ssh-keygen -Y sign)
      or DIR/sk.pem (the security-key message signed by openssl, the blob framed here); --flags
      is the security-key flags byte (1, user presence, unless given).
  releasesign.py batch
      signs many at one start: each line of standard input a JSON object {"key", "namespace",
      "data" (base64), "flags" (optional)}, each line of output the signature as a JSON string.

Standard library only, plus the ssh-keygen and openssl programs.
"""

import base64
import hashlib
import json
import os
import struct
import subprocess
import sys
import tempfile

SK_TYPE = b"sk-ecdsa-sha2-nistp256@openssh.com"
SK_APPLICATION = b"ssh:"


def string(b):
    return struct.pack(">I", len(b)) + b


def mpint(n):
    b = n.to_bytes((n.bit_length() + 7) // 8, "big") if n else b""
    if b and b[0] & 0x80:
        b = b"\x00" + b
    return string(b)


def read_strings(blob):
    out = []
    while blob:
        (n,) = struct.unpack(">I", blob[:4])
        out.append(blob[4 : 4 + n])
        blob = blob[4 + n :]
    return out


def der_ecdsa(der):
    """(r, s) of a DER ECDSA-Sig-Value."""

    def item(b, tag):
        if b[0] != tag:
            raise ValueError("bad DER")
        n, i = b[1], 2
        if n & 0x80:
            k = n & 0x7F
            n, i = int.from_bytes(b[2 : 2 + k], "big"), 2 + k
        return b[i : i + n], b[i + n :]

    seq, _ = item(der, 0x30)
    r, rest = item(seq, 0x02)
    s, _ = item(rest, 0x02)
    return int.from_bytes(r, "big"), int.from_bytes(s, "big")


def armour(blob):
    text = base64.b64encode(blob).decode()
    lines = [text[i : i + 70] for i in range(0, len(text), 70)]
    return "-----BEGIN SSH SIGNATURE-----\n" + "\n".join(lines) + "\n-----END SSH SIGNATURE-----\n"


def sk_public_blob(pem_path):
    der = subprocess.run(
        ["openssl", "ec", "-in", pem_path, "-pubout", "-outform", "DER"],
        check=True,
        capture_output=True,
    ).stdout
    point = der[-65:]
    if point[0] != 4:
        raise ValueError("not an uncompressed P-256 point")
    return string(SK_TYPE) + string(b"nistp256") + string(point) + string(SK_APPLICATION)


def keygen(folder):
    os.makedirs(folder, exist_ok=True)
    ed = os.path.join(folder, "ed25519")
    for p in (ed, ed + ".pub"):
        if os.path.exists(p):
            os.remove(p)
    subprocess.run(
        ["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "zantrobel-test-release-ed25519", "-f", ed],
        check=True,
    )
    sk = os.path.join(folder, "sk.pem")
    subprocess.run(
        ["openssl", "ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", sk],
        check=True,
        capture_output=True,
    )
    os.chmod(sk, 0o600)
    sk_line = SK_TYPE.decode() + " " + base64.b64encode(sk_public_blob(sk)).decode() + " zantrobel-test-release-sk\n"
    with open(os.path.join(folder, "sk.pub"), "w") as f:
        f.write(sk_line)
    with open(ed + ".pub") as f:
        ed_line = f.read()
    with open(os.path.join(folder, "authorized_keys"), "w") as f:
        f.write(sk_line + ed_line)


def signed_data(namespace, data):
    return b"SSHSIG" + string(namespace) + string(b"") + string(b"sha512") + string(hashlib.sha512(data).digest())


def sign_sk(pem_path, namespace, data, flags, counter):
    pub = sk_public_blob(pem_path)
    message = (
        hashlib.sha256(SK_APPLICATION).digest()
        + bytes([flags])
        + struct.pack(">I", counter)
        + hashlib.sha256(signed_data(namespace, data)).digest()
    )
    der = subprocess.run(
        ["openssl", "dgst", "-sha256", "-sign", pem_path], input=message, check=True, capture_output=True
    ).stdout
    r, s = der_ecdsa(der)
    sig = string(SK_TYPE) + string(mpint(r) + mpint(s)) + bytes([flags]) + struct.pack(">I", counter)
    blob = b"SSHSIG" + struct.pack(">I", 1) + string(pub) + string(namespace) + string(b"") + string(b"sha512") + string(sig)
    return armour(blob)


def sign_ed25519(key, namespace, data):
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "data")
        with open(path, "wb") as f:
            f.write(data)
        subprocess.run(
            ["ssh-keygen", "-q", "-Y", "sign", "-f", key, "-n", namespace.decode(), path],
            check=True,
            capture_output=True,
        )
        with open(path + ".sig") as f:
            return f.read()


def sign(key, namespace, data, flags=1, counter=7):
    """The armoured signature of data (bytes) in namespace (text) with the key at that path."""
    ns = namespace.encode()
    if key.endswith(".pem"):
        return sign_sk(key, ns, data, flags, counter)
    return sign_ed25519(key, ns, data)


def main(argv):
    if len(argv) == 2 and argv[0] == "keygen":
        keygen(argv[1])
        return 0
    if len(argv) >= 4 and argv[0] == "sign":
        key, namespace, path = argv[1:4]
        opts = dict(zip(argv[4::2], argv[5::2]))
        with open(path, "rb") as f:
            data = f.read()
        sys.stdout.write(sign(key, namespace, data, int(opts.get("--flags", "1")), int(opts.get("--counter", "7"))))
        return 0
    if argv == ["batch"]:
        for line in sys.stdin:
            if not line.strip():
                continue
            r = json.loads(line)
            sig = sign(r["key"], r["namespace"], base64.b64decode(r["data"]), int(r.get("flags", 1)))
            sys.stdout.write(json.dumps(sig) + "\n")
        return 0
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
