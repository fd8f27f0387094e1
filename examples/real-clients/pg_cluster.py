#!/usr/bin/env python3
"""A throwaway PostgreSQL cluster for the real-client tests.

    pg_cluster.py setup STATE_DIR --bindir DIR [--lifetime SECONDS]
    pg_cluster.py run [--delay SECONDS] [--cold] STATE_DIR -- COMMAND...
    pg_cluster.py stop STATE_DIR

setup makes a cluster with initdb in a fresh folder under the system's
temporary folder and writes what a client needs into STATE_DIR: `env` (the
PG* variables), `good.pgpass` and `wrong.pgpass` (password files with the
real and a wrong password). The server listens only on a Unix socket in that
folder, so that no port is taken and nothing outside the machine can reach it.
Its pg_hba.conf turns away every connection to the database pg_hba_rejected.
It is not started yet.

run starts the server in the background after DELAY seconds, unless an
earlier run started it already, then runs COMMAND at once with the PG*
variables set: the first client thus meets a server that is not up yet. With
--cold, a server that runs is stopped first, and the server's socket is held
by this script until a client has connected and been turned away; the
server starts DELAY seconds after that. Every such client thus meets a
server that is not up yet, however often it runs, whichever ran before and
however long it takes to start; no other client may use the server
meanwhile. The server stops by itself after its lifetime, counted from its
last start, even when no stop comes; a run that finds half of it gone
starts the server again.

stop stops the server, if it runs, and removes the cluster's folder.

pg_faults.py uses it as a module too: restart() stops the server with a
shutdown mode of pg_ctl and starts it again, and client_env() gives the PG*
variables.

PostgreSQL refuses to run as root. As root, the server and initdb run as the
user named by IDIOMS_PG_USER, else `postgres` (made by Debian's server
package), else `idioms-pg`, which is created without a home or a login shell
when it is missing.
"""

import argparse
import json
import os
import pwd
import secrets
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

# A Unix socket is named by a port number even though no port is taken.
PORT = "5432"
SUPERUSER = "idioms"
# A database that pg_hba.conf refuses to anyone: a refusal about the client,
# which no retry can mend. It need not exist: the server checks pg_hba.conf
# first.
HBA_REJECTED = "pg_hba_rejected"


def server_user():
    """Returns the pwd entry to run the server as, or None to run it as ourselves."""
    if os.geteuid() != 0:
        return None
    wanted = os.environ.get("IDIOMS_PG_USER")
    candidates = [wanted] if wanted else ["postgres", "idioms-pg"]
    for name in candidates:
        try:
            return pwd.getpwnam(name)
        except KeyError:
            pass
    name = candidates[-1]
    subprocess.run(["useradd", "--system", "--no-create-home", "--home-dir",
                    "/nonexistent", "--shell", "/usr/sbin/nologin", name],
                   check=True)
    return pwd.getpwnam(name)


def as_user(user, command):
    """Returns `command` wrapped to run as `user` (exec, no extra process)."""
    if user is None:
        return command
    return ["setpriv", f"--reuid={user.pw_uid}", f"--regid={user.pw_gid}",
            "--init-groups", "--"] + command


def load_state(state_dir):
    with open(os.path.join(state_dir, "cluster.json")) as f:
        state = json.load(f)
    user = pwd.getpwnam(state["user"]) if state["user"] else None
    return state, user


def write_private(path, text):
    """Writes `text` to `path`, readable by the owner only (libpq insists on it)."""
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w") as f:
        f.write(text)


def stop(state_dir):
    path = os.path.join(state_dir, "cluster.json")
    if not os.path.exists(path):
        return
    state, user = load_state(state_dir)
    folder = state["folder"]
    data = os.path.join(folder, "data")
    if os.path.exists(os.path.join(data, "postmaster.pid")):
        # Fast: active sessions are ended rather than waited for.
        stop_server(state, user, "fast", check=False)
    shutil.rmtree(folder, ignore_errors=True)
    os.remove(path)


def refuse_in_hba(path):
    """Makes pg_hba.conf turn away every connection to the database
    HBA_REJECTED before any other line can accept it: the first line that
    matches decides. The file keeps its owner, the server's user."""
    with open(path, "r+") as f:
        lines = f.read()
        f.seek(0)
        f.write(f"local {HBA_REJECTED} all reject\n" + lines)


