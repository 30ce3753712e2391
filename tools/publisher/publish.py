"""publish, rollback and status: a game folder to the players in one command, checked at every step,
served by one switch of a link on the server, and undone by publishing an earlier version anew.

The server holds <folder>/releases/<version>/ (manifest.txt and files/) and the link
<folder>/site/launcher to the version served; nothing switches until the new version has been checked
here and there in full."""

import contextlib
import os
import re
import shutil
import tempfile
import time
import tomllib
from dataclasses import dataclass
from pathlib import Path

from . import manifest, signing, site_check
from .transport import Stopped, Transport

LAUNCHER_NAME = manifest.LAUNCHER_NAME
GAME_EXECUTABLE = "brann.exe"  # compared in lower case, as Windows finds it
PUBLISHER_DIR = ".publisher"  # on the server: the checker the command brings along
# The live version and the one before it are kept whatever this says: a rollback needs it.
FEWEST_KEPT = 2
SETTINGS = {"url": str, "launcher": str, "signing_key": str, "server": str, "folder": str,
            "keep": int, "ca": str, "ssh_config": str, "work": str}
TOOLS = Path(__file__).resolve().parent.parent


@dataclass
class Config:
    url: str
    launcher: Path
    folder: str
    signing_key: Path = None
    server: str = None
    keep: int = 5
    ca: Path = None
    ssh_config: Path = None
    work: Path = None


def load_config(path):
    """The settings of the TOML file at path, its relative paths taken from its folder; raises Stopped."""
    try:
        with open(path, "rb") as f:
            raw = tomllib.load(f)
    except OSError as e:
        raise Stopped("can't read the configuration %s: %s" % (path, e.strerror))
    except tomllib.TOMLDecodeError as e:
        raise Stopped("the configuration %s is not TOML: %s" % (path, e))
    for name, value in raw.items():
        # A misspelt setting would otherwise be a forgotten one, for every player.
        if name not in SETTINGS:
            raise Stopped("the configuration %s has an unknown setting %r (known: %s)"
                          % (path, name, ", ".join(SETTINGS)))
        if not isinstance(value, SETTINGS[name]):
            raise Stopped("the configuration %s: %s must be a %s"
                          % (path, name, SETTINGS[name].__name__))
    missing = [name for name in ("url", "launcher", "folder") if name not in raw]
    if missing:
        raise Stopped("the configuration %s lacks %s" % (path, ", ".join(missing)))
    if raw.get("keep", FEWEST_KEPT) < FEWEST_KEPT:
        raise Stopped("the configuration %s: keep must be at least %d (the live version and the "
                      "one before it)" % (path, FEWEST_KEPT))
    base = Path(path).resolve().parent
    local = lambda name: base / Path(raw[name]).expanduser() if name in raw else None  # noqa: E731
    # A mounted folder is a local path like the others; a server's is the server's own.
    folder = raw["folder"] if "server" in raw else str(local("folder"))
    return Config(url=raw["url"], launcher=local("launcher"), folder=folder.rstrip("/") or "/",
                  signing_key=local("signing_key"), server=raw.get("server"),
                  keep=raw.get("keep", 5), ca=local("ca"), ssh_config=local("ssh_config"),
                  work=local("work") or base / "out")


@dataclass
class Build:
    """A launcher build: its exe and what it accepts, from the keys file its build wrote beside it."""
    exe: Path
    min_serial: int
    keys: list  # PEM texts of the public keys it trusts; none: it checks no signature


def read_build(exe):
    """The launcher build at exe; raises Stopped."""
    keys_file = Path(exe).with_suffix(".keys")
    if not Path(exe).is_file():
        raise Stopped("the launcher build %s is not there: build it with scripts/release" % exe)
    try:
        text = keys_file.read_text()
    except OSError:
        raise Stopped("%s is not there, so nothing says which manifests the launcher build "
                      "accepts: build it with scripts/release" % keys_file)
    found = re.search(r"^min-serial ([1-9][0-9]*)$", text, re.M)
    if not found:
        raise Stopped("%s has no \"min-serial N\" line: build the launcher again" % keys_file)
    keys = re.findall(r"-----BEGIN PUBLIC KEY-----\n.*?-----END PUBLIC KEY-----\n", text, re.S)
    return Build(Path(exe), int(found.group(1)), keys)


def _public_pem(key):
    from cryptography.hazmat.primitives import serialization
    return key.public_key().public_bytes(serialization.Encoding.PEM,
                                         serialization.PublicFormat.SubjectPublicKeyInfo).decode()


