"""What an update site, or a publication's folder, gets wrong: findings as data.

Each check gives [(warning?, what)] or [(label, what)]; the caller prints them."""

import concurrent.futures
import datetime
import email.utils
import hashlib
import http.client
import os
import socket
import ssl
import stat
import threading
import time
import urllib.parse

from . import signing
from .manifest import GAME_EXECUTABLE, Progress, encode_path, file_digest, parse_manifest, show_raw

USER_AGENT = "TolmekBrannLauncher/1.0"
BLOCK_SIZE = 1 << 16
TIMEOUT = 60
# Seconds a shared cache may serve the manifest or a file without asking the
# site: after an upload, players behind an edge get the old bytes this long.
FRESH_LIMIT = 60
FAILED_RUN = "\"Falha ao baixar um arquivo. Tente de novo.\" on every start"
# Paths named in a line that several files share, unless verbose.
FEW_PATHS = 3
# The web server runs as another user, and uploads keep modes as they are.
UNREADABLE_FILE = "others may not read it: the web server can't serve it (chmod o+r)"
UNREADABLE_FOLDER = ("others may not read or enter it: the web server can't serve what it holds "
                     "(chmod o+rx)")


class Failed(Exception):
    """The check can't go on: a bad option, an unreadable manifest."""


class Site:
    """GETs below one HTTPS base URL; one kept-alive connection per thread."""

    def __init__(self, url, ca_file):
        parts = urllib.parse.urlsplit(url)
        if parts.scheme != "https" or not parts.hostname:
            raise Failed("URL must be https://HOST[:PORT]/PATH/, not %s" % url)
        self.host, self.port = parts.hostname, parts.port or 443
        self.base = (parts.path or "/").rstrip("/") + "/"
        self.url = "https://%s%s" % (parts.netloc, self.base)
        self.ca_file = ca_file
        try:
            self.context = ssl.create_default_context(cafile=ca_file)
        except (OSError, ssl.SSLError) as e:
            raise Failed("can't load the certificate authority %s: %s" % (ca_file, e))
        # Windows 10's WinHTTP and Wine's offer TLS 1.2 at most.
        self.context.maximum_version = ssl.TLSVersion.TLSv1_2
        self.local = threading.local()
        self.lock = threading.Lock()
        self.connections = []

    def _handshake(self, context):
        with socket.create_connection((self.host, self.port), timeout=TIMEOUT) as raw, \
                context.wrap_socket(raw, server_hostname=self.host):
            pass

    def check_tls(self):
        """Raises Failed when the site speaks only TLS versions above 1.2."""
        try:
            self._handshake(self.context)
            return
        except ssl.SSLError:
            pass
        except OSError:
            return  # not reachable at all: the manifest's fetch says how
        try:
            self._handshake(ssl.create_default_context(cafile=self.ca_file))
        except OSError:
            return  # not a matter of the version
        raise Failed("%s: the site does not offer TLS 1.2: players on Windows 10 and on Wine "
                     "cannot connect" % self.url)

    def _connection(self):
        conn = getattr(self.local, "conn", None)
        if conn is None:
            conn = http.client.HTTPSConnection(self.host, self.port, timeout=TIMEOUT,
                                               context=self.context)
            self.local.conn = conn
            with self.lock:
                self.connections.append(conn)
        return conn

    def get(self, rel_url):
        """The response to GET base + rel_url, headers read.

        The caller reads the body or calls drop() before the next get()."""
        for attempt in (1, 2):
            conn = self._connection()
            reused = conn.sock is not None
            try:
                # As the launcher asks: no Accept-Encoding, so that a cache that varies on it
                # answers with the copy players get.
                conn.putrequest("GET", self.base + rel_url, skip_accept_encoding=True)
                conn.putheader("User-Agent", USER_AGENT)
                conn.endheaders()
                return conn.getresponse()
            except (http.client.RemoteDisconnected, ConnectionResetError, BrokenPipeError):
                # A kept-alive connection the server had already closed.
                self.drop()
                if not reused or attempt == 2:
                    raise
            except BaseException:
                self.drop()
                raise

    def drop(self):
        conn = getattr(self.local, "conn", None)
        if conn is not None:
            conn.close()
            self.local.conn = None

    def close(self):
        with self.lock:
            for conn in self.connections:
                conn.close()


