#!/usr/bin/env python3
"""Publish a game folder for the launcher.

    python3 tools/make_manifest.py GAME_DIR OUT_DIR [--previous OLD_OUT_DIR] [--sign KEY.pem [--min-serial N]]
    python3 tools/make_manifest.py --new-key DIR

writes OUT_DIR/launcher/manifest.txt and OUT_DIR/launcher/files/<path>, ready
to upload as static files.  Each manifest line is
"<sha256 hex> <size in bytes> <path>\\n", sorted by the UTF-8 bytes of the path.
With --sign the manifest ends in "#serial <N>\\n#signature <base64>\\n": N is
the signing time in seconds since 1970 (UTC), or the previous publication's
serial plus 1 when that is higher, and at least --min-serial N (the lowest
serial of the launcher that ships), and the signature is an ECDSA P-256
signature (r then s, 32 bytes each) over the SHA-256 of every byte before its
line, made with the private key in KEY.pem.  A keyed launcher never acts on a
manifest of a lower serial than one it has acted on.  --new-key writes such a
key pair to DIR/manifest-key.pem (the private key, for its owner only) and
DIR/manifest-key.pub.pem (the public key the launcher is built with).

With --previous, files unchanged since that publication, and intact in it,
are hard-linked from it instead of copied (OLD_OUT_DIR may be OUT_DIR itself),
and what a player on the previous version will download is printed.

Nothing is written when any file could not be installed by the launcher on
Windows, also for a player with a long profile folder name; every such path is
named on stderr and the exit status is 1.
"""

import argparse
import os
import sys

# The publisher package beside this file, wherever the two were copied together.
sys.path.insert(0, os.path.dirname(os.path.realpath(__file__)))

from publisher.manifest import (Refused, changes, game_warnings, make_publication,  # noqa: E402
                                old_wine_warnings, read_manifest, show)
from publisher.signing import (load_signing_key, new_key, next_serial,  # noqa: E402
                               refuse_unsigned_after_signed, serial_argument)


def main(argv=None):
    parser = argparse.ArgumentParser(
        prog="make_manifest.py",
        description="Write OUT_DIR/launcher/manifest.txt and OUT_DIR/launcher/files/ "
                    "from the files of GAME_DIR.")
    parser.add_argument("game_dir", metavar="GAME_DIR", nargs="?")
    parser.add_argument("out_dir", metavar="OUT_DIR", nargs="?")
    parser.add_argument("--previous", metavar="OLD_OUT_DIR",
                        help="the previous publication: link its unchanged files and "
                             "report what players will download")
    parser.add_argument("--sign", metavar="KEY.pem",
                        help="sign the manifest with this ECDSA P-256 private key")
    parser.add_argument("--min-serial", metavar="N", type=serial_argument,
                        help="with --sign, a serial of at least N (the lowest the launcher "
                             "accepts, as scripts/release prints it)")
    parser.add_argument("--new-key", metavar="DIR",
                        help="only write a new key pair for --sign into DIR")
    args = parser.parse_args(argv)
    if args.new_key is not None:
        if (args.game_dir, args.sign, args.previous, args.min_serial) != (None,) * 4:
            parser.error("--new-key takes no other argument")
        return _main_new_key(args.new_key)
    if args.out_dir is None:
        parser.error("GAME_DIR and OUT_DIR are required")
    if args.min_serial is not None and args.sign is None:
        parser.error("--min-serial needs --sign")
    try:
        old = read_manifest(args.previous) if args.previous is not None else None
        signing_key = load_signing_key(args.sign) if args.sign is not None else None
        serial = None
        if signing_key is not None:
            serial = max(next_serial(args.previous), args.min_serial or 0)
        else:
            refuse_unsigned_after_signed(args.previous)
        entries = make_publication(args.game_dir, args.out_dir, args.previous, signing_key, serial)
    except Refused as e:
        for path, reason in e.problems:
            print("make_manifest: %s: %s" % (show(path), reason), file=sys.stderr)
        print("make_manifest: nothing written", file=sys.stderr)
        return 1
    except OSError as e:
        print("make_manifest: %s" % e, file=sys.stderr)
        print("make_manifest: nothing written", file=sys.stderr)
        return 1
    total = sum(size for _, size, _ in entries)
    print("make_manifest: %d file(s), %d bytes -> %s%s"
          % (len(entries), total, os.path.join(args.out_dir, "launcher"),
             ", signed" if signing_key is not None else ""))
    if signing_key is not None and args.previous is None:
        # No publication vouches for it: a second machine or a clock that ran ahead can lie below
        # what players hold, and they would refuse it.
        print("make_manifest: serial %d comes from %s; before uploading, compare it with the live one: "
              "python3 tools/check_site.py --public-key KEY --root %s URL"
              % (serial, "--min-serial" if serial == args.min_serial else "this machine's clock",
                 os.path.join(args.out_dir, "launcher", "")))
    for warning in game_warnings(entries) + old_wine_warnings(entries):
        print("make_manifest: warning: %s" % warning, file=sys.stderr)
    if old is not None:
        added, changed, removed = changes(old, entries)
        sizes = {rel: size for _, size, rel in entries}
        for label, paths in (("added", added), ("changed", changed)):
            for rel in paths:
                print("  %s: %s (%d bytes)" % (label, show(rel), sizes[rel]))
        for rel in removed:
            print("  no longer listed: %s" % show(rel))
        print("make_manifest: since the previous publication %d added, %d changed, "
              "%d no longer listed; a player on it downloads %d bytes"
              % (len(added), len(changed), len(removed),
                 sum(sizes[rel] for rel in added + changed)))
    return 0


def _main_new_key(folder):
    try:
        private_path, public_path = new_key(folder)
    except Refused as e:
        for path, reason in e.problems:
            print("make_manifest: %s: %s" % (show(path), reason), file=sys.stderr)
        return 1
    except OSError as e:
        print("make_manifest: %s" % e, file=sys.stderr)
        return 1
    print("make_manifest: private key %s (keep it off the update server), public key %s"
          % (private_path, public_path))
    return 0


if __name__ == "__main__":
    sys.exit(main())
