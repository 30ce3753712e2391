#!/usr/bin/env python3
"""A publisher's year with tools/publish against a real OpenSSH server and nginx on loopback: a first
publication, a file that becomes a folder, a new launcher build, a key the build does not trust, a bad
release and its rollback; players polling the manifest meanwhile never get anything but 200.

    publish_year_test.py BUILD_DIR   (the dev build: its keyless launcher, the keyed one and test keys)"""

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
KEYS = BUILD / "tests" / "signed-manifests"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_sshd(tmp):
    """sshd on a loopback port letting the current user in by key, and an ssh config ("year") for it."""
    port = free_port()
    for name in ("host", "user"):
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", tmp / name], check=True)
    (tmp / "authorized_keys").write_text((tmp / "user.pub").read_text())
    (tmp / "known_hosts").write_text("[127.0.0.1]:%d %s" % (port, (tmp / "host.pub").read_text()))
    (tmp / "sshd_config").write_text(
        f"Port {port}\nListenAddress 127.0.0.1\nHostKey {tmp}/host\nPidFile {tmp}/sshd.pid\n"
        f"AuthorizedKeysFile {tmp}/authorized_keys\nPasswordAuthentication no\nStrictModes no\n"
        "KbdInteractiveAuthentication no\nPermitRootLogin prohibit-password\nUsePAM no\n")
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


class Poller(threading.Thread):
    """A player fetching the manifest over and over; seen holds every status it got."""

    def __init__(self, url, ca):
        super().__init__(daemon=True)
        self.url, self.context, self.seen, self.count = url + "manifest.txt", ssl.create_default_context(cafile=ca), set(), 0
        self.stopped = threading.Event()

    def run(self):
        while not self.stopped.is_set():
            try:
                status = urllib.request.urlopen(self.url, context=self.context, timeout=30).status
            except urllib.error.HTTPError as e:
                status = e.code
            except OSError as e:
                status = repr(e)
            self.seen.add(status)
            self.count += 1


def main():
    tmp = Path(tempfile.mkdtemp(prefix="publish-year-"))
    os.umask(0o077)  # a cautious publisher's: nothing may come out unreadable for nginx
    certs = tmp / "certs"
    subprocess.run([sys.executable, REPO / "tests/server/make_certs.py", certs], check=True, capture_output=True)
    folder = tmp / "srv tolmek"  # a space, to be quoted on every way to the server
    (folder / "site").mkdir(parents=True)
    sshd = start_sshd(tmp)
    port = free_port()
    nginx = Nginx(tmp / "nginx", port, certs, location=' add_header Cache-Control "no-cache";')
    nginx.serve(folder / "site")
    nginx.start()
    url = "https://localhost:%d/launcher/" % port
    context = ssl.create_default_context(cafile=certs / "ca.pem")
    live = lambda: urllib.request.urlopen(url + "manifest.txt", context=context).read()  # noqa: E731

    def publish(*args, launcher="TolmekBrannLauncher.exe", key="built-in", ok=True):
        config = tmp / "publish.toml"
        config.write_text(f'url = "{url}"\nlauncher = "{BUILD / launcher}"\nserver = "year"\nfolder = "{folder}"\n'
                          f'signing_key = "{KEYS}/{key}-key/manifest-key.pem"\nkeep = 3\nca = "{certs}/ca.pem"\n'
                          f'ssh_config = "{tmp}/ssh_config"\nwork = "{tmp}/out"\n')
        done = subprocess.run([REPO / "tools/publish", "--config", config] + list(args), capture_output=True, text=True)
        print("$ publish %s\n%s%s" % (" ".join(args), done.stdout, done.stderr))
        assert (done.returncode == 0) == ok, "publish %s: exit status %d" % (args, done.returncode)
        return done.stdout

    def game(name, files):
        for rel, text in files.items():
            (tmp / name / rel).parent.mkdir(parents=True, exist_ok=True)
            (tmp / name / rel).write_text(text)
        return str(tmp / name)

    def expect(listing, launcher):
        """The live manifest lists these files and the launcher build; returns its serial."""
        data = live()
        found = {rel: digest for rel, (digest, _) in manifest_entries(data).items()}
        want = {rel: manifest.file_digest(tmp / listing / rel)[0] for rel in files_of(tmp / listing)}
        want["TolmekBrannLauncher.exe"] = manifest.file_digest(BUILD / launcher)[0]
        assert found == want, "live: %s, wanted %s" % (found, want)
        return signing.signed_serial(data)

    poller = Poller(url, certs / "ca.pem")
    try:
        first = game("v1", {"Brann.exe": "the game\n", "maps": "a map file\n", "data/a.pak": "a" * 5000})
        assert "live check" in publish("publish", first)
        poller.start()
        serial = expect("v1", "TolmekBrannLauncher.exe")
        (tmp / "v1" / "maps").rename(tmp / "old maps")
        game("v1", {"maps/ilha.map": "the island\n"})
        publish("publish", first)
        serial = [serial, expect("v1", "TolmekBrannLauncher.exe")]
        keyed = "keyed-launcher/TolmekBrannLauncher.exe"
        publish("publish", first, launcher=keyed)
        serial.append(expect("v1", keyed))
        before = live()
        refused = publish("publish", first, launcher=keyed, key="other", ok=False)
        assert "does not trust" in refused and "nothing was switched: the live site still serves" in refused
        assert live() == before
        bad = game("bad", {"Brann.exe": "a broken game\n", "maps/ilha.map": "the island\n"})
        publish("publish", bad, launcher=keyed)
        serial.append(expect("bad", keyed))
        started = time.monotonic()
        publish("rollback", launcher=keyed)
        print("publish_year: the rollback took %.1f s" % (time.monotonic() - started))
        serial.append(expect("v1", keyed))
        assert serial == sorted(set(serial)), "serials %s do not rise" % serial
        assert publish("status", launcher=keyed).count("serial") >= 3
        assert len(os.listdir(folder / "releases")) == 3, os.listdir(folder / "releases")
        poller.stopped.set()
        poller.join()
        assert poller.seen == {200} and poller.count > 10, "the players saw %s" % poller.seen
    finally:
        poller.stopped.set()
        nginx.stop()
        sshd.terminate()
        sshd.wait(10)
    subprocess.run(["rm", "-rf", tmp])
    print("publish_year: passed")


def manifest_entries(data):
    return {raw.decode(): (digest, size) for _, digest, size, raw in manifest.parse_manifest(data)[0]}


def files_of(root):
    return [p.relative_to(root).as_posix() for p in root.rglob("*") if p.is_file()]


if __name__ == "__main__":
    main()