def _directives(value):
    """{name in lower case: argument or None} of a Cache-Control value."""
    found = {}
    for part in value.split(","):
        name, _, argument = part.partition("=")
        if name.strip():
            found.setdefault(name.strip().lower(), argument.strip().strip('"') or None)
    return found


def _age(resp):
    """The Age header's seconds, 0 when there is none or it is no number."""
    age = (resp.getheader("Age") or "").strip()
    return int(age) if age.isdigit() else 0


def http_date(text):
    """Seconds since 1970 of an HTTP date in any of its three forms, all GMT; None if unreadable."""
    try:
        when = email.utils.parsedate_to_datetime(text or "")
    except (TypeError, ValueError):
        return None
    # The asctime form carries no zone, and it is GMT too, not local time.
    return when.replace(tzinfo=datetime.timezone.utc).timestamp() if when.tzinfo is None \
        else when.timestamp()


def _expires_in(resp):
    """Seconds from the response's Date (or now) to its Expires, or None."""
    expires = http_date(resp.getheader("Expires"))
    if expires is None:
        return None  # a date caches can't read counts as expired
    date = http_date(resp.getheader("Date"))
    return expires - (time.time() if date is None else date)


def _shared_lifetime(resp):
    """(header, seconds) for which a shared cache may serve resp unasked, or None when it must
    ask first; seconds is None when no header says, and the cache picks a lifetime itself."""
    control = resp.getheader("Cache-Control")
    directives = _directives(control or "")
    # Shared caches keep nothing private and serve nothing no-cache unasked; with
    # field names these two only concern those header fields.
    if any(directives.get(name, "") is None for name in ("no-cache", "no-store", "private")):
        return None
    lifetime = directives.get("s-maxage", directives.get("max-age"))
    if lifetime is not None:  # Expires no longer counts
        return ("Cache-Control: " + control, int(lifetime)) if lifetime.isdigit() else None
    if resp.getheader("Expires") is None:
        return ("", None)
    seconds = _expires_in(resp)
    return None if seconds is None else ("Expires: " + resp.getheader("Expires"), seconds)


def header_findings(resp):
    """[(warning?, what)] about the headers that decide what caches and the
    launcher do with the body of a 200 response."""
    findings = []
    kept = _shared_lifetime(resp)
    if kept and kept[1] is None:
        findings.append((False, "no Cache-Control: no-cache (or a max-age of at most %d s) and no "
                         "Expires within %d s: a shared cache guesses how long to keep it (a CDN "
                         "often keeps it a day), and players behind an edge that kept the old bytes "
                         "get %s until it lets go" % (FRESH_LIMIT, FRESH_LIMIT, FAILED_RUN)))
    elif kept and kept[1] > FRESH_LIMIT:
        findings.append((False, "%s lets a shared cache serve it for %d s without asking the "
                         "site: players behind an edge that kept the old bytes get %s until it "
                         "expires" % (kept[0], kept[1], FAILED_RUN)))
    elif resp.getheader("Cache-Control") is None and resp.getheader("Age") is not None:
        findings.append((True, "Age: %s and no Cache-Control: a cache in front of the site "
                         "decides alone how long it serves these bytes (send Cache-Control: "
                         "no-cache)" % resp.getheader("Age")))
    encoding = resp.getheader("Content-Encoding")
    if encoding is not None and encoding.strip().lower() != "identity":
        findings.append((False, "Content-Encoding: %s: the launcher does not decode it, so "
                         "players get other bytes than the ones published" % encoding))
    return findings


def _mismatch(resp, what):
    """what is wrong with the body, and when a cache answered, that it is stale."""
    if _age(resp):
        what += ("; Age: %d says a cache answered: the edge is stale now, and players behind it "
                 "get %s until it expires or is purged" % (_age(resp), FAILED_RUN))
    return what


def _status(resp):
    return "answers %d %s" % (resp.status, resp.reason)


def _body(site, resp, listed_size, digest):
    """Read the body; returns a problem or None.  Hashes it when digest is given."""
    sha, received = hashlib.sha256(), 0
    try:
        while True:
            block = resp.read(BLOCK_SIZE)
            if not block:
                break
            received += len(block)
            if digest:
                sha.update(block)
    except (OSError, http.client.HTTPException) as e:
        site.drop()
        return "body broke off after %d bytes: %s" % (received, e)
    if resp.will_close or resp.length:
        site.drop()
    if received != listed_size:
        return _mismatch(resp, "received %d bytes of the %d listed" % (received, listed_size))
    if digest and sha.hexdigest() != digest:
        return _mismatch(resp, "SHA-256 is %s, not the listed %s" % (sha.hexdigest(), digest))
    return None


