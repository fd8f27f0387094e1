#!/usr/bin/env python3
"""Runs pg_transfer against a cluster of pg_cluster.py while a fault hits it,
then checks what the database holds against what the program reported.

    pg_faults.py STATE_DIR FAULT [--timeout SECONDS] -- PROGRAM [ARGS...]

FAULT is one of:
  restart-fast       pg_ctl stop -m fast once the run is under way, the server
                     down for a second, then started again
  restart-immediate  the same with -m immediate: no session ends cleanly and
                     the server recovers at its start
  terminate          pg_terminate_backend of every session of the run, three
                     times during it
  lose-commits       the program talks through a TCP proxy (pg_proxy.py) that
                     loses the answers to three chosen COMMITs and two COMMITs
                     themselves, closing both sides each time
  idle-timeout       the database closes sessions idle for more than 10 ms
                     (idle_session_timeout), which the retries' waits exceed
  outage             pg_ctl stop -m fast once the run is under way, and the
                     server down for 4 s: longer than PROGRAM may try to
                     reconnect (pass it --reconnect-seconds 1), so its
                     threads give up

Each fault gets a database of its own, made afresh, whose name is passed to
PROGRAM as its last argument (a connection string). The checks: the program
exits 0 with every transfer committed; it met the fault (it reconnected, or
for lost COMMITs it settled exactly those the proxy lost, each the way the
server decided). After an outage it must instead say that it gave up: exit
1, with threads stopped and "every transfer committed" the only check that
failed. In every case, in the database, the log has as many rows as the
program reported committed, each transfer id at most once and within the
run's ids, the sum of the balances is unchanged and each account's balance is
its opening balance plus its rows in the log. Exits 0 when all hold, 1 with
the failed checks listed otherwise.
"""

import argparse
import os
import re
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pg_cluster  # noqa: E402
import pg_proxy  # noqa: E402

OPENING_BALANCE = 1000
# The database of each fault: fixed names, never taken from outside.
DATABASES = {
    "restart-fast": "faults_restart_fast",
    "restart-immediate": "faults_restart_immediate",
    "terminate": "faults_terminate",
    "lose-commits": "faults_lose_commits",
    "idle-timeout": "faults_idle_timeout",
    "outage": "faults_outage",
}
# How long the server stays down in an outage.
OUTAGE_SECONDS = 4.0
# The COMMITs the proxy loses, counted from the first one of the run (the
# tables' setup).
LOSE_ANSWERS = (60, 260, 460)
LOSE_COMMITS = (160, 360)
# The lookup that pg_transfer makes, in the same transaction, on every try of
# a transfer after an unanswered COMMIT. The proxy never hits such a try:
# the program counts what it settled by transfer, the proxy by COMMIT, and a
# transfer whose retries outlast the COMMITs between two chosen ones (under
# load, they do) would otherwise be hit twice and counted once.
SETTLING_LOOKUP = b"FROM pg_transfer_log WHERE transfer_id"


