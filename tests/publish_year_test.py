#!/usr/bin/env python3
"""publish_year_test.py BUILD_DIR: a publisher's year with tools/publish against sshd and nginx on loopback, with
the dev build's keyless launcher, then its keyed one; a player polling the manifest meanwhile only ever gets 200."""

import getpass
import os
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path[:0] = [str(REPO / "bench"), str(REPO / "tools")]
from nginx_server import Nginx  # noqa: E402
from publisher import manifest, signing  # noqa: E402

BUILD = Path(sys.argv[1]).resolve()
KEYED = "keyed-launcher/TolmekBrannLauncher.exe"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_sshd(tmp):
    """sshd on a loopback port letting this user in by key, and an ssh config naming it "year"."""
    port = free_port()
    for name in ("host", "user"):
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", tmp / name], check=True)
    (tmp / "known_hosts").write_text("[127.0.0.1]:%d %s" % (port, (tmp / "host.pub").read_text()))
    (tmp / "sshd_config").write_text(
        f"Port {port}\nListenAddress 127.0.0.1\nHostKey {tmp}/host\nPidFile {tmp}/sshd.pid\nUsePAM no\n"
        f"AuthorizedKeysFile {tmp}/user.pub\nPasswordAuthentication no\nKbdInteractiveAuthentication no\n"
        "StrictModes no\nPermitRootLogin prohibit-password\n")
    (tmp / "ssh_config").write_text(
        f"Host year\n HostName 127.0.0.1\n Port {port}\n User {getpass.getuser()}\n IdentityFile {tmp}/user\n"
        f" IdentitiesOnly yes\n UserKnownHostsFile {tmp}/known_hosts\n StrictHostKeyChecking yes\n")
    if os.geteuid() == 0:
        os.makedirs("/run/sshd", exist_ok=True)  # its privilege separation folder
    sshd = subprocess.Popen(["/usr/sbin/sshd", "-D", "-E", tmp / "sshd.log", "-f", tmp / "sshd_config"])
    for _ in range(100):
        if subprocess.run(["ssh", "-F", tmp / "ssh_config", "year", "true"], capture_output=True).returncode == 0:
            return sshd
        time.sleep(0.1)
    raise RuntimeError("sshd does not let us in: " + (tmp / "sshd.log").read_text())


def poll(url, context, seen, stopped):
    """A player fetching the manifest over and over; seen counts each status it got."""
    while not stopped.is_set():
        try:
            status = urllib.request.urlopen(url, context=context, timeout=30).status
        except OSError as e:  # an HTTPError too, with its code
            status = getattr(e, "code", repr(e))
        seen[status] = seen.get(status, 0) + 1


def main():
    tmp = Path(tempfile.mkdtemp(prefix="publish-year-"))
    os.umask(0o077)  # a cautious publisher's: nothing may go out unreadable for nginx all the same
    subprocess.run([sys.executable, REPO / "tests/server/make_certs.py", tmp / "certs"], check=True, capture_output=True)
    folder = tmp / "srv tolmek"  # a space, quoted on every way to the server
    (folder / "site").mkdir(parents=True)
    sshd, port = start_sshd(tmp), free_port()
    nginx = Nginx(tmp / "nginx", port, tmp / "certs", location=' add_header Cache-Control "no-cache";')
    nginx.serve(folder / "site")
    url, context = "https://localhost:%d/launcher/" % port, ssl.create_default_context(cafile=tmp / "certs/ca.pem")
    live = lambda: urllib.request.urlopen(url + "manifest.txt", context=context).read()  # noqa: E731

    def publish(*args, launcher="TolmekBrannLauncher.exe", key="built-in", ok=True):
        (tmp / "publish.toml").write_text(
            f'url = "{url}"\nlauncher = "{BUILD / launcher}"\nserver = "year"\nfolder = "{folder}"\nkeep = 3\n'
            f'signing_key = "{BUILD}/tests/signed-manifests/{key}-key/manifest-key.pem"\nca = "{tmp}/certs/ca.pem"\n'
            f'ssh_config = "{tmp}/ssh_config"\nwork = "{tmp}/out"\n')
        done = subprocess.run([REPO / "tools/publish", "--config", tmp / "publish.toml", *args], capture_output=True, text=True)
        print("$ tools/publish %s\n%s%s" % (" ".join(map(str, args)), done.stdout, done.stderr))
        assert (done.returncode == 0) == ok, "publish %s: exit status %d" % (args, done.returncode)
        return done.stdout

    def game(name, files):
        for rel, text in files.items():
            (tmp / name / rel).parent.mkdir(parents=True, exist_ok=True)
            (tmp / name / rel).write_text(text)
        return tmp / name

    def expect(game_dir, launcher):
        """The live manifest lists the game's files and the launcher build; returns its serial."""
        data = live()
        found = {raw.decode(): digest for _, digest, _, raw in manifest.parse_manifest(data)[0]}
        want = {p.relative_to(game_dir).as_posix(): manifest.file_digest(p)[0] for p in game_dir.rglob("*") if p.is_file()}
        assert found == dict(want, **{"TolmekBrannLauncher.exe": manifest.file_digest(BUILD / launcher)[0]}), found
        return signing.signed_serial(data)

    seen, stopped = {}, threading.Event()
    poller = threading.Thread(target=poll, args=(url + "manifest.txt", context, seen, stopped), daemon=True)
    try:
        nginx.start()
        first = game("v1", {"Brann.exe": "the game\n", "maps": "a map file\n", "data/a.pak": "a" * 5000})
        publish("publish", first)
        poller.start()
        serials = [expect(first, "TolmekBrannLauncher.exe")]
        (first / "maps").unlink()
        game("v1", {"maps/ilha.map": "the island\n"})
        assert "downloads 1 file, 11 bytes; launchers remove 1 file" in publish("publish", first)
        serials.append(expect(first, "TolmekBrannLauncher.exe"))
        publish("publish", first, launcher=KEYED)
        serials.append(expect(first, KEYED))
        before = live()
        refused = publish("publish", first, launcher=KEYED, key="other", ok=False)
        assert "does not trust" in refused and "nothing was switched: the live site still serves" in refused
        assert live() == before
        publish("publish", game("bad", {"Brann.exe": "a broken game\n", "maps/ilha.map": "the island\n"}), launcher=KEYED)
        serials.append(expect(tmp / "bad", KEYED))
        started = time.monotonic()
        publish("rollback", launcher=KEYED)
        print("publish_year: the rollback took %.1f s" % (time.monotonic() - started))
        serials.append(expect(first, KEYED))
        assert serials == sorted(set(serials)), "serials %s do not rise" % serials
        assert "* " in publish("status", launcher=KEYED) and len(os.listdir(folder / "releases")) == 3
        stopped.set()
        poller.join()
        assert list(seen) == [200] and seen[200] > 10, "the player got %s" % seen
    finally:
        stopped.set()
        nginx.stop()
        sshd.terminate()
        sshd.wait(10)
    subprocess.run(["rm", "-rf", tmp])
    print("publish_year: passed")


if __name__ == "__main__":
    main()