def refusals(build, signing_key, serial, live_serial):
    """Why a manifest signed with signing_key (None: unsigned) under serial must not go out to
    players of build, where the live manifest's serial is live_serial (0: none); empty when it may."""
    if not build.keys:
        return []  # a keyless launcher reads the serial and the signature as comments
    if signing_key is None:
        return ["the launcher build %s trusts manifest keys and no signing_key is configured: "
                "players would refuse every update as not authentic" % build.exe]
    found = []
    if _public_pem(signing_key) not in build.keys:
        found.append("the launcher build %s does not trust the signing key: players would refuse "
                     "every update as not authentic" % build.exe)
    if serial < build.min_serial:
        found.append("serial %d is below %d, the lowest the launcher build %s accepts: its players "
                     "would refuse this update" % (serial, build.min_serial, build.exe))
    if serial <= live_serial:
        found.append("serial %d is not above the live manifest's serial %d: players who hold the "
                     "live one would refuse this update" % (serial, live_serial))
    return found


def new_serial(build, live_serial):
    """Now in seconds since 1970, or above the live serial and the build's minimum when higher."""
    return max(int(time.time()), live_serial + 1, build.min_serial if build.keys else 1)


def signed_text(entries, signing_key, serial):
    """The manifest's bytes for entries, signed under serial when there is a key."""
    text = manifest.manifest_text(entries)
    return text if signing_key is None else signing.signed_manifest(text, signing_key, serial)


def listed(data):
    """{path: (sha256, size)} of a manifest's bytes."""
    return {raw.decode("utf-8", "surrogateescape"): (digest, size)
            for _, digest, size, raw in manifest.parse_manifest(data)[0]}


def rollback_entries(old_data, launcher):
    """The entries of the manifest old_data with its launcher replaced by the build at launcher;
    raises Stopped when a line of it would not be published today (rules grow stricter)."""
    problems = manifest.parse_manifest(old_data)[1]
    if problems:
        raise Stopped("that version lists what would not be published today: %s"
                      % "; ".join("%s: %s" % (label, what) for _, label, what in problems[:3]))
    digest, size = manifest.file_digest(launcher)
    kept = [(d, s, rel) for rel, (d, s) in listed(old_data).items() if rel.lower() != LAUNCHER_NAME.lower()]
    return sorted(kept + [(digest, size, LAUNCHER_NAME)], key=lambda e: e[2].encode("utf-8", "surrogateescape"))


def _count(n, what):
    return "%d %s%s" % (n, what, "" if n == 1 else "s")


def summary(live_data, entries):
    """Lines on what a player on the live version downloads and what players' launchers remove."""
    old = listed(live_data) if live_data is not None else {}
    added, changed, removed = manifest.changes(old, entries)
    sizes = {rel: size for _, size, rel in entries}
    who = "a player on the live version" if old else "nothing is live yet: a player"
    lines = ["%s downloads %s, %s; launchers remove %s the release no longer lists"
             % (who, _count(len(added + changed), "file"),
                manifest.human_size(sum(sizes[rel] for rel in added + changed)), _count(len(removed), "file"))]
    lines += ["  removed: %s" % manifest.show(rel) for rel in removed[:10]]
    if len(removed) > 10:
        lines.append("  and %d more" % (len(removed) - 10))
    if any(rel.lower() == GAME_EXECUTABLE for rel in removed):
        lines.append("warning: the release drops Brann.exe: players can update but never start the game")
    if old and len(removed) * 2 > len(old):
        lines.append("warning: the release drops %d of the live version's %d files: is this the "
                     "right game folder?" % (len(removed), len(old)))
    return lines


class Switched(Stopped):
    """A failure after the switch: the new version is live."""


