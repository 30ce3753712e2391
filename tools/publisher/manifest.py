"""Reading and writing a manifest, and the path rules the launcher applies to it.

A manifest line is "<sha256 hex> <size in bytes> <path>\\n", sorted by the UTF-8
bytes of the path; a publication is OUT_DIR/launcher/manifest.txt beside
OUT_DIR/launcher/files/<path>, ready to upload as static files."""

import contextlib
import hashlib
import os
import re
import shutil
import stat
import sys
import tempfile
import time

BLOCK_SIZE = 1 << 20
# A publication's modes whatever the umask: uploads keep them, and the web server
# reading it runs as another user.
FILE_MODE = 0o644
FOLDER_MODE = 0o755
TEMP_SUFFIX = ".download"  # the launcher downloads into "<path>.download"
LAUNCHER_NAME = "TolmekBrannLauncher.exe"  # the launcher as it is installed and published
GAME_EXECUTABLE = "brann.exe"  # compared in lower case, as Windows finds it

# Bytes Windows refuses in a file name (controls also cover "\n" and "\r",
# which would break a manifest line).
_WINDOWS_FORBIDDEN = frozenset(b'<>"|?*\x7f') | frozenset(range(32))
# Compared in ASCII lower case, as the launcher does: Windows takes these as
# devices whatever follows the first dot.
_WINDOWS_DEVICES = frozenset(
    [b"con", b"prn", b"aux", b"nul", b"conin$", b"conout$"]
    + [name + digit for name in (b"com", b"lpt")
       for digit in [b"%d" % i for i in range(10)]
       + ["\u00b9".encode(), "\u00b2".encode(), "\u00b3".encode()]])
# Files the launcher keeps beside the game in its install folder, and the folder
# where it keeps aside a player's files that stood in the way of a new layout.
_LAUNCHER_OWN = frozenset([b"launcher.cache", b"launcher.serial", b"tolmekbrannlauncher.exe.old",
                           b"launcher.kept"])
# The launcher and the copy it moves aside when it replaces itself, compared in ASCII lower case.
_LAUNCHER_FILES = frozenset([LAUNCHER_NAME.lower().encode(), b"tolmekbrannlauncher.exe.old"])

# The launcher builds plain paths (no "\\?\\" prefix), so on Windows every file it
# writes, "<path>.download" included, must stay under MAX_PATH (260 UTF-16 units,
# the closing NUL counted) and every folder it creates under 248.  Paths that
# fit below this install folder, that of a player whose profile folder name is 64
# characters long, fit for nearly every player; the launcher itself puts no limit
# on length and fails a file that Windows refuses.
LONGEST_INSTALL_FOLDER = "C:\\Users\\" + "u" * 64 + "\\AppData\\Local\\TolmekBrann"
MAX_PATH = 260
MAX_FOLDER_PATH = 248
# Besides "<path>.download", the launcher may move a player's entry in the way to
# "launcher.kept\<path>", with " (N)" for N up to 1000 before the extension of one
# part: the last one, or a folder when a folder was in the way.  Budgeted simply as
# the longest it can be: the number is counted in the path and in its folder alike.
KEPT_FOLDER = "launcher.kept\\"
KEPT_NUMBER = " (1000)"

# Bytes the launcher sends as they are in a URL path; all others become %XX.
_UNENCODED = frozenset(b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                       b"0123456789-./_")
_HEX = frozenset(b"0123456789abcdefABCDEF")


class Refused(Exception):
    """The game folder can't be published; problems is a list of (path, reason)."""

    def __init__(self, problems):
        super().__init__("%d problem(s)" % len(problems))
        self.problems = problems


def _raw(path):
    """The path's bytes: bytes as given, str as os.fsencode would give them."""
    if isinstance(path, bytes):
        return path
    try:
        return path.encode("utf-8", "surrogateescape")
    except UnicodeEncodeError:
        # Lone surrogates not from a file name: kept, so they count as invalid.
        return path.encode("utf-8", "surrogatepass")


