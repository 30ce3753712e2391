"""The update server as the publisher reaches it: over ssh and rsync (user@host), or a folder mounted
here. Either way commands run as argument lists, and each failure is one Stopped sentence."""

import shlex
import shutil
import subprocess
import sys
import tempfile


SAID_LINES = 10  # of a failed command's output, the last


class Stopped(Exception):
    """A step that must not go on; the message is the sentence the publisher reads."""


class Transport:
    """Runs commands where the server's folder is, and copies folders there with rsync."""

    def __init__(self, server=None, ssh_config=None):
        self.server = server
        self.ssh = ["ssh"] + (["-F", str(ssh_config)] if ssh_config else []) + ["-o", "BatchMode=yes"]
        self.control = None
        if server:
            # One connection for the dozen commands of a publication: each would log in anew.
            self.control = tempfile.mkdtemp(prefix="publish-ssh-")
            self.ssh += ["-o", "ControlMaster=auto", "-o", "ControlPath=%s/%%C" % self.control,
                         "-o", "ControlPersist=60"]

    def close(self):
        if self.control:
            subprocess.run(self.ssh + ["-O", "exit", self.server], capture_output=True)
            shutil.rmtree(self.control, ignore_errors=True)
            self.control = None

    def where(self, path):
        """A server path as rsync and the publisher name it."""
        return "%s:%s" % (self.server, path) if self.server else str(path)

    def _command(self, argv):
        if not self.server:
            return [str(a) for a in argv]
        # ssh hands the remote shell one string: each argument quoted on its own.
        return self.ssh + [self.server, "--", shlex.join(str(a) for a in argv)]

    def run(self, argv, what, allowed=(0,)):
        """stdout (bytes) of argv run on the server; raises Stopped saying what failed."""
        try:
            done = subprocess.run(self._command(argv), stdin=subprocess.DEVNULL,
                                  capture_output=True)
        except OSError as e:
            raise Stopped("could not %s: %s" % (what, e))
        if done.returncode not in allowed:
            # What it said: a checker's findings on stdout, an error on stderr.
            said = (done.stdout + done.stderr).decode("utf-8", "replace").strip().splitlines()
            raise Stopped("could not %s: %s" % (what, "; ".join(said[-SAID_LINES:]) if said else
                                                 "exit status %d" % done.returncode))
        return done.stdout

    def rsync(self, sources, target, what, link_dest=None, delete=False):
        """Copies sources (local paths; a folder with a trailing "/" by its contents) into the
        server's target folder, preserving modes; files equal to link_dest's are hard-linked."""
        argv = ["rsync", "-a"]
        if self.server:
            argv += ["-e", shlex.join(self.ssh)]
        if link_dest:
            argv.append("--link-dest=%s" % link_dest)
        if delete:
            argv += ["--delete", "--exclude=__pycache__"]
        # On a terminal, one line that rsync rewrites says how far the upload is.
        if sys.stderr.isatty():
            argv += ["--info=progress2"]
        argv += [str(s) for s in sources] + [self.where(target)]
        try:
            done = subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=None if sys.stderr.isatty()
                                  else subprocess.DEVNULL, stderr=subprocess.PIPE)
        except OSError as e:
            raise Stopped("could not %s: %s" % (what, e))
        if done.returncode != 0:
            said = done.stderr.decode("utf-8", "replace").strip().splitlines()
            raise Stopped("could not %s: rsync says %s" % (what, said[-1] if said else
                                                           "exit status %d" % done.returncode))