class Server:
    """The server's layout: <folder>/releases/<version>/ and the link <folder>/site/launcher."""

    def __init__(self, config):
        self.transport = Transport(config.server, config.ssh_config)
        self.folder = config.folder
        self.releases = config.folder + "/releases"
        self.link = config.folder + "/site/launcher"

    def live(self):
        """The version the link points to, or None when there is no link yet."""
        out = self.transport.run(["find", self.folder + "/site", "-mindepth", "1", "-maxdepth", "1",
                                  "-name", "launcher", "-printf", "%y %l"],
                                 "read the link %s" % self.link, allowed=(0, 1)).decode()
        if out and not out.startswith("l "):
            raise Stopped("%s is not a link: make it one first (README, the first time on a plain "
                          "server)" % self.link)
        if not out:
            return None
        return os.path.basename(out[2:].rstrip("/")) or None

    def versions(self):
        """[(version, serial or None)] in the order they were made."""
        names = self.transport.run(["find", self.releases, "-mindepth", "1", "-maxdepth", "1",
                                    "-type", "d", "-printf", "%f\n"],
                                   "list %s" % self.releases, allowed=(0, 1)).decode().splitlines()
        serials = {}
        lines = self.transport.run(["find", self.releases, "-mindepth", "2", "-maxdepth", "2", "-name",
                                    "manifest.txt", "-exec", "grep", "-H", "^#serial ", "{}", "+"],
                                   "read the serials in %s" % self.releases, allowed=(0, 1))
        for line in lines.decode().splitlines():
            path, _, serial = line.partition(":#serial ")
            serials[os.path.basename(os.path.dirname(path))] = serial.strip()
        # Folders named by the time they were made (a second one in the same second "-2", "-10"); any
        # other name (the first, moved in) before them.
        order = lambda n: (n[:1].isdigit(), re.sub(r"[0-9]+", lambda m: m.group().zfill(20), n))  # noqa: E731
        return [(name, serials.get(name)) for name in sorted(names, key=order)]

    def read(self, version):
        return self.transport.run(["cat", "%s/%s/manifest.txt" % (self.releases, version)],
                                  "read version %s's manifest" % version)

    def bring_checker(self):
        # Named, so that each gets the mode, whatever the umask: nginx, another user, walks them.
        self.transport.run(["mkdir", "-p", "-m", "755", self.folder, self.releases, self.folder + "/site"],
                           "make the folders on the server")
        self.transport.rsync([TOOLS / "publisher", TOOLS / "check_site.py"],
                             self.folder + "/" + PUBLISHER_DIR + "/",
                             "copy the checker to the server", delete=True)

    def check(self, version, data):
        """Raises Stopped unless the version folder holds data as its manifest and every file it lists."""
        where = "%s/%s/" % (self.releases, version)
        try:
            self.transport.run(["python3", "%s/%s/check_site.py" % (self.folder, PUBLISHER_DIR),
                                "--full", "--root", where], "check %s on the server" % where)
        except Stopped as e:
            raise Stopped("%s; nothing was served from it" % e)
        if self.read(version) != data:
            raise Stopped("the manifest in %s is not the one made here" % where)

    def switch(self, version):
        """Serves version: a new link renamed over the old one, in one step."""
        new = self.link + ".new"
        self.transport.run(["ln", "-sfn", "../releases/" + version, new], "make the link " + new)
        self.transport.run(["mv", "-T", new, self.link], "switch the link " + self.link)

    def remove(self, version):
        self.transport.run(["rm", "-rf", "--", "%s/%s" % (self.releases, version)],
                           "remove version %s" % version)


def _say(line):
    print("publish: " + line, flush=True)


@contextlib.contextmanager
def key_files(build):
    """The build's public keys as PEM files, for the checks that take files; none for a keyless build."""
    with tempfile.TemporaryDirectory() as folder:
        paths = [os.path.join(folder, "%d.pem" % n) for n in range(len(build.keys))]
        for path, pem in zip(paths, build.keys):
            Path(path).write_text(pem)
        yield paths


def _checked(config, build, full=True, **where):
    """check_publication() as players of build see it; raises Stopped on any problem."""
    with key_files(build) as keys:
        _, problems, warnings, records = site_check.check_publication(
            ca=config.ca and str(config.ca), full=full, public_keys=keys or None,
            min_serial=build.min_serial if keys else None, **where)
    if problems:
        raise Stopped("%s: %s" % (where.get("root") or where["url"],
                                  "; ".join(site_check.report_lines(problems))))
    return warnings, records


def check_here(config, build, root, data, whole):
    """Raises Stopped on any problem of the new publication in root: with whole, of every file, its
    mode, and its serial against the live one's; else of the manifest alone (a rollback's files are
    the server's)."""
    if whole:
        _checked(config, build, url=config.url, root=str(root))
        return
    with key_files(build) as keys:
        problems = site_check.check(lambda record: [], data,
                                    verify=signing.load_public_keys(keys) if keys else None)[0]
    if problems:
        raise Stopped("%s: %s" % (root, "; ".join(site_check.report_lines(problems))))


