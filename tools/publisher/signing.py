"""Manifest keys, signatures and serials.

A signed manifest ends in "#serial <N>\\n#signature <base64>\\n": the signature
is an ECDSA P-256 signature (r then s, 32 bytes each) over the SHA-256 of every
byte before its line.  A keyed launcher never acts on a manifest of a lower
serial than one it has acted on.  cryptography is imported only where a key is
used, so that unsigned publishing and checking need nothing beyond Python."""

import argparse
import base64
import os
import re
import time

from .manifest import Refused

SERIAL_PREFIX = b"#serial"
SIGNATURE_PREFIX = b"#signature "
LARGEST_SERIAL = 2 ** 63 - 1
DAY = 24 * 60 * 60

PRIVATE_KEY_NAME = "manifest-key.pem"
PUBLIC_KEY_NAME = "manifest-key.pub.pem"


class UnusableKey(Exception):
    """A public key given to check against can't be used; the message says why."""


def manifest_serial(data):
    """N of the manifest's one "#serial N" line, 0 when it has none; raises ValueError
    when it has more than one, or one the launcher would not read."""
    lines = [line[:-1] if line.endswith(b"\r") else line
             for line in data.split(b"\n") if line.startswith(SERIAL_PREFIX)]
    if not lines:
        return 0
    if len(lines) > 1:
        raise ValueError("more than one %s line" % SERIAL_PREFIX.decode())
    number = lines[0][len(SERIAL_PREFIX):]
    if not re.fullmatch(rb" [1-9][0-9]*", number) or int(number) > LARGEST_SERIAL:
        raise ValueError("%r is not \"%s N\" with N from 1 to 2^63-1"
                         % (lines[0], SERIAL_PREFIX.decode()))
    return int(number)


def _previous_manifest(previous_dir):
    """(path, bytes) of the previous publication's manifest; raises Refused."""
    path = os.path.join(previous_dir, "launcher", "manifest.txt")
    try:
        with open(path, "rb") as f:
            return path, f.read()
    except OSError as e:
        raise Refused([(path, "can't read the previous manifest: %s" % e.strerror)])


def refuse_unsigned_after_signed(previous_dir):
    """Raises Refused when the previous publication is signed: players whose launcher
    trusts a key would refuse an unsigned one, every update from then on."""
    if previous_dir is None:
        return
    path, data = _previous_manifest(previous_dir)
    if split_signature(data)[1] is not None:
        raise Refused([(path, "the previous publication is signed, and keyed launchers refuse every "
                              "unsigned manifest: sign this one too (--sign KEY)")])


def next_serial(previous_dir):
    """The serial of a manifest signed now: the time in seconds since 1970 (UTC),
    or the previous publication's serial plus 1 when that is higher; raises Refused."""
    previous = 0
    if previous_dir is not None:
        path, data = _previous_manifest(previous_dir)
        try:
            previous = manifest_serial(data)
        except ValueError as e:
            raise Refused([(path, str(e))])
    serial = max(int(time.time()), previous + 1)
    if serial > LARGEST_SERIAL:
        raise Refused([(previous_dir, "the previous serial is the largest there can be")])
    return serial


def serial_argument(text):
    """An option's serial: 1 to 2^63-1 in decimal, as the launcher reads one."""
    if not re.fullmatch(r"[1-9][0-9]*", text) or int(text) > LARGEST_SERIAL:
        raise argparse.ArgumentTypeError("%r is not a serial from 1 to 2^63-1" % text)
    return int(text)


def load_signing_key(path):
    """The ECDSA P-256 private key in the PEM file at path; raises Refused."""
    from cryptography.hazmat.primitives import serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    try:
        with open(path, "rb") as f:
            key = serialization.load_pem_private_key(f.read(), password=None)
    except OSError as e:
        raise Refused([(path, "can't read: %s" % e.strerror)])
    except (ValueError, TypeError):
        key = None
    if not (isinstance(key, ec.EllipticCurvePrivateKey) and isinstance(key.curve, ec.SECP256R1)):
        raise Refused([(path, "is not an unencrypted ECDSA P-256 private key in PEM form")])
    return key


def signature_line(text, key):
    """The last line of a signed manifest whose bytes before it are text."""
    from cryptography.hazmat.primitives import hashes
    from cryptography.hazmat.primitives.asymmetric import ec, utils
    r, s = utils.decode_dss_signature(key.sign(text, ec.ECDSA(hashes.SHA256())))
    return SIGNATURE_PREFIX + base64.b64encode(r.to_bytes(32, "big") + s.to_bytes(32, "big")) + b"\n"


def signed_manifest(text, key, serial):
    """text followed by its serial line and the signature over both."""
    text += b"%s %d\n" % (SERIAL_PREFIX, serial)
    return text + signature_line(text, key)