def _launcher_problems(raw):
    """Reasons the launcher refuses the path (bytes); empty if it accepts it."""
    reasons = []
    try:
        raw.decode("utf-8")
    except UnicodeDecodeError:
        reasons.append("name is not valid UTF-8")
    if raw.startswith((b"/", b"\\")):
        reasons.append("starts with a separator (absolute)")
    if b":" in raw:
        reasons.append("contains ':' (a drive or a stream)")
    if any(byte in _WINDOWS_FORBIDDEN for byte in raw):
        reasons.append("contains a control character or one of <>\"|?*")
    parts = re.split(rb"[/\\]", raw)
    if any(part in (b"", b".", b"..") for part in parts):
        reasons.append("has an empty, '.' or '..' part")
    if any(part.endswith((b" ", b".")) and part not in (b".", b"..")
           for part in parts):
        reasons.append("a part ends in a blank or a dot, which Windows strips")
    # "con.txt" and "NUL .log" are devices too: Windows ignores what follows.
    if any(part.split(b".")[0].rstrip(b" ").lower() in _WINDOWS_DEVICES
           for part in parts):
        reasons.append("a part is a reserved Windows device name")
    if parts[-1].lower().endswith(TEMP_SUFFIX.encode()):
        reasons.append("ends in %s, the launcher's temporary-file suffix"
                       % TEMP_SUFFIX)
    # As a first part too: the launcher's file would stand where a folder must be.
    if parts[0].lower() in _LAUNCHER_OWN:
        reasons.append("names a file or folder the launcher keeps in the install folder")
    # A folder of these names at any level would move the launcher or a download aside.
    if any(part.lower() in _LAUNCHER_FILES or part.lower().endswith(TEMP_SUFFIX.encode())
           for part in parts[:-1]):
        reasons.append("a folder is named as the launcher or ends in %s" % TEMP_SUFFIX)
    return reasons


def launcher_rejects(path):
    """The launcher's own test for an unsafe manifest path (str or bytes)."""
    return bool(_launcher_problems(_raw(path)))


def _utf16_length(text):
    """Length in UTF-16 code units, as Windows counts a path."""
    return len(text.encode("utf-16-le")) // 2


def _length_problems(raw):
    """Reasons the path is too long for a player with the longest install folder."""
    path = raw.decode("utf-8", "replace").replace("/", "\\")
    folder = path[:max(path.rfind("\\"), 0)]  # empty at the top
    shown = LONGEST_INSTALL_FOLDER.replace("u" * 64, "<64 characters>") + "\\"
    kept = "%s + the path + \"%s\", where a player's entry is kept aside," % (KEPT_FOLDER, KEPT_NUMBER)
    # (how it is named, its length) of each path the launcher may write, the longest counting.
    files = [("the path + " + TEMP_SUFFIX, _utf16_length(path + TEMP_SUFFIX)),
             (kept, _utf16_length(KEPT_FOLDER + path + KEPT_NUMBER))]
    folders = [("the path's folder", _utf16_length(folder)),
               (kept.replace("the path", "the path's folder"),
                _utf16_length(KEPT_FOLDER + folder + KEPT_NUMBER))]
    base = _utf16_length(LONGEST_INSTALL_FOLDER + "\\")
    reasons = []
    name, length = max(files, key=lambda f: f[1])
    if base + length >= MAX_PATH:
        reasons.append("too long for a player whose profile folder name is 64 characters: "
                       "%s + %s is %d characters and must stay under %d"
                       % (shown, name, base + length, MAX_PATH))
    name, length = max(folders, key=lambda f: f[1])
    if base + length >= MAX_FOLDER_PATH:
        reasons.append("folder too long for a player whose profile folder name is 64 characters: "
                       "%s + %s is %d characters and must stay under %d"
                       % (shown, name, base + length, MAX_FOLDER_PATH))
    return reasons


def path_problems(path):
    """Reasons a relative "/"-separated path can't be published (empty if fine).

    path is bytes, or str decoded with surrogateescape as os.scandir gives it."""
    raw = _raw(path)
    reasons = _launcher_problems(raw)
    if b"\\" in raw:
        reasons.append("contains '\\', a separator on Windows")
    return reasons + _length_problems(raw)


def _scan(game_dir):
    """Regular files under game_dir as "/"-separated paths, plus problems."""
    files, problems = [], []
    pending = [("", game_dir)]
    while pending:
        prefix, folder = pending.pop()
        try:
            with os.scandir(folder) as it:
                entries = list(it)
        except OSError as e:
            problems.append((prefix.rstrip("/") or ".", "can't list: %s" % e.strerror))
            continue
        for entry in entries:
            rel = prefix + entry.name
            try:
                if entry.is_symlink():
                    problems.append((rel, "is a symbolic link"))
                elif entry.is_dir(follow_symlinks=False):
                    pending.append((rel + "/", entry.path))
                elif entry.is_file(follow_symlinks=False):
                    files.append(rel)
                else:
                    problems.append((rel, "is not a regular file"))
            except OSError as e:
                problems.append((rel, "can't inspect: %s" % e.strerror))
    return files, problems


