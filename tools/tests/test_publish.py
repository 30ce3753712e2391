import os
import subprocess
import sys
import tempfile
import unittest

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ec

TOOLS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, TOOLS)

from publisher import manifest, publish, signing, site_check  # noqa: E402

MIN_SERIAL = 1000


def build_trusting(folder, keys):
    """A launcher build as CMake leaves it: the exe, and beside it the keys file for these keys."""
    pems = []
    for n, key in enumerate(keys):
        pems.append(os.path.join(folder, "%d.pub.pem" % n))
        with open(pems[-1], "wb") as f:
            f.write(key.public_key().public_bytes(serialization.Encoding.PEM,
                                                  serialization.PublicFormat.SubjectPublicKeyInfo))
    exe = os.path.join(folder, "TolmekBrannLauncher.exe")
    with open(exe, "wb") as f:
        f.write(b"today's launcher")
    script = os.path.join(folder, "keys.cmake")
    with open(script, "w") as f:
        f.write("include([[%s/cmake/manifest_public_key.cmake]])\n"
                "write_manifest_keys_file(\"${PEMS}\" %d [[%s.keys]])\n" % (os.path.dirname(TOOLS), MIN_SERIAL, exe[:-4]))
    subprocess.run(["cmake", "-DPEMS=" + ";".join(pems), "-P", script], check=True, capture_output=True)
    return publish.read_build(exe)


class WhatCannotGoOut(unittest.TestCase):
    def test_refused_before_anything_is_uploaded(self):
        trusted, other = ec.generate_private_key(ec.SECP256R1()), ec.generate_private_key(ec.SECP256R1())
        with tempfile.TemporaryDirectory() as keyed, tempfile.TemporaryDirectory() as keyless:
            builds = {"keyed": build_trusting(keyed, [trusted, ec.generate_private_key(ec.SECP256R1())]), "keyless": build_trusting(keyless, [])}
            for build, key, serial, live, refused in [
                ("keyed", None, 2000, 0, "trusts manifest keys and no signing_key"),
                ("keyed", "other", 2000, 0, "does not trust the signing key"),
                ("keyed", "trusted", MIN_SERIAL - 1, 0, "below 1000, the lowest"),
                ("keyed", "trusted", 2000, 2000, "not above the live manifest's serial 2000"),
                ("keyed", "trusted", 2000, 1999, None),
                ("keyless", None, 2000, 0, None),
                ("keyless", "other", 5, 0, None),
            ]:
                signing_key = {"trusted": trusted, "other": other, None: None}[key]
                found = " ".join(publish.refusals(builds[build], signing_key, serial, live))
                with self.subTest(build=build, key=key, serial=serial, live=live):
                    if refused:
                        self.assertIn(refused, found)
                    else:
                        self.assertEqual(found, "")

    def test_rollback_signs_anew_above_the_live_serial_with_todays_launcher(self):
        key = ec.generate_private_key(ec.SECP256R1())
        with tempfile.TemporaryDirectory() as folder:
            build = build_trusting(folder, [key])
            old = [("aa" * 32, 5, "Brann.exe"), ("bb" * 32, 7, "tolmekbrannlauncher.exe")]
            old_text = publish.signed_text(old, key, 1500)
            live_serial = 1700
            serial = publish.new_serial(build, live_serial)
            data = publish.signed_text(publish.rollback_entries(old_text, build.exe), key, serial)
            self.assertGreater(signing.signed_serial(data), live_serial)
            self.assertEqual(publish.listed(data), {
                "Brann.exe": ("aa" * 32, 5),
                "TolmekBrannLauncher.exe": (manifest.file_digest(build.exe)[0], len(b"today's launcher"))})
            problems, _, _ = site_check.check(lambda record: [], data, verify=publish._verifier(build))
            self.assertEqual(problems, [])


if __name__ == "__main__":
    unittest.main()
