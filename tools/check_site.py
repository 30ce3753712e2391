#!/usr/bin/env python3
"""Check an update site the way the launcher will use it.

    python3 tools/check_site.py [--full] [--manifest FILE] [--public-key KEY ... [--min-serial N]] URL
    python3 tools/check_site.py [--full] --root FOLDER [--public-key KEY ... [--min-serial N] [URL]]

URL is the site's base, e.g. https://atualizacao.tolmekbrann.com.br/launcher/.
Every file the manifest lists must answer 200 at URL + "files/" + its
percent-encoded path with the listed size (and, with --full, the listed
SHA-256).  The manifest must list Brann.exe, and the site must offer TLS 1.2,
the highest version the launcher's platform speaks.  The manifest and the files
must make a shared cache (a CDN's edge) ask the site before it serves them a
minute after they were fetched, and must not be sent encoded.  --root reads a
publication's folder (OUT_DIR/launcher/, or a version folder on the server)
instead, everything but TLS and headers.  Each problem is printed as "path:
what is wrong", one shared by several files once with their count; warnings
read "path: warning: ...".  The exit status is 0 when there is no problem, 1 on
any and 2 when the manifest can't be read.

With --public-key the manifest must be signed with one of the keys given and
carry a serial that keyed players accept: at least --min-serial N (the lowest
the launcher built with those keys accepts), not more than a day ahead of the
site's clock, and, for a new manifest (--manifest or --root), above the serial
of the live one at URL.
"""

import argparse
import os
import sys

# The publisher package beside this file, wherever the two were copied together.
sys.path.insert(0, os.path.dirname(os.path.realpath(__file__)))

from publisher.manifest import human_size  # noqa: E402
from publisher.signing import UnusableKey, serial_argument  # noqa: E402
from publisher.site_check import Failed, check_publication, report_lines  # noqa: E402


def main(argv=None):
    parser = argparse.ArgumentParser(
        prog="check_site.py",
        description="Check that an update site serves every file its manifest lists.")
    parser.add_argument("url", metavar="URL", nargs="?",
                        help="the site's base, where manifest.txt and files/ are")
    parser.add_argument("--ca", metavar="FILE",
                        help="trust this certificate authority (PEM) instead of the system's")
    parser.add_argument("--full", action="store_true",
                        help="download (or read) every file and check its SHA-256 too")
    parser.add_argument("--manifest", metavar="FILE",
                        help="check this local manifest instead of the site's")
    parser.add_argument("--root", metavar="FOLDER",
                        help="check the publication in this folder (holding manifest.txt and "
                             "files/) instead of the site; URL, if given, only for the live serial")
    parser.add_argument("--parallel", metavar="N", type=int, default=4,
                        help="check N files at once (default 4)")
    parser.add_argument("--public-key", metavar="FILE", action="append",
                        help="require a manifest signed with this ECDSA P-256 key (PEM); give "
                             "every key the launcher trusts, each with its own --public-key")
    parser.add_argument("--min-serial", metavar="N", type=serial_argument,
                        help="with --public-key, require a serial of at least N, the lowest "
                             "the launcher accepts (scripts/release prints it)")
    parser.add_argument("--verbose", action="store_true",
                        help="name every file of a problem that several files share")
    args = parser.parse_args(argv)
    if args.parallel < 1:
        parser.error("--parallel must be at least 1")
    if args.min_serial is not None and args.public_key is None:
        parser.error("--min-serial needs --public-key")
    if args.url is None and args.root is None:
        parser.error("give the site's URL, or --root FOLDER")
    if args.root is not None and args.url is not None and args.public_key is None:
        parser.error("with --root, URL only serves to compare serials: it needs --public-key")
    try:
        notes, problems, warnings, records = check_publication(
            url=args.url, ca=args.ca, root=args.root, manifest=args.manifest, full=args.full,
            parallel=args.parallel, public_keys=args.public_key, min_serial=args.min_serial)
    except (Failed, UnusableKey) as e:
        print("check_site: %s" % e, file=sys.stderr)
        return 2
    for note in notes:
        print("manifest: %s" % note)
    for line in report_lines(problems, args.verbose):
        print(line)
    for line in report_lines([(label, "warning: " + what) for label, what in warnings],
                             args.verbose):
        print(line)
    total = sum(size for _, _, size, _ in records)
    summary = "%s file%s, %s" % (format(len(records), ","), "" if len(records) == 1 else "s",
                                 human_size(total))
    warned = "%d warning%s" % (len(warnings), "" if len(warnings) == 1 else "s")
    if problems:
        print("%s: %d problem%s%s" % (summary, len(problems), "" if len(problems) == 1 else "s",
                                      ", " + warned if warnings else ""))
        return 1
    print("%s: %s" % (summary, warned + ", no problems" if warnings else "all good"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