def _case_clashes(paths):
    """Paths (or folders on them) that would be one name on Windows."""
    seen = {}
    for path in paths:
        parts = path.split("/")
        for n in range(1, len(parts) + 1):
            prefix = "/".join(parts[:n])
            seen.setdefault(prefix.casefold(), set()).add(prefix)
    problems = []
    for names in seen.values():
        if len(names) > 1:
            for name in names:
                others = ", ".join(show(o) for o in sorted(names - {name}))
                problems.append((name, "differs only in letter case from " + others))
    return problems


def _sort_key(path):
    return path.encode("utf-8", "surrogateescape")


def checked_paths(game_dir):
    """All publishable file paths of game_dir in manifest order; raises Refused."""
    if not os.path.isdir(game_dir):
        raise Refused([(game_dir, "is not a folder")])
    files, problems = _scan(game_dir)
    for path in files:
        problems.extend((path, reason) for reason in path_problems(path))
    problems.extend(_case_clashes(files))
    if problems:
        raise Refused(sorted(problems, key=lambda p: (_sort_key(p[0]), p[1])))
    return sorted(files, key=_sort_key)


def file_digest(src, dst=None, progress=None):
    """SHA-256 and size of src, streamed; also copies it to dst when given and
    calls progress with the length of every block.

    Hashing the very bytes that are copied keeps manifest and files in step
    even if the source changes during the run."""
    digest, size = hashlib.sha256(), 0
    with open(src, "rb") as inp, \
            (open(dst, "xb") if dst else contextlib.nullcontext()) as out:
        if out:
            os.fchmod(out.fileno(), FILE_MODE)
        while True:
            block = inp.read(BLOCK_SIZE)
            if not block:
                break
            digest.update(block)
            size += len(block)
            if progress:
                progress(len(block))
            if out:
                out.write(block)
    return digest.hexdigest(), size


def _source(game_dir, rel):
    return os.path.join(game_dir, *rel.split("/"))


def build_manifest(game_dir):
    """[(sha256, size, path)] for game_dir in manifest order; raises Refused."""
    entries = []
    for rel in checked_paths(game_dir):
        entries.append(file_digest(_source(game_dir, rel)) + (rel,))
    return entries


def manifest_text(entries):
    """The manifest file's bytes."""
    return b"".join(("%s %d %s\n" % entry).encode("utf-8") for entry in entries)


def _records(data):
    """(line number, line) of every line of a manifest that is not empty or a comment."""
    if data.startswith(b"\xef\xbb\xbf"):
        data = data[3:]
    for number, line in enumerate(data.split(b"\n"), 1):
        line = line[:-1] if line.endswith(b"\r") else line
        if line and not line.startswith(b"#"):
            yield number, line


def _field_problem(fields):
    """Why a line split in three is not "digest size path" as the launcher reads it, or None."""
    if len(fields) < 3:
        return "not a \"digest size path\" line"
    digest, size, _ = fields
    if len(digest) != 64 or not all(b in _HEX for b in digest):
        return "digest is not 64 hex digits"
    if size.startswith(b"-"):
        return "size is negative"
    if not size.isdigit() or int(size) >= 1 << 64:
        return "size is not a byte count"
    return None


def parse_manifest(data):
    """[(line number, digest, size, raw path)] and [(line number, label, problem)].

    Only records the launcher would accept go in the first list."""
    records, problems = [], []
    for number, line in _records(data):
        fields = line.split(b" ", 2)
        reason = _field_problem(fields)
        reasons = [reason] if reason else path_problems(fields[2])
        label = show_raw(fields[2] if len(fields) == 3 else line)
        for reason in reasons:
            problems.append((number, label, "%s (manifest line %d)" % (reason, number)))
        if not reasons:
            records.append((number, fields[0].decode().lower(), int(fields[1]), fields[2]))
    return records, problems


def read_manifest(out_dir):
    """{path: (sha256, size)} of the manifest published in out_dir; raises Refused."""
    path = os.path.join(out_dir, "launcher", "manifest.txt")
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError as e:
        raise Refused([(path, "can't read the previous manifest: %s" % e.strerror)])
    entries = {}
    # Paths the launcher would now refuse still count: they are what players have.
    for number, line in _records(data):
        fields = line.split(b" ", 2)
        if _field_problem(fields):
            raise Refused([(path, "line %d is not \"<sha256> <size> <path>\"" % number)])
        entries[fields[2].decode("utf-8", "surrogateescape")] = (
            fields[0].decode().lower(), int(fields[1]))
    return entries