def check_live(config, build, expected=None, full=True):
    """The line on the live site; raises Stopped when it does not serve expected (bytes) or has problems
    (with full, of every file's digest too)."""
    data = live_manifest(config)
    if expected is not None and data != expected:
        raise Stopped("%s does not serve the new manifest (a cache in front of it?)" % config.url)
    warnings, records = _checked(config, build, full, url=config.url)
    return "live check of %s: %d files, %s, serial %s: %s" % (
        config.url, len(records), manifest.human_size(sum(r[2] for r in records)),
        signing.signed_serial(data) if data else "none", "%d warnings" % len(warnings) if warnings else "all good")


def live_manifest(config):
    """The live manifest's bytes, or None when nothing is published yet."""
    site = site_check.Site(config.url, config.ca and str(config.ca))
    try:
        return site_check.fetch_manifest(site, live=True)[0]
    finally:
        site.close()


def _version_name(versions):
    name = time.strftime("%Y%m%d%H%M%S", time.gmtime())
    taken = {v for v, _ in versions}
    n = 1
    while (name if n == 1 else "%s-%d" % (name, n)) in taken:
        n += 1
    return name if n == 1 else "%s-%d" % (name, n)


def _release(config, server, make):
    """The steps both publish and rollback take: make (given the build, key, serial, live version and
    new version, returns the local folder, its manifest, whether all its files are there to check, the
    server's upload step and what it serves), check, upload, check there, switch, check live, prune."""
    build = read_build(config.launcher)
    _say("launcher build %s: %s" % (build.exe, "trusts %d key%s, minimum serial %d" % (
        len(build.keys), "" if len(build.keys) == 1 else "s", build.min_serial) if build.keys
        else "keyless (manifests are not checked)"))
    key = signing.load_signing_key(str(config.signing_key)) if config.signing_key else None
    live = server.live()
    versions = server.versions()
    live_data = live_manifest(config)
    live_serial = signing.signed_serial(live_data) if live_data is not None else 0
    _say("live: %s" % ("version %s, serial %s" % (live, live_serial or "none (unsigned)") if live
                       else "no version yet"))
    serial = new_serial(build, live_serial)
    refused = refusals(build, key, serial, live_serial)
    if refused:
        raise Stopped("; ".join(refused))
    version = _version_name(versions)
    root, data, whole, upload, what = make(build, key, serial, live, version)
    for line in summary(live_data, [(d, s, rel) for rel, (d, s) in listed(data).items()]):
        _say(line)
    check_here(config, build, root, data, whole)
    _say("checked %s here: %s" % (root, "all good, in full" if whole else "its manifest and signature"))
    server.bring_checker()
    try:
        upload(version)
        _say("uploaded to %s" % server.transport.where("%s/%s/" % (server.releases, version)))
        server.check(version, data)
        _say("checked version %s on the server in full: all good" % version)
    except BaseException:
        try:
            server.remove(version)
        except Stopped:
            pass
        raise
    server.switch(version)
    _say("switched: the live site serves version %s (%s)" % (version, what))
    try:
        line = check_live(config, build, data)
    except (Stopped, site_check.Failed) as e:
        back = "; tools/publish rollback serves version %s's files again" % live if live else ""
        raise Switched("%s; the switch is made: the live site serves version %s%s" % (e, version, back)) from e
    _say(line)
    keep = {v for v, _ in versions[-(config.keep - 1):]} | {live, version}
    gone = [v for v, _ in versions if v not in keep]
    for v in gone:
        server.remove(v)
    if gone:
        _say("removed old version folder%s %s" % ("" if len(gone) == 1 else "s", ", ".join(gone)))
    return version


def publish(config, server, game_dir):

    def make(build, key, serial, live, version):
        work = config.work
        previous = work if (work / "launcher" / "manifest.txt").is_file() else None
        entries = manifest.make_publication(str(game_dir), str(work), previous and str(previous), key,
                                            serial if key else None, launcher=str(build.exe))
        root = work / "launcher"
        data = (root / "manifest.txt").read_bytes()
        _say("made %s: %d files, %s%s" % (root, len(entries), manifest.human_size(
            sum(size for _, size, _ in entries)), ", serial %d, signed" % serial if key else ", unsigned"))
        for warning in manifest.game_warnings(entries) + manifest.old_wine_warnings(entries):
            _say("warning: " + warning)

        def upload(version):
            link_dest = "%s/%s/" % (server.releases, live) if live else None
            server.transport.rsync([str(root) + "/"], "%s/%s/" % (server.releases, version),
                                   "upload version %s" % version, link_dest=link_dest)
        return root, data, True, upload, "game folder %s" % game_dir

    return _release(config, server, make)


