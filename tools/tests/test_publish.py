import subprocess
import sys
import tempfile
import unittest

from pathlib import Path

from cryptography.hazmat.primitives.asymmetric import ec

REPO = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "tools"))

from publisher import manifest, publish, signing, site_check  # noqa: E402

MIN_SERIAL = 1000
new_key = lambda: ec.generate_private_key(ec.SECP256R1())  # noqa: E731


def build_trusting(folder, keys):
    """A launcher build as CMake leaves it: the exe, and beside it the keys file for these keys."""
    pems = [folder / ("%d.pub.pem" % n) for n in range(len(keys))]
    for pem, key in zip(pems, keys):
        pem.write_text(publish._public_pem(key))
    (folder / "TolmekBrannLauncher.exe").write_bytes(b"today's launcher")
    (folder / "keys.cmake").write_text("include([[%s/cmake/manifest_public_key.cmake]])\nwrite_manifest_keys_file("
                                       "\"${PEMS}\" %d [[%s/TolmekBrannLauncher.keys]])\n" % (REPO, MIN_SERIAL, folder))
    subprocess.run(["cmake", "-DPEMS=" + ";".join(map(str, pems)), "-P", folder / "keys.cmake"], check=True, capture_output=True)
    return publish.read_build(folder / "TolmekBrannLauncher.exe")


class WhatCannotGoOut(unittest.TestCase):
    def test_refused_before_anything_is_uploaded(self):
        trusted, other = new_key(), new_key()
        with tempfile.TemporaryDirectory() as keyed, tempfile.TemporaryDirectory() as keyless:
            builds = {"keyed": build_trusting(Path(keyed), [trusted, new_key()]), "keyless": build_trusting(Path(keyless), [])}
            for build, key, serial, live, refused in [
                ("keyed", None, 2000, 0, "trusts manifest keys and no signing_key"),
                ("keyed", other, 2000, 0, "does not trust the signing key"),
                ("keyed", trusted, MIN_SERIAL - 1, 0, "below 1000, the lowest"),
                ("keyed", trusted, 2000, 2000, "not above the live manifest's serial 2000"),
                ("keyed", trusted, 2000, 1999, ""),
                ("keyless", None, 2000, 0, ""),
                ("keyless", other, 5, 0, ""),
            ]:
                with self.subTest(build=build, key=key, serial=serial, live=live):
                    found = " ".join(publish.refusals(builds[build], key, serial, live))
                    self.assertIn(refused, found) if refused else self.assertEqual(found, "")

    def test_rollback_signs_anew_above_the_live_serial_with_todays_launcher(self):
        key = new_key()
        with tempfile.TemporaryDirectory() as folder:
            build = build_trusting(Path(folder), [key])
            old = publish.signed_text([("aa" * 32, 5, "Brann.exe"), ("bb" * 32, 7, "tolmekbrannlauncher.exe")], key, 1500)
            data = publish.signed_text(publish.rollback_entries(old, build.exe), key, publish.new_serial(build, 1700))
            self.assertGreater(signing.signed_serial(data), 1700)
            self.assertEqual(publish.listed(data), {"Brann.exe": ("aa" * 32, 5), "TolmekBrannLauncher.exe": (
                manifest.file_digest(build.exe)[0], len(b"today's launcher"))})
            with publish.key_files(build) as keys:
                self.assertEqual(site_check.check(lambda r: [], data, verify=signing.load_public_keys(keys))[0], [])


if __name__ == "__main__":
    unittest.main()