def setup(state_dir, bindir, lifetime):
    os.makedirs(state_dir, exist_ok=True)
    stop(state_dir)  # what a test run that died left behind
    user = server_user()
    folder = tempfile.mkdtemp(prefix="idioms-pg.")
    if user is not None:
        os.chown(folder, user.pw_uid, user.pw_gid)
    password = secrets.token_urlsafe(24)
    pwfile = os.path.join(folder, "pwfile")
    write_private(pwfile, password + "\n")
    if user is not None:
        os.chown(pwfile, user.pw_uid, user.pw_gid)
    subprocess.run(as_user(user, [
        os.path.join(bindir, "initdb"), "--pgdata", os.path.join(folder, "data"),
        "--username", SUPERUSER, "--pwfile", pwfile, "--auth", "scram-sha-256",
        "--encoding", "UTF8", "--locale", "C", "--no-sync", "--no-instructions"]),
        cwd=folder, check=True, stdout=subprocess.DEVNULL)
    os.remove(pwfile)
    refuse_in_hba(os.path.join(folder, "data", "pg_hba.conf"))

    with open(os.path.join(state_dir, "cluster.json"), "w") as f:
        json.dump({"folder": folder, "bindir": bindir, "lifetime": lifetime,
                   "user": user.pw_name if user else None}, f)
    write_private(os.path.join(state_dir, "good.pgpass"),
                  f"*:*:*:{SUPERUSER}:{password}\n")
    write_private(os.path.join(state_dir, "wrong.pgpass"),
                  f"*:*:*:{SUPERUSER}:not-{password}\n")
    with open(os.path.join(state_dir, "env"), "w") as f:
        f.write(f"PGHOST={folder}\nPGPORT={PORT}\nPGUSER={SUPERUSER}\n"
                f"PGDATABASE=postgres\n"
                f"PGPASSFILE={os.path.join(state_dir, 'good.pgpass')}\n")
    print(f"cluster in {folder}, run as {user.pw_name if user else 'us'}")


def stop_server(state, user, mode, check=True):
    """Stops the server with pg_ctl's shutdown `mode` and waits until it
    has; with `check`, a pg_ctl that fails raises, and says nothing else."""
    folder = state["folder"]
    subprocess.run(as_user(user, [os.path.join(state["bindir"], "pg_ctl"),
                                  "stop", "-D", os.path.join(folder, "data"),
                                  "-m", mode, "-w", "-t", "30"]),
                   cwd=folder, check=check,
                   stdout=subprocess.DEVNULL if check else None)


def lifetime_left(state):
    """Returns what is left of the server's lifetime, counted from its first
    start."""
    started = os.stat(os.path.join(state["folder"], "started")).st_mtime
    return state["lifetime"] - (time.time() - started)


def launch(state, user, delay, lifetime):
    """Starts the server in the background after `delay` seconds, bounded by
    `lifetime` seconds."""
    folder = state["folder"]
    log = open(os.path.join(folder, "server.log"), "ab")
    server = [
        # INT asks for a fast shutdown; KILL follows if it hangs.
        "timeout", "--signal=INT", "--kill-after=30", str(max(1, int(lifetime))),
        os.path.join(state["bindir"], "postgres"), "-D",
        os.path.join(folder, "data"), "-k", folder, "-p", PORT,
        "-c", "listen_addresses=", "-c", "max_connections=30",
        # Without fsync a commit reaches the kernel, not the disk: enough to
        # survive a crash of the server (an immediate shutdown), not one of
        # the machine. synchronous_commit stays on, so that a commit is
        # written before it is reported.
        "-c", "fsync=off", "-c", "deadlock_timeout=100ms"]
    # The wait is the behaviour under test: clients start before the server.
    subprocess.Popen(as_user(user, ["sh", "-c", 'sleep "$0" && exec "$@"',
                                    str(delay)] + server),
                     cwd=folder, stdin=subprocess.DEVNULL, stdout=log,
                     stderr=log, start_new_session=True)
    log.close()