class Psql:
    """Runs queries with psql on one database of the cluster."""

    def __init__(self, state_dir, database):
        state, _ = pg_cluster.load_state(state_dir)
        self.psql = os.path.join(state["bindir"], "psql")
        self.env = pg_cluster.client_env(state_dir)
        # The checks' own sessions are never idle-timed-out: on a loaded
        # machine psql may wait more than the idle-timeout fault's 10 ms
        # between connecting and sending its query. A setting the client
        # sends at connection start takes precedence over the database's.
        self.env["PGOPTIONS"] = "-c idle_session_timeout=0"
        self.database = database

    def query(self, sql, database=None, check=True):
        """Returns the output of `sql` (unaligned, tuples only), or None when
        it failed and `check` is false."""
        run = subprocess.run(
            [self.psql, "-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1",
             "-d", database or self.database, "-c", sql],
            env=self.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            text=True, timeout=30, check=False)
        if run.returncode != 0:
            if check:
                raise RuntimeError(f"psql failed: {run.stderr.strip()}")
            return None
        return run.stdout.strip()

    def number(self, sql):
        return int(self.query(sql))

    def wait_ready(self, timeout):
        deadline = time.monotonic() + timeout
        while self.query("SELECT 1", database="postgres", check=False) != "1":
            if time.monotonic() > deadline:
                raise RuntimeError("the server did not come up")
            time.sleep(0.1)

    def wait_rows(self, rows, timeout):
        """Waits until the run's log holds `rows` rows (the run is under way)."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            found = self.query("SELECT count(*) FROM pg_transfer_log",
                               check=False)
            if found is not None and int(found) >= rows:
                return True
            time.sleep(0.02)
        return False


def make_database(psql, fault):
    name = psql.database
    psql.query(f"DROP DATABASE IF EXISTS {name} WITH (FORCE)",
               database="postgres")
    psql.query(f"CREATE DATABASE {name}", database="postgres")
    if fault == "idle-timeout":
        psql.query(f"ALTER DATABASE {name} SET idle_session_timeout = '10ms'",
                   database="postgres")


def inject(fault, state_dir, psql, notes):
    """Hits the running program with `fault`; notes what it did."""
    if fault.startswith("restart-"):
        if psql.wait_rows(200, 60):
            pg_cluster.restart(state_dir, fault.split("-", 1)[1], down=1.0)
            notes.append("restarted")
    elif fault == "outage":
        if psql.wait_rows(200, 60):
            pg_cluster.restart(state_dir, "fast", down=OUTAGE_SECONDS)
            notes.append("restarted")
    elif fault == "terminate":
        for rows in (200, 800, 1400):
            if psql.wait_rows(rows, 60):
                ended = psql.query(
                    "SELECT count(*) FILTER (WHERE pg_terminate_backend(pid)) "
                    "FROM pg_stat_activity WHERE datname = current_database() "
                    "AND pid <> pg_backend_pid() "
                    "AND backend_type = 'client backend'")
                notes.append(f"terminated {ended}")


def field(pattern, output, failures):
    match = re.search(pattern, output, re.MULTILINE)
    if match is None:
        failures.append(f"no line matches {pattern!r}")
        return None
    return [int(group) for group in match.groups()]


def check_database(psql, committed, planned, failures):
    rows = psql.number("SELECT count(*) FROM pg_transfer_log")
    if rows != committed:
        failures.append(f"{rows} rows in the log, {committed} reported committed")
    repeated = psql.number("SELECT count(*) - count(DISTINCT transfer_id) "
                           "FROM pg_transfer_log")
    if repeated != 0:
        failures.append(f"{repeated} transfer ids in the log more than once")
    strange = psql.number("SELECT count(*) FROM pg_transfer_log WHERE "
                          f"transfer_id NOT BETWEEN 1 AND {int(planned)}")
    if strange != 0:
        failures.append(f"{strange} transfer ids outside the run's")
    accounts, total = map(int, psql.query(
        "SELECT count(*), sum(balance) FROM pg_transfer_accounts").split("|"))
    if total != accounts * OPENING_BALANCE:
        failures.append(f"sum of balances {total}, expected "
                        f"{accounts * OPENING_BALANCE}")
    off = psql.number(
        "SELECT count(*) FROM pg_transfer_accounts AS a WHERE a.balance <> "
        f"{OPENING_BALANCE} + (SELECT coalesce(sum(amount), 0) FROM "
        "pg_transfer_log WHERE to_id = a.id) - (SELECT coalesce(sum(amount), 0) "
        "FROM pg_transfer_log WHERE from_id = a.id)")
    if off != 0:
        failures.append(f"{off} accounts differ from their log")


def check_came_through(status, output, counts, failures):
    """The checks of a fault the program must ride out."""
    if status != 0:
        failures.append(f"exit status {status}, expected 0")
    if not re.search(r"^all checks hold$", output, re.MULTILINE):
        failures.append("the program's own checks did not all hold")
    if counts and counts[0] != counts[1]:
        failures.append(f"{counts[1] - counts[0]} transfers not committed")


def check_gave_up(status, output, counts, failures):
    """The checks of an outage longer than the program may wait: it gives
    up, says so, and fails; what it did commit is all in the database."""
    if status != 1:
        failures.append(f"exit status {status}, expected 1")
    if not re.search(r"^thread stopped: ", output, re.MULTILINE):
        failures.append("no thread says it stopped")
    if not re.search(r"^checks failed: every transfer committed$", output,
                     re.MULTILINE):
        failures.append("the program's own checks should fail on the "
                        "transfers it gave up, and on nothing else")
    if counts and counts[0] >= counts[1]:
        failures.append("every transfer committed: the outage missed the run")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("state_dir")
    parser.add_argument("fault", choices=sorted(DATABASES))
    parser.add_argument("--timeout", type=float, default=100)
    parser.add_argument("command", nargs=argparse.REMAINDER)
    args = parser.parse_args()
    command = args.command[1:] if args.command[:1] == ["--"] else args.command
    if not command:
        parser.error("no command after --")
    state_dir = os.path.abspath(args.state_dir)

    pg_cluster.start_later(state_dir, 0)
    psql = Psql(state_dir, DATABASES[args.fault])
    psql.wait_ready(60)
    make_database(psql, args.fault)
    conninfo = f"dbname={psql.database}"
    proxy = None
    if args.fault == "lose-commits":
        state, _ = pg_cluster.load_state(state_dir)
        proxy = pg_proxy.Proxy(
            os.path.join(state["folder"], f".s.PGSQL.{pg_cluster.PORT}"),
            lose_answers=LOSE_ANSWERS, lose_commits=LOSE_COMMITS,
            spare=SETTLING_LOOKUP)
        conninfo += f" host=127.0.0.1 port={proxy.port}"

    program = subprocess.Popen(command + [conninfo],
                               env=pg_cluster.client_env(state_dir),
                               stdout=subprocess.PIPE, text=True)
    notes = []
    injector = threading.Thread(target=inject,
                                args=(args.fault, state_dir, psql, notes),
                                daemon=True)
    injector.start()
    try:
        output, _ = program.communicate(timeout=args.timeout)
    except subprocess.TimeoutExpired:
        program.kill()
        output, _ = program.communicate()
        print(output)
        print(f"check failed: the program ran longer than {args.timeout} s",
              file=sys.stderr)
        sys.exit(1)
    injector.join(timeout=30)
    sys.stdout.write(output)
    print(f"fault: {args.fault} {' '.join(notes)}".rstrip())

    failures = []
    counts = field(r"^transfers committed: (\d+) of (\d+), rows in the log",
                   output, failures)
    if args.fault == "outage":
        check_gave_up(program.returncode, output, counts, failures)
    else:
        check_came_through(program.returncode, output, counts, failures)
    doubt = field(r"^in doubt: (\d+) \(committed: (\d+), rolled back and made "
                  r"again: (\d+), unsettled: (\d+)\)$", output, failures)
    reconnects = field(r"^reconnects: (\d+)$", output, failures)
    if proxy is not None:
        proxy.close()
        committed = proxy.lost_answers.count("committed")
        expected = [len(proxy.lost_answers) + proxy.dropped_commits, committed,
                    len(proxy.lost_answers) - committed + proxy.dropped_commits,
                    0]
        print(f"proxy: answers lost {proxy.lost_answers}, COMMITs dropped "
              f"{proxy.dropped_commits}")
        if len(proxy.lost_answers) != len(LOSE_ANSWERS) or \
                proxy.dropped_commits != len(LOSE_COMMITS):
            failures.append("the run ended before the proxy lost every "
                            "chosen COMMIT")
        if doubt and doubt != expected:
            failures.append(f"in doubt {doubt}, the proxy says {expected}")
    elif args.fault != "outage" and reconnects and reconnects[0] < 1:
        failures.append("the program never reconnected: the fault missed it")
    if args.fault in ("restart-fast", "restart-immediate", "outage") and \
            "restarted" not in notes:
        failures.append("the server was not restarted during the run")
    if counts:
        check_database(psql, counts[0], counts[1], failures)
    for failure in failures:
        print(f"check failed: {failure}", file=sys.stderr)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