def encode_path(raw):
    """The launcher's percent-encoding of a path's UTF-8 bytes."""
    return "".join(chr(b) if b in _UNENCODED else "%%%02X" % b for b in raw)


def _check_apart(game_dir, out_dir):
    game = os.path.realpath(game_dir)
    target = os.path.realpath(os.path.join(out_dir, "launcher"))
    # Publishing into the game folder would publish the output next time;
    # a game folder inside the output would be deleted when it is replaced.
    if os.path.commonpath([game, target]) in (game, target):
        raise Refused([(out_dir, "output overlaps the game folder %s" % show(game_dir))])


def _reuse(old_file, dst, digest, progress):
    """Hard-link old_file to dst if it is a regular file of that (sha256, size)."""
    try:
        st = os.lstat(old_file)
        if not stat.S_ISREG(st.st_mode) or st.st_size != digest[1]:
            return False
        os.link(old_file, dst)
    except OSError:
        return False  # missing, or another file system: copied instead
    # The linked file itself is hashed: one damaged since it was published
    # (a bad copy, a disk fault) must not go out again under the right digest.
    try:
        # Made readable for all here too: one that can't be (another owner's) is copied instead.
        if file_digest(dst, progress=progress) == digest:
            os.chmod(dst, FILE_MODE)
            return True
    except OSError:
        pass
    os.remove(dst)
    return False


def _publish_file(src, dst, before, old_file, progress):
    """(sha256, size) of src written to dst, linked from old_file when unchanged.

    before is the previous manifest's (sha256, size) for it, or None; progress
    is called with the bytes done."""
    # A size that differs spares hashing twice: the copy hashes it anyway.
    if before and os.path.getsize(src) == before[1]:
        # Read twice (hashed, then linked and hashed, or copied): each read is half.
        half = lambda n: progress(n / 2)  # noqa: E731
        digest = file_digest(src, progress=half)
        if digest == before and _reuse(old_file, dst, digest, half):
            return digest
        return file_digest(src, dst, half)
    return file_digest(src, dst, progress)


def changes(old, entries):
    """Paths added, changed and no longer listed since the old {path: (sha256, size)}."""
    new = {rel: (digest, size) for digest, size, rel in entries}
    added = [rel for rel in new if rel not in old]
    changed = [rel for rel in new if rel in old and old[rel] != new[rel]]
    removed = sorted((rel for rel in old if rel not in new), key=_sort_key)
    return added, changed, removed


def _is_launcher(rel):
    # ASCII case only, as Windows would find the installed launcher by this name.
    return _raw(rel).lower() == LAUNCHER_NAME.lower().encode()


def _sources(game_dir, launcher):
    """[(path, source file)] to publish in manifest order; raises Refused.

    A launcher build given stands at the top in place of any the game folder holds."""
    sources = [(rel, _source(game_dir, rel)) for rel in checked_paths(game_dir)]
    if launcher is None:
        return sources
    if not os.path.isfile(launcher):
        raise Refused([(launcher, "is not a file (the launcher build to publish)")])
    sources = [source for source in sources if not _is_launcher(source[0])]
    return sorted(sources + [(LAUNCHER_NAME, launcher)], key=lambda s: _sort_key(s[0]))