def new_key(folder):
    """Write a new key pair into folder, never over an existing key; raises Refused, OSError."""
    from cryptography.hazmat.primitives import serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    private_path = os.path.join(folder, PRIVATE_KEY_NAME)
    public_path = os.path.join(folder, PUBLIC_KEY_NAME)
    taken = [p for p in (private_path, public_path) if os.path.lexists(p)]
    if taken:
        raise Refused([(p, "exists; a key is never replaced") for p in taken])
    key = ec.generate_private_key(ec.SECP256R1())
    os.makedirs(folder, mode=0o700, exist_ok=True)
    # Created with owner-only permissions, so the key is never readable by others, not even briefly.
    descriptor = os.open(private_path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    with os.fdopen(descriptor, "wb") as f:
        f.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                  serialization.NoEncryption()))
    with open(public_path, "xb") as f:
        f.write(key.public_key().public_bytes(serialization.Encoding.PEM,
                                              serialization.PublicFormat.SubjectPublicKeyInfo))
    return private_path, public_path


def split_signature(data):
    """(signed bytes, signature line's text) or (data, None) when unsigned."""
    body = data[:-1] if data.endswith(b"\n") else data
    body = body[:-1] if body.endswith(b"\r") else body
    start = body.rfind(b"\n") + 1
    if not body[start:].startswith(SIGNATURE_PREFIX):
        return data, None
    return data[:start], body[start + len(SIGNATURE_PREFIX):]


def serial_problem(signed):
    """Why a keyed launcher would refuse the signed part's serial, or None."""
    try:
        if manifest_serial(signed):
            return None
        reason = "no \"#serial N\" line"
    except ValueError as e:
        reason = str(e)
    return reason + "; a keyed launcher refuses it"


def signed_serial(data):
    """The serial in the signed part of a manifest, 0 when it has none a keyed launcher reads."""
    try:
        return manifest_serial(split_signature(data)[0])
    except ValueError:
        return 0


def serial_findings(data, live, min_serial, now, clock):
    """[(warning?, what)] about a serial that keyed players would refuse, now or at every later
    publication: below min_serial, more than a day after now (the time of clock, named), or not
    above the live manifest's (live: its bytes when data is a new manifest, None when there is
    none to compare with)."""
    serial = signed_serial(data)
    if not serial:
        return []  # serial_problem says why
    findings = []
    if min_serial is not None and serial < min_serial:
        findings.append((False, "serial %d is below %d, the lowest the launcher accepts: it "
                         "refuses this manifest" % (serial, min_serial)))
    if serial > now + DAY:
        findings.append((False, "serial %d is more than a day ahead of %s: one of them is wrong, "
                         "and once players hold it, every later publication must be above it"
                         % (serial, clock)))
    live_serial = signed_serial(live) if live is not None and live != data else 0
    if serial < live_serial:
        findings.append((False, "serial %d is not above the live manifest's serial %d: players "
                         "who have the live one refuse it" % (serial, live_serial)))
    elif serial == live_serial:
        # Players accept an equal serial, so nothing stops the live manifest from coming back.
        findings.append((True, "serial %d is the live manifest's serial too: players who hold the "
                         "live one accept this one, and would accept the live one again if it were "
                         "served in its place (publish with --previous for a higher serial)"
                         % serial))
    return findings


def load_public_keys(paths):
    """A verify(signed, signature text) function that any of the keys satisfies; raises
    UnusableKey."""
    keys = [_load_public_key(path) for path in paths]

    def verify(signed, text):
        try:
            raw = base64.b64decode(text, validate=True)
        except ValueError:
            return "signature is not base64"
        if len(raw) != 64:
            return "signature is %d bytes, not 64" % len(raw)
        r, s = int.from_bytes(raw[:32], "big"), int.from_bytes(raw[32:], "big")
        if any(_key_verifies(key, signed, r, s) for key in keys):
            return None
        # A changed byte and another key's signature look the same.
        return "signed by none of the keys given"

    return verify


def _key_verifies(key, signed, r, s):
    from cryptography.exceptions import InvalidSignature
    from cryptography.hazmat.primitives import hashes
    from cryptography.hazmat.primitives.asymmetric import ec, utils
    try:
        key.verify(utils.encode_dss_signature(r, s), signed, ec.ECDSA(hashes.SHA256()))
    except InvalidSignature:
        return False
    return True


def _load_public_key(path):
    """The ECDSA P-256 public key in the PEM file at path; raises UnusableKey."""
    try:
        from cryptography.hazmat.primitives import serialization
        from cryptography.hazmat.primitives.asymmetric import ec
    except ImportError:
        raise UnusableKey("--public-key needs the Python module 'cryptography' "
                          "(on Debian: apt-get install python3-cryptography)")
    try:
        with open(path, "rb") as f:
            key = serialization.load_pem_public_key(f.read())
    except (OSError, ValueError) as e:
        raise UnusableKey("can't read the public key %s: %s" % (path, e))
    if not isinstance(key, ec.EllipticCurvePublicKey) or key.curve.name != "secp256r1":
        raise UnusableKey("%s is not an ECDSA P-256 public key" % path)
    return key