def start_later(state_dir, delay):
    """Starts the server after `delay` seconds, unless it was started already
    and has half of its lifetime left, which is more than any one test
    takes. One with less is stopped and started again, for a whole lifetime
    counted from now: a long series of tests (a repeated run) would
    otherwise outlive it."""
    state, user = load_state(state_dir)
    started = os.path.join(state["folder"], "started")
    try:
        os.mkdir(started)
    except FileExistsError:
        left = lifetime_left(state)
        if left >= state["lifetime"] / 2:
            return
        print(f"the server has {max(0, left):.0f} s of its lifetime left: "
              f"started again for {state['lifetime']} s")
        if os.path.exists(os.path.join(state["folder"], "data",
                                       "postmaster.pid")):
            stop_server(state, user, "fast", check=False)
        os.utime(started)
    launch(state, user, delay, state["lifetime"])


def start_cold(state_dir, delay):
    """Stops the server if it was started (waiting for a start still to
    come), then holds its socket until a client has been turned away, and
    starts it `delay` seconds after that, for a whole lifetime counted from
    now. Returns the thread that waits for the client; join it once the
    client is done."""
    state, user = load_state(state_dir)
    folder = state["folder"]
    lifetime = state["lifetime"]
    try:
        os.mkdir(os.path.join(folder, "started"))
    except FileExistsError:
        # A server whose lifetime ran out has stopped, and none is to come.
        pid_file = os.path.join(folder, "data", "postmaster.pid")
        deadline = time.monotonic() + 30
        while not os.path.exists(pid_file) and lifetime_left(state) > 0 and \
                time.monotonic() < deadline:
            time.sleep(0.05)
        if os.path.exists(pid_file):
            stop_server(state, user, "fast")
        os.utime(os.path.join(folder, "started"))
    # A fixed head start is not enough: on a loaded machine the client may
    # take longer than `delay` to make its first attempt.
    path = os.path.join(folder, f".s.PGSQL.{PORT}")
    gate = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    gate.bind(path)
    gate.listen()
    gate.settimeout(30)  # no client came: start the server all the same

    def turn_away_then_launch():
        try:
            client, _ = gate.accept()
            client.close()
        except OSError:
            pass
        finally:
            gate.close()
            os.unlink(path)
            launch(state, user, delay, lifetime)

    thread = threading.Thread(target=turn_away_then_launch, daemon=True)
    thread.start()
    return thread


def restart(state_dir, mode, down):
    """Stops the server with pg_ctl's shutdown `mode` (fast: sessions are
    ended; immediate: the server quits at once and recovers at its next
    start), leaves it down for `down` seconds and starts it again, for what
    is left of its lifetime."""
    state, user = load_state(state_dir)
    stop_server(state, user, mode)
    time.sleep(down)
    launch(state, user, 0, lifetime_left(state))


def client_env(state_dir):
    """Returns the environment with the PG* variables of the cluster set."""
    env = dict(os.environ)
    with open(os.path.join(state_dir, "env")) as f:
        for line in f:
            key, _, value = line.rstrip("\n").partition("=")
            env[key] = value
    return env


def run(state_dir, delay, cold, command):
    gate = start_cold(state_dir, delay) if cold else None
    if not cold:
        start_later(state_dir, delay)
    try:
        return subprocess.run(command, env=client_env(state_dir),
                              check=False).returncode
    finally:
        if gate is not None:
            gate.join()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    sub = parser.add_subparsers(dest="action", required=True)
    p = sub.add_parser("setup")
    p.add_argument("state_dir")
    p.add_argument("--bindir", required=True)
    p.add_argument("--lifetime", type=int, default=900)
    p = sub.add_parser("run")
    p.add_argument("state_dir")
    p.add_argument("--delay", type=float, default=1.0)
    p.add_argument("--cold", action="store_true")
    p.add_argument("command", nargs=argparse.REMAINDER)
    p = sub.add_parser("stop")
    p.add_argument("state_dir")
    args = parser.parse_args()
    state_dir = os.path.abspath(args.state_dir)
    if args.action == "setup":
        setup(state_dir, args.bindir, args.lifetime)
    elif args.action == "run":
        command = args.command[1:] if args.command[:1] == ["--"] else args.command
        if not command:
            parser.error("run needs a command after --")
        sys.exit(run(state_dir, args.delay, args.cold, command))
    else:
        stop(state_dir)


if __name__ == "__main__":
    main()
