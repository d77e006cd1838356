#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into fuzz/corpus/<target>/ from real tools' output:
ssh-keygen keys of every type with and without a passphrase, ssh-keygen -s host certificates of
every authority type, real os-release files, and messages framed as the servers frame them.

Run it again only to refresh the seeds: `python3 fuzz/support/make_seeds.py` (needs ssh-keygen and
libsodium). Each file is named after what it holds; the inputs that once failed a target live in
fuzz/regressions/<target>/ instead and are never rewritten."""
import base64
import ctypes
import ctypes.util
import json
import os
import struct
import subprocess
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CORPUS = os.path.join(ROOT, "corpus")


def put(target, name, data):
    d = os.path.join(CORPUS, target)
    os.makedirs(d, exist_ok=True)
    if isinstance(data, str):
        data = data.encode()
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def u32(n):
    return struct.pack(">I", n)


def u64(n):
    return struct.pack(">Q", n)


def sstr(b):
    if isinstance(b, str):
        b = b.encode()
    return u32(len(b)) + b


KEY_TYPES = [("ed25519", []), ("ecdsa256", ["-t", "ecdsa", "-b", "256"]), ("ecdsa384", ["-t", "ecdsa", "-b", "384"]),
             ("ecdsa521", ["-t", "ecdsa", "-b", "521"]), ("rsa2048", ["-t", "rsa", "-b", "2048"]),
             ("dsa", ["-t", "dsa"])]


def keygen(tmp, name, args, passphrase=""):
    path = os.path.join(tmp, name)
    if not args:
        args = ["-t", "ed25519"]
    subprocess.run(["ssh-keygen", "-q", *args, "-N", passphrase, "-C", name + "@seed", "-f", path], check=True)
    return path


def pem_body(text):
    lines = [l for l in text.splitlines() if l and not l.startswith("-----")]
    return base64.b64decode("".join(lines))


def pub_blob(line):
    return base64.b64decode(line.split()[1])


def packet(payload, pad=4):
    pad = max(4, (8 - (5 + len(payload)) % 8) % 8)
    if pad < 4:
        pad += 8
    return u32(1 + len(payload) + pad) + bytes([pad]) + payload + b"\0" * pad


def main():
    tmp = tempfile.mkdtemp()
    keys = {}
    for name, args in KEY_TYPES:
        for pw in ("", "seed passphrase"):
            label = name + ("-encrypted" if pw else "")
            try:
                path = keygen(tmp, label, args, pw)
            except subprocess.CalledProcessError:
                continue
            text = open(path).read()
            pub = open(path + ".pub").read().strip()
            keys[label] = (path, text, pub)
            put("openssh_private_key", label + ".key", text)
            put("openssh_key_container", label + ".bin", pem_body(text))
            if not pw:
                put("public_key", label + "-line", b"\0" + pub.encode())
                put("public_key", label + "-blob", b"\1" + pub_blob(pub))
                fp = subprocess.run(["ssh-keygen", "-l", "-E", "sha256", "-f", path + ".pub"], check=True,
                                    capture_output=True, text=True).stdout.split()[1]
                put("public_key", label + "-fingerprint", b"\2" + fp.encode())
                put("public_key", label + "-base64", b"\3" + pub.split()[1].encode())

    # Host certificates: each key type signed by authorities of three types.
    host = keys["ed25519"][0]
    for ca_name in ("ed25519", "ecdsa256", "rsa2048"):
        ca = keys[ca_name][0]
        for key_name in ("ed25519", "ecdsa256", "rsa2048"):
            k = keygen(tmp, f"host-{key_name}-by-{ca_name}", dict(KEY_TYPES)[key_name])
            extra = ["-O", "critical:force-command=x"] if key_name == "rsa2048" and ca_name == "ed25519" else []
            subprocess.run(["ssh-keygen", "-q", "-s", ca, "-I", "seed", "-h", "-n", "h.example.com,*.example.org",
                            "-V", "20200101:20400101", *extra, k + ".pub"], check=True)
            blob = pub_blob(open(k + "-cert.pub").read())
            now = u64(1_800_000_000)
            hostname = b"h.example.com"
            put("host_certificate", f"{key_name}-by-{ca_name}", now + bytes([len(hostname)]) + hostname + blob)
            if key_name == "ed25519":
                certs_by_ca = blob
    # A user certificate, and one with a wildcard principal.
    subprocess.run(["ssh-keygen", "-q", "-s", keys["ed25519"][0], "-I", "user", "-n", "alice", host + ".pub"],
                   check=True)
    user_cert = pub_blob(open(host + "-cert.pub").read())
    put("host_certificate", "user-certificate", u64(1_800_000_000) + b"\x01h" + user_cert)
    subprocess.run(["ssh-keygen", "-q", "-s", keys["ed25519"][0], "-I", "w", "-h", "-n", "*", host + ".pub"], check=True)
    wildcard_cert = pub_blob(open(host + "-cert.pub").read())
    put("host_certificate", "wildcard-principal", u64(1_800_000_000) + b"\x01h" + wildcard_cert)

    # The probe: version lines, the server's KEXINIT, its ECDH reply with a certificate.
    def kexinit(kex, hostkeys):
        p = bytes([20]) + b"\x11" * 16 + sstr(kex) + sstr(hostkeys)
        for _ in range(6):
            p += sstr("aes128-ctr")
        return p + sstr("") + sstr("") + b"\0" + u32(0)

    ed_cert = None
    for name in os.listdir(tmp):
        if name.startswith("host-ed25519-by-ed25519") and name.endswith("-cert.pub"):
            ed_cert = pub_blob(open(os.path.join(tmp, name)).read())
    reply = bytes([31]) + sstr(ed_cert) + sstr(b"\x09" * 32) + sstr(sstr("ssh-ed25519") + sstr(b"\0" * 64))
    transcript = (b"SSH-2.0-OpenSSH_9.2p1 Debian-2+deb12u10\r\n" +
                  packet(kexinit("curve25519-sha256,ecdh-sha2-nistp256",
                                 "ssh-ed25519-cert-v01@openssh.com,ssh-ed25519")) + packet(reply))
    put("probe_reply", "openssh-ed25519-certificate", transcript)
    put("probe_reply", "banner-lines-first", b"hello\r\nwelcome\r\n" + transcript)
    put("probe_reply", "no-certificate-offered",
        b"SSH-2.0-x\r\n" + packet(kexinit("curve25519-sha256", "ssh-ed25519,rsa-sha2-512")))
    put("probe_reply", "disconnect", b"SSH-2.0-x\r\n" + packet(bytes([1]) + u32(2) + sstr("bye") + sstr("")))

    # The agent's identities answer: real key blobs with their comments.
    ids = [pub_blob(keys[k][2]) for k in ("ed25519", "ecdsa256", "rsa2048")]
    answer = bytes([12]) + u32(len(ids) + 1)
    for i, b in enumerate(ids):
        answer += sstr(b) + sstr(f"key{i}@seed")
    answer += sstr(user_cert) + sstr("certificate")
    put("agent_identities", "three-keys-and-a-certificate", answer)
    put("agent_identities", "empty", bytes([12]) + u32(0))
    put("agent_identities", "failure", bytes([5]))

    # SOCKS5 clients: 1 byte (bit 0: the channel opens), then pieces (length, bytes).
    def pieces(*ps):
        out = b""
        for p in ps:
            out += bytes([len(p)]) + p
        return out

    greeting = b"\x05\x01\x00"
    put("socks5", "ipv4", b"\x01" + pieces(greeting, b"\x05\x01\x00\x01\x7f\x00\x00\x01\x00\x16", b"payload"))
    put("socks5", "domain", b"\x01" + pieces(greeting + b"\x05\x01\x00\x03\x0bexample.com\x01\xbb"))
    put("socks5", "ipv6-refused",
        b"\x00" + pieces(greeting, b"\x05\x01\x00\x04" + b"\x20\x01\x0d\xb8" + b"\0" * 11 + b"\x01" + b"\x00\x50"))
    put("socks5", "auth-only", b"\x01" + pieces(b"\x05\x01\x02"))
    put("socks5", "bind", b"\x01" + pieces(greeting, b"\x05\x02\x00\x01\x7f\x00\x00\x01\x00\x16"))

    # The identity key file, plain and sealed (Argon2id with small costs, as the real file but cheap).
    secret = bytes(range(64))
    plain = '{\n  "protection": "none",\n  "version": 1,\n  "secret": "' + secret.hex() + '"\n}'
    put("identity_key_file", "plain", plain)
    sodium = ctypes.CDLL(ctypes.util.find_library("sodium"))
    assert sodium.sodium_init() >= 0
    salt, nonce, pw = b"\x42" * 16, b"\x24" * 12, b"correct horse"
    key = ctypes.create_string_buffer(32)
    assert sodium.crypto_pwhash_argon2id(key, ctypes.c_ulonglong(32), pw, ctypes.c_ulonglong(len(pw)), salt,
                                         ctypes.c_ulonglong(1), ctypes.c_size_t(8 * 1024), 2) == 0
    ad = b"brindlecrest-identity-v1"
    ct = ctypes.create_string_buffer(64 + 16)
    ct_len = ctypes.c_ulonglong(0)
    assert sodium.crypto_aead_chacha20poly1305_ietf_encrypt(ct, ctypes.byref(ct_len), secret, ctypes.c_ulonglong(64),
                                                            ad, ctypes.c_ulonglong(len(ad)), None, nonce, key) == 0
    sealed = ('{\n  "protection": "argon2id",\n  "version": 1,\n  "kdf": {\n    "m_kib": 8,\n    "t": 1,\n'
              '    "p": 1\n  },\n  "salt": "' + salt.hex() + '",\n  "nonce": "' + nonce.hex() +
              '",\n  "ciphertext": "' + ct.raw[:ct_len.value].hex() + '"\n}')
    put("identity_key_file", "sealed-cheap", sealed)
    put("identity_key_file", "sealed-default-cost", sealed.replace('"m_kib": 8', '"m_kib": 65536').replace(
        '"t": 1', '"t": 3'))

    # Strict JSON: the key files and objects of every value kind.
    put("strict_json", "plain-key-file", plain)
    put("strict_json", "sealed-key-file", sealed)
    put("strict_json", "every-kind",
        '{"s":"a\\u00e9\\ud83d\\ude00\\n","n":4294967295,"f":-1.5e3,"t":true,"x":null,"a":[1,[2,{"b":[]}]],'
        '"o":{}}')
    put("strict_json", "duplicates", '{"a":1,"b":2,"a":"three"}')
    put("strict_json", "empty", "{}")

    # Command arguments: bodies as the page sends them.
    for name, body in {
        "connection": {"name": "web", "host": "h.example.com", "port": 22, "tagIds": ["t1"], "password": "pw"},
        "term-size": {"id": "s1", "size": {"cols": 80, "rows": 24}, "cols": [120, 40]},
        "wrong-types": {"name": 5, "id": None, "size": "big", "channel": {"__channel": 1}, "flag": "yes"},
        "numbers": {"n": 18446744073709551615, "m": -9223372036854775808, "x": 1.5, "cols": 4294967296},
    }.items():
        put("command_args", name, json.dumps(body))
    put("command_args", "array-body", "[1,2,3]")

    # Text forms: first byte 0 hex, 1 HLC, 2 UTF-8, 3 the visible form.
    put("text_forms", "hex", b"\0" + b"00ff10AbcD")
    put("text_forms", "hlc", b"\1" + b"0191a2b3c4d5-0001-node01")
    put("text_forms", "utf8", b"\2" + "caf\u00e9 \U0001F600 \u2028".encode())
    put("text_forms", "visible", b"\3" + b"line\r\nnext\x1b[31m\xc2\x9b\xe2\x80\xae tab\t\xff end")

    # os-release: uname output, then the file, as real systems print them.
    for name, text in {
        "debian": 'Linux\nPRETTY_NAME="Debian GNU/Linux 12 (bookworm)"\nNAME="Debian GNU/Linux"\nID=debian\n',
        "ubuntu": 'Linux\nNAME="Ubuntu"\nVERSION="22.04.4 LTS (Jammy Jellyfish)"\nID=ubuntu\nID_LIKE=debian\n'
                  'PRETTY_NAME="Ubuntu 22.04.4 LTS"\n',
        "rocky": 'Linux\nNAME="Rocky Linux"\nID="rocky"\nID_LIKE="rhel centos fedora"\nPRETTY_NAME="Rocky Linux 9.3"\n',
        "macos": "Darwin\ncat: /etc/os-release: No such file or directory\n",
        "freebsd": "FreeBSD\n",
    }.items():
        put("os_release", name, b"\0" + text.encode())
    put("os_release", "windows", bytes([46]) + b"'uname' is not recognized as an internal command")
    with open("/etc/os-release", "rb") as f:
        put("os_release", "this-machine", b"\0Linux\n" + f.read())

    # The SFTP engine: scripts of the target's own form (see fuzz/sftp_engine.cpp). Each delivered
    # packet is followed by its cut size (0: whole) and the way it is handed over.
    whole = b"\0\0"

    def version(ext_bits):
        return bytes([1, 3, ext_bits]) + whole

    def reply(type_index, asked, body):  # asked: which request, in the order they were sent
        return bytes([0, type_index, asked]) + struct.pack(">H", len(body)) + body + whole

    def status(asked, code, text=""):
        return reply(1, asked, u32(code) + sstr(text) + sstr(""))

    def request(op, path=b"/f", perm=0):
        return bytes([4, len(path)]) + path + bytes([perm, op])

    attrs = u32(0x0000000F) + u64(1234) + u32(1000) + u32(1000) + u32(0o100644) + u32(1) + u32(2)
    drain = bytes([5])
    limits_reply = bytes([2, 1, 0]) + (bytes([0x40]) + u32(65536)) * 3 + bytes([0x10]) + whole
    script = version(1 | 2 | 4) + drain + limits_reply  # asked 0: the limits request
    script += request(1) + drain + reply(5, 1, attrs)  # asked 1: stat
    script += request(5) + drain + reply(2, 2, sstr(b"handle-1"))  # asked 2: open
    # The reader on that handle (no size hint, offset 0), asking for up to 4096 bytes.
    script += bytes([7, 0, 0, 0, 0, 0x10, 0x00]) + drain
    script += reply(3, 3, sstr(b"x" * 300)) + reply(3, 4, b"") + status(5, 1, "eof")
    script += bytes([6, 0xFF, 0xFF])  # time passes
    put("sftp_engine", "limits-stat-open-read", script)

    # No limits extension; a writer (new, handle from the input, offset 0) writes 64 bytes and
    # finishes; the write is acknowledged, the close fails.
    script = version(4) + drain + bytes([8, 0xF0, 1]) + b"h" + b"\0\0" + bytes([0, 0x10, 1]) + drain
    script += status(0, 0) + bytes([8, 1, 0, 0, 0]) + drain + status(1, 4, "failure")
    put("sftp_engine", "no-limits-write-finish", script)

    script = version(1 | 2) + drain + limits_reply + request(16, b"/") + drain + reply(2, 1, sstr(b"d")) + drain
    script += reply(4, 2, u32(2) + sstr("a") + sstr("-rw a") + attrs + sstr("b") + sstr("drwx b") + u32(0)) + drain
    script += status(3, 1) + drain + status(4, 0)
    put("sftp_engine", "read-dir-names", script)
    put("sftp_engine", "version-2-refused", bytes([1, 2, 0]) + whole + drain)
    put("sftp_engine", "oversized-packet",
        version(4) + drain + bytes([3, 0, 9]) + u32(0x7FFFFFFF) + bytes([104, 0, 0, 0, 1]) + whole)
    put("sftp_engine", "timeout-then-late-handle",
        version(4) + drain + request(5) + drain + bytes([6, 0x3F, 0xFF]) + reply(2, 0, sstr(b"late")) + drain)

if __name__ == "__main__":
    main()