def check_file(site, record, full):
    """[(warning?, what)] for one listed file; empty when all is good."""
    _, digest, size, raw = record
    try:
        resp = site.get("files/" + encode_path(raw))
        if resp.status != 200:
            site.drop()
            return [(False, _status(resp))]
        findings = header_findings(resp)
        length = resp.getheader("Content-Length")
        if length is not None and length.strip() != str(size):
            site.drop()
            what = "Content-Length is %s, the manifest lists %d" % (length, size)
            return findings + [(False, _mismatch(resp, what))]
        if full or length is None:
            # Without a Content-Length only the body itself tells the size.
            what = _body(site, resp, size, digest if full else None)
            return findings + ([(False, what)] if what else [])
        site.drop()  # the launcher's GET, closed once the headers are seen
        return findings
    except (OSError, http.client.HTTPException) as e:
        site.drop()
        return [(False, "request failed: %s" % (e or type(e).__name__))]


def check_local_file(root, record, full):
    """[(warning?, what)] for one listed file in a publication's folder; empty when all is good."""
    _, digest, size, raw = record
    path = os.path.join(os.fsencode(root), b"files", *raw.split(b"/"))
    try:
        found = os.stat(path)
        findings = [] if found.st_mode & stat.S_IROTH else [(False, UNREADABLE_FILE)]
        if found.st_size != size:
            return findings + [(False, "is %d bytes, the manifest lists %d" % (found.st_size, size))]
        if full:
            sha = file_digest(path)[0]
            if sha != digest:
                return findings + [(False, "SHA-256 is %s, not the listed %s" % (sha, digest))]
        return findings
    except FileNotFoundError:
        return [(False, "not in the publication")]
    except OSError as e:
        return [(False, "can't read: %s" % e.strerror)]


def _others_may(path, wanted):
    """Whether others have every permission wanted on path; True when it can't be seen (missing
    or unreadable is said where it is read)."""
    try:
        return os.stat(path).st_mode & wanted == wanted
    except OSError:
        return True


def local_access_findings(root, records):
    """[(label, problem)] for the manifest and the folders from root down to the listed files that
    others may not read, folders labelled with a closing "/" (check_local_file does the files)."""
    findings = []
    if not _others_may(os.path.join(root, "manifest.txt"), stat.S_IROTH):
        findings.append(("manifest", UNREADABLE_FILE))
    folders = {(), (b"files",)}
    for _, _, _, raw in records:
        parts = raw.split(b"/")[:-1]
        folders.update((b"files",) + tuple(parts[:n]) for n in range(1, len(parts) + 1))
    for parts in sorted(folders):
        path = os.path.join(os.fsencode(root), *parts, b"")
        if not _others_may(path, stat.S_IROTH | stat.S_IXOTH):
            findings.append((show_raw(path), UNREADABLE_FOLDER))
    return findings


def fetch_manifest(site, live=False):
    """(bytes, header_findings() of the response, the site's Date in seconds or None, a note).

    With live, the manifest players hold, fetched to compare serials: bytes None, and a note, when
    nothing is published yet, which object storage tells with a 403 and a plain server with a 404."""
    what = ("the live %s to compare serials" if live else "%s") % (site.url + "manifest.txt")
    try:
        resp = site.get("manifest.txt")
        date = http_date(resp.getheader("Date"))
        if live and resp.status in (403, 404):
            return None, [], date, ("nothing published yet: the live manifest %s; no serial to "
                                    "compare with" % _status(resp))
        if resp.status != 200:
            raise Failed("can't fetch %s: %s" % (what, _status(resp)))
        data = resp.read()
    except (OSError, http.client.HTTPException) as e:
        raise Failed("can't fetch %s: %s" % (what, e or type(e).__name__))
    finally:
        site.drop()
    return data, header_findings(resp), date, None