def make_publication(game_dir, out_dir, previous_dir=None, signing_key=None, serial=None,
                     launcher=None):
    """Write OUT_DIR/launcher/{manifest.txt,files/}, replacing an older one;
    signed with signing_key (from signing.load_signing_key) when given, under
    serial (by default signing.next_serial(previous_dir)).  launcher, a path to
    a launcher build, is published as TolmekBrannLauncher.exe at the top.

    With previous_dir, its files that are unchanged are hard-linked instead of
    copied.  Returns the manifest entries; raises Refused before writing anything."""
    signing = None
    if signing_key is not None:
        from . import signing  # here, not at the top: signing imports this module
    _check_apart(game_dir, out_dir)
    listed = {}
    if previous_dir is not None:
        _check_apart(game_dir, previous_dir)
        listed = read_manifest(previous_dir)
    if signing and serial is None:
        serial = signing.next_serial(previous_dir)
    sources = _sources(game_dir, launcher)
    progress = Progress("make_manifest", "hashed and copied", len(sources),
                        sum(os.path.getsize(src) for _, src in sources))
    made_out_dir = not os.path.isdir(out_dir)
    os.makedirs(out_dir, exist_ok=True)
    # Build beside the target so the final step is a rename, not a copy.
    staging = tempfile.mkdtemp(prefix=".launcher-", dir=out_dir)
    os.chmod(staging, FOLDER_MODE)  # mkdtemp makes it its owner's alone
    target = os.path.join(out_dir, "launcher")
    old = None
    try:
        files = os.path.join(staging, "files")
        _make_folders(staging, ["files"])
        entries = []
        for rel, src in sources:
            dst = os.path.join(files, *rel.split("/"))
            _make_folders(files, rel.split("/")[:-1])
            old_file = previous_dir and os.path.join(previous_dir, "launcher", "files",
                                                     *rel.split("/"))
            entries.append(_publish_file(src, dst, listed.get(rel), old_file,
                                         progress.add_bytes) + (rel,))
            progress.add_file()
        progress.end()
        # Last, so that the manifest never names a file not yet in place.
        text = manifest_text(entries)
        if signing:
            text = signing.signed_manifest(text, signing_key, serial)
        with open(os.path.join(staging, "manifest.txt"), "xb") as f:
            os.fchmod(f.fileno(), FILE_MODE)
            f.write(text)
        if os.path.lexists(target):
            old = staging + "-old"
            os.rename(target, old)
        os.rename(staging, target)
    except BaseException:
        progress.end()
        if old and not os.path.lexists(target):
            os.rename(old, target)
        shutil.rmtree(staging, ignore_errors=True)
        if made_out_dir:
            with contextlib.suppress(OSError):
                os.rmdir(out_dir)
        raise
    if old:
        if os.path.isdir(old) and not os.path.islink(old):
            shutil.rmtree(old)
        else:
            os.remove(old)
    return entries


def _make_folders(top, parts):
    """The folders top/parts[0]/parts[1]/... that are missing, FOLDER_MODE each."""
    for n in range(1, len(parts) + 1):
        path = os.path.join(top, *parts[:n])
        if not os.path.isdir(path):
            os.mkdir(path)
            os.chmod(path, FOLDER_MODE)


class Progress:
    """Files and bytes done of the total on one stderr line that rewrites itself
    and is gone at the end; nothing at all when stderr is not a terminal."""

    def __init__(self, tool, what, files, size=None):
        self.tool, self.what, self.files, self.size = tool, what, files, size
        self.files_done, self.bytes_done, self.shown = 0, 0, 0.0
        self.on = sys.stderr.isatty()

    def add_bytes(self, n):
        self.bytes_done += n
        self._show()

    def add_file(self):
        self.files_done += 1
        self._show()

    def _show(self):
        now = time.monotonic()
        if not self.on or (now - self.shown < 0.1 and self.files_done < self.files):
            return
        self.shown = now
        line = "%s of %s files" % (format(self.files_done, ","), format(self.files, ","))
        if self.size is not None:
            line += ", %s of %s" % (human_size(int(self.bytes_done)), human_size(self.size))
        sys.stderr.write("\r%s: %s %s\033[K" % (self.tool, line, self.what))
        sys.stderr.flush()

    def end(self):
        if self.on and self.shown:
            self.shown = 0.0
            sys.stderr.write("\r\033[K")
            sys.stderr.flush()


def human_size(n):
    if n < 1024:
        return "1 byte" if n == 1 else "%d bytes" % n
    for unit in ("KiB", "MiB", "GiB", "TiB"):
        n /= 1024
        if n < 1024 or unit == "TiB":
            return "%.2f %s" % (n, unit)


def game_warnings(entries):
    """A warning when the launcher would have no game to start."""
    if any(rel.lower() == GAME_EXECUTABLE for _, _, rel in entries):
        return []
    return ["the game folder has no Brann.exe at its top: players can update but never start "
            "the game"]


# Wine before 9.1 (Proton before 9.0) keeps a response's length in 32 bits and
# ends the body there, so the launcher under it fails such a file every time.
OLD_WINE_SIZE_LIMIT = 1 << 31


def old_wine_warnings(entries):
    """A warning for each listed file that some players cannot download."""
    return ["%s is %d bytes: players running the launcher under Wine before 9.1 or "
            "Proton before 9.0 cannot download a file of 2 GiB or more, so you may "
            "want to split it" % (show(rel), size)
            for _, size, rel in entries if size >= OLD_WINE_SIZE_LIMIT]


def show(path):
    """The path as printed: quoted when it holds newlines, undecodable bytes or
    edge blanks, so each stays readable on one line."""
    if path.isprintable() and path == path.strip():
        return path
    return ascii(path)


def show_raw(raw):
    """show() for a path's bytes."""
    return show(raw.decode("utf-8", "surrogateescape"))