def rollback(config, server, target=None):

    def make(build, key, serial, live, version):
        names = [v for v, _ in server.versions()]
        chosen = target
        if chosen is None:
            before = names[:names.index(live)] if live in names else []
            if not before:
                raise Stopped("there is no version before the live one %s to go back to" % live)
            chosen = before[-1]
        if chosen not in names:
            raise Stopped("there is no version %s on the server (there are: %s)"
                          % (chosen, ", ".join(names) or "none"))
        if chosen == live:
            raise Stopped("version %s is the live one" % chosen)
        entries = rollback_entries(server.read(chosen), build.exe)
        root = config.work / "rollback"
        shutil.rmtree(root, ignore_errors=True)
        (root / "files").mkdir(parents=True)
        shutil.copyfile(build.exe, root / "files" / LAUNCHER_NAME)
        data = signed_text(entries, key, serial)
        (root / "manifest.txt").write_bytes(data)
        # Whatever the umask: the web server reads them as another user.
        for path, mode in ((root, 0o755), (root / "files", 0o755), (root / "manifest.txt", 0o644),
                           (root / "files" / LAUNCHER_NAME, 0o644)):
            path.chmod(mode)
        _say("made the files of version %s anew: %d files, %s, with today's launcher%s"
             % (chosen, len(entries), manifest.human_size(sum(s for _, s, _ in entries)),
                ", serial %d, signed" % serial if key else ", unsigned"))

        def upload(version):
            new = "%s/%s" % (server.releases, version)
            old = "%s/%s" % (server.releases, chosen)
            # Hard links to the old version's files: only the launcher and the manifest travel.
            server.transport.run(["cp", "-al", old, new], "link version %s's files" % chosen)
            server.transport.run(["rm", "-f", new + "/manifest.txt"], "clear the old manifest")
            server.transport.run(["find", new + "/files", "-maxdepth", "1", "-iname", LAUNCHER_NAME,
                                  "-delete"], "clear the old launcher")
            server.transport.rsync([str(root) + "/"], new + "/", "upload the launcher and the manifest")
        return root, data, False, upload, "the files of version %s, signed anew" % chosen

    return _release(config, server, make)


def status(config, server):
    """The live check, then the version folders; 1 when the live check finds a problem."""
    build = read_build(config.launcher)
    healthy = True
    try:
        _say(check_live(config, build, full=False))
    except (Stopped, site_check.Failed) as e:
        _say(str(e))
        healthy = False
    live = server.live()
    for version, serial in server.versions():
        _say("%s %s serial %s" % ("*" if version == live else " ", version, serial or "none (unsigned)"))
    return 0 if healthy else 1


def main(argv=None):
    import argparse
    parser = argparse.ArgumentParser(prog="publish", description="Publish the game to the update "
                                     "server, go back to an earlier version, or show what is live.")
    parser.add_argument("--config", default="publish.toml", metavar="FILE",
                        help="the configuration (default: publish.toml in this folder)")
    commands = parser.add_subparsers(dest="command", required=True)
    commands.add_parser("publish", help="publish GAME_FOLDER").add_argument("game", metavar="GAME_FOLDER")
    commands.add_parser("rollback", help="serve an earlier version's files anew").add_argument(
        "version", nargs="?", metavar="VERSION", help="default: the one before the live one")
    commands.add_parser("status", help="check the live site and list the version folders")
    args = parser.parse_args(argv)
    live, server = "unknown", None
    try:
        config = load_config(args.config)
        server = Server(config)
        if args.command == "status":
            return status(config, server)
        live = server.live() or "none"
        if args.command == "publish":
            publish(config, server, args.game)
        else:
            rollback(config, server, args.version)
        return 0
    except Switched as e:
        _say(str(e))
        return 1
    except (Stopped, site_check.Failed, signing.UnusableKey) as e:
        _say(str(e))
    except manifest.Refused as e:
        for path, reason in e.problems:
            _say("%s: %s" % (path, reason))
    except OSError as e:
        _say(str(e))
    finally:
        if server:
            server.transport.close()
    if args.command != "status":
        _say("nothing was switched" + {"unknown": "", "none": ": no version is live yet"}.get(
            live, ": the live site still serves version %s" % live))
    return 1