def check(check_one, data, parallel=1, verify=None):
    """[(label, problem)] and [(label, warning)] in manifest order, and the records checked;
    check_one(record) gives a file's [(warning?, what)]."""
    problems, warned = [], []
    records, found = parse_manifest(data)
    if verify:
        signed, text = signing.split_signature(data)
        if text is None:
            problems.append(("manifest", "not signed: no last line \"#signature ...\""))
        else:
            reason = verify(signed, text)
            if reason:
                problems.append(("manifest", reason))
            reason = signing.serial_problem(signed)
            if reason:
                problems.append(("manifest", reason))
    if not any(raw.lower() == GAME_EXECUTABLE.encode() for _, _, _, raw in records):
        problems.append(("manifest", "does not list Brann.exe at the top level: players can "
                         "update but never start the game"))
    progress = Progress("check_site", "checked", len(records))
    with concurrent.futures.ThreadPoolExecutor(max_workers=parallel) as pool:
        futures = {pool.submit(check_one, r): r for r in records}
        try:
            for future in concurrent.futures.as_completed(futures):
                progress.add_file()
                number, _, _, raw = futures[future]
                for warning, what in future.result():
                    (warned if warning else found).append((number, show_raw(raw), what))
        finally:
            progress.end()
    problems.extend((label, what) for _, label, what in sorted(found))
    return problems, [(label, what) for _, label, what in sorted(warned)], records


def report_lines(findings, verbose=False):
    """One line per distinct problem: "path: what", or, when several files share it, their
    count and the first few paths (all with verbose)."""
    paths = {}
    for label, what in findings:
        # The manifest's own lines stand alone, whatever a file shares with them.
        paths.setdefault((label == "manifest", what), []).append(label)
    lines = []
    for (_, what), labels in paths.items():
        if len(labels) == 1:
            lines.append("%s: %s" % (labels[0], what))
            continue
        shown = labels if verbose else labels[:FEW_PATHS]
        more = " and %d more" % (len(labels) - len(shown)) if len(shown) < len(labels) else ""
        kind = "folders" if all(label.endswith("/") for label in labels) else "files"
        lines.append("%s %s (%s%s): %s" % (format(len(labels), ","), kind, ", ".join(shown), more,
                                            what))
    return lines


def _read(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError as e:
        raise Failed("can't read %s: %s" % (path, e.strerror))


def check_publication(url=None, ca=None, root=None, manifest=None, full=False, parallel=4,
                      public_keys=None, min_serial=None):
    """Check the site at url (trusting ca, a certificate authority's PEM file, when given), or the
    publication in the folder root, against the manifest file manifest when given; with root, url
    only gives the live serial.  With public_keys (PEM files), the manifest must be signed with one
    of them, under a serial keyed players accept, at least min_serial.

    Returns (notes about the manifest, problems, warnings, records checked), problems and warnings
    as [(label, what)] in order; raises Failed, or signing.UnusableKey."""
    site, manifest_findings, date, note = None, [], None, None
    try:
        verify = signing.load_public_keys(public_keys) if public_keys else None
        if url is not None:
            site = Site(url, ca)
            site.check_tls()
        if manifest:
            data = _read(manifest)
        elif root:
            data = _read(os.path.join(root, "manifest.txt"))
        else:
            data, manifest_findings, date, _ = fetch_manifest(site)
        # Players compare a new serial only with the one they hold, the live one's at best.
        live = None
        if verify and site and (manifest or root):
            live, _, date, note = fetch_manifest(site, live=True)
        if root:
            check_one = lambda r: check_local_file(root, r, full)  # noqa: E731
        else:
            check_one = lambda r: check_file(site, r, full)  # noqa: E731
        problems, warnings, records = check(check_one, data, parallel, verify)
        if root:
            problems += local_access_findings(root, records)
        if verify:
            clock = "this machine's clock" if date is None else "the site's clock (its Date)"
            found = signing.serial_findings(data, live, min_serial,
                                            time.time() if date is None else date, clock)
            problems += [("manifest", what) for warning, what in found if not warning]
            warnings[:0] = [("manifest", what) for warning, what in found if warning]
    finally:
        if site:
            site.close()
    notes = [note] if note else []
    if verify is None and signing.split_signature(data)[1] is not None:
        notes.append("signed, but the signature was not checked (give --public-key FILE)")
    problems[:0] = [("manifest", what) for warning, what in manifest_findings if not warning]
    warnings[:0] = [("manifest", what) for warning, what in manifest_findings if warning]
    return notes, problems, warnings, records
