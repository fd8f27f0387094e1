#!/usr/bin/env python3
"""Runs pg_transfer against a cluster of pg_cluster.py while a fault hits it,
then checks what the database holds against what the program reported.

    pg_faults.py [--timeout SECONDS] STATE_DIR FAULT -- PROGRAM [ARGS...]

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
  lose-commits-in-a-row
                     through the proxy, with one thread (pass --threads 1):
                     it drops the 60th and 61st COMMIT and loses the answer
                     to the 62nd, all three of one transfer, which is thus
                     settled on its fourth try, found in the log
  idle-timeout       the database closes sessions idle for more than 10 ms
                     (idle_session_timeout), which the retries' waits exceed
  outage             pg_ctl stop -m fast once the run is under way, and the
                     server down for 4 s: longer than PROGRAM may try to
                     reconnect (pass it --reconnect-seconds 1), so its
                     threads give up
  silence            the program talks through the proxy, which goes silent
                     (forwards nothing either way, closes nothing) for 3 s,
                     longer than a statement may last (pass
                     --statement-timeout 1000), then forwards again
  silence-forever    the same, and the proxy never forwards again (pass
                     --statement-timeout 1000 --reconnect-seconds 3): the
                     run must end within its bounds and say why
  lock               another session holds a row lock on an account for 7 s,
                     longer than the default statement timeout
  full               every connection the server allows is taken by other
                     sessions for 10 s, once the run's own were ended (the
                     program is paused meanwhile, so that the others win
                     the slots)
  refuse-checks      the database stops accepting new connections once
                     every thread of the run has its own: the run's final
                     checks are refused

Each fault gets a database of its own, made afresh, whose name is passed to
PROGRAM as its last argument (a connection string). The checks: the program
exits 0 with every transfer committed; it met the fault (it reconnected, or
for lost COMMITs it settled exactly those the proxy lost, each the way the
server decided). After an outage it must instead say that it gave up: exit
1, with threads stopped and "every transfer committed" the only check that
failed. A silence that lasts must end the run within the statement timeout
and two reconnect spans (the threads', then the checks'), with threads
stopped for want of an answer and the checks that need the server saying
they could not run. Refused final checks must say they could not run,
naming no check as failed. In every case, in the database, the log has as
many rows as the program reported committed (and up to as many more as it
left in doubt, unsettled, when the server was away for its final checks),
each transfer id at most once and within the run's ids, the sum of the
balances is unchanged and each account's balance is its opening balance plus
its rows in the log. Exits 0 when all hold, 1 with the failed checks listed
otherwise.
"""

import argparse
import os
import re
import signal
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
    "lose-commits-in-a-row": "faults_lose_commits_in_a_row",
    "idle-timeout": "faults_idle_timeout",
    "outage": "faults_outage",
    "silence": "faults_silence",
    "silence-forever": "faults_silence_forever",
    "lock": "faults_lock",
    "full": "faults_full",
    "refuse-checks": "faults_refuse_checks",
}
# The faults that go through the proxy.
PROXIED = ("lose-commits", "lose-commits-in-a-row", "silence",
           "silence-forever")
SILENCE_SECONDS = 3.0
LOCK_SECONDS = 7
FULL_SECONDS = 10
# The threads pg_transfer runs by default, each with a connection.
THREADS = 8
# The bound of a run whose proxy goes silent for good, past the moment it
# did: a statement's deadline and its grace, the threads' reconnect span,
# the checks' own, and room for a loaded machine.
SILENT_END_SECONDS = 1.5 + 3 + 3 + 6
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
# What each fault of the proxy loses: the answers, the COMMITs, and which
# tries it never hits. With one thread, the COMMITs after the first dropped
# one are the tries that settle that transfer: nothing is spared, so that
# each of them is hit, and the lookup must be made on every one.
LOSSES = {
    "lose-commits": (LOSE_ANSWERS, LOSE_COMMITS, SETTLING_LOOKUP),
    "lose-commits-in-a-row": ((62,), (60, 61), None),
}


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


def fill_connections(psql, seconds):
    """Opens sessions that sleep `seconds` until the server refuses one for
    want of a slot; returns them (running) and whether one was refused."""
    fillers = []
    # psql connects before it runs any command: "ready" is written by a
    # shell it starts, unbuffered, once it holds its connection.
    command = [psql.psql, "-X", "-q", "-d", psql.database,
               "-c", "\\! echo ready", "-c", f"SELECT pg_sleep({seconds})"]
    for _ in range(200):  # far more than max_connections
        filler = subprocess.Popen(command, env=psql.env, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, text=True)
        if filler.stdout.readline().strip() == "ready":
            fillers.append(filler)
            continue
        _, error = filler.communicate(timeout=30)
        return fillers, "too many clients" in error
    return fillers, False


def end_fillers(fillers):
    for filler in fillers:
        if filler.poll() is None:
            filler.kill()
        filler.communicate()


def inject(fault, state_dir, psql, notes, program, proxy, marks):
    """Hits the running program with `fault`; notes what it did."""
    if fault in ("silence", "silence-forever"):
        if psql.wait_rows(200, 60):
            proxy.silence()
            marks["silenced"] = time.monotonic()
            notes.append("silenced")
            if fault == "silence":
                time.sleep(SILENCE_SECONDS)
                proxy.resume()
                notes.append("resumed")
    elif fault == "lock":
        if psql.wait_rows(200, 60):
            notes.append("locked")
            psql.query("BEGIN; SELECT id FROM pg_transfer_accounts WHERE id = 1 "
                       f"FOR UPDATE; SELECT pg_sleep({LOCK_SECONDS}); COMMIT")
    elif fault == "full":
        if psql.wait_rows(200, 60):
            # Paused, the program cannot take back the slots of the
            # sessions ended here before the fillers take them.
            os.kill(program.pid, signal.SIGSTOP)
            try:
                psql.query(
                    "SELECT count(*) FILTER (WHERE pg_terminate_backend(pid)) "
                    "FROM pg_stat_activity WHERE datname = current_database() "
                    "AND pid <> pg_backend_pid() "
                    "AND backend_type = 'client backend'")
                fillers, full = fill_connections(psql, FULL_SECONDS)
            finally:
                os.kill(program.pid, signal.SIGCONT)
            if full:
                notes.append(f"filled {len(fillers)}")
            end_fillers(fillers)
    elif fault == "refuse-checks":
        # Once the run is under way, with the program paused so that it can
        # neither end first nor open a connection meanwhile: connections are
        # refused only when every thread holds its own (the session of the
        # tables' setup may still be ending when the threads connect, and a
        # thread refused its first connection would stop), counted and
        # refused in one transaction.
        if psql.wait_rows(200, 60):
            os.kill(program.pid, signal.SIGSTOP)
            try:
                refused = psql.query(
                    "DO $$ BEGIN IF (SELECT count(*) FROM pg_stat_activity "
                    f"WHERE datname = '{psql.database}' AND backend_type = "
                    f"'client backend') = {THREADS} THEN ALTER DATABASE "
                    f"{psql.database} ALLOW_CONNECTIONS false; END IF; END $$;"
                    " SELECT NOT datallowconn FROM pg_database WHERE datname "
                    f"= '{psql.database}'", database="postgres")
            finally:
                os.kill(program.pid, signal.SIGCONT)
            if refused == "t":
                notes.append("refusing")
    elif fault.startswith("restart-"):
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


def check_database(psql, committed, planned, failures, unsettled=0):
    """`unsettled` transfers, left in doubt, may or may not be in the log."""
    rows = psql.number("SELECT count(*) FROM pg_transfer_log")
    if not committed <= rows <= committed + unsettled:
        failures.append(f"{rows} rows in the log, {committed} reported "
                        f"committed and {unsettled} left in doubt")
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


def compare_hits(hits, output, failures, once):
    """Compares, transfer by transfer, how the program says it settled each
    transfer in doubt with what the proxy did to it last: a lost answer
    that committed must be found in the log, one refused or a COMMIT
    dropped must be made again. With `once`, each transfer may be hit once.
    Returns what the program's "in doubt" line must say: the transfers hit,
    those found in the log, those made again, and none unsettled."""
    settled = {}
    for match in re.finditer(r"^transfer (\d+) was in doubt: (.*)$", output,
                             re.MULTILINE):
        settled[match.group(1)] = match.group(2)
    last = {}  # each transfer hit, by its id: what the proxy did last
    for row, what in hits:
        name = row.decode() if row is not None else None
        print(f"proxy: transfer {name}: {what}")
        if name is None:
            failures.append(f"the proxy hit a COMMIT ({what}) of a "
                            "transaction that wrote no transfer")
            continue
        if once and name in last:
            failures.append(f"the proxy hit transfer {name} twice")
        last[name] = what
    for name, what in last.items():
        found = settled.get(name)
        wanted = "found in the log" if what == "committed" else \
            "not in the log, rolled back, made again"
        if found is None or not found.startswith(wanted):
            failures.append(f"transfer {name}: the proxy says {what}, the "
                            f"program says {found or 'nothing'}")
    for name in sorted(set(settled) - set(last), key=int):
        failures.append(f"transfer {name}: in doubt for the program, never "
                        "hit by the proxy")
    committed = list(last.values()).count("committed")
    return [len(last), committed, len(last) - committed, 0]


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
    up, says so, and fails; what it did commit is all in the database. The
    checks that need the server may find it still down: they say they could
    not run, and never that they failed."""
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


def check_checks_refused(status, output, failures):
    """The checks of final checks that are refused: each figure that needs
    the server says why it could not be had, and none is named failed."""
    if status != 1:
        failures.append(f"exit status {status}, expected 1")
    refused = re.findall(r"could not run: .*is not currently accepting "
                         r"connections", output)
    if len(refused) != 5:
        failures.append(f"{len(refused)} figures say they could not run for "
                        "the refusal, expected 5")
    if not re.search(r"^checks could not run: ", output, re.MULTILINE):
        failures.append("no line says the checks could not run")
    if re.search(r"^checks failed", output, re.MULTILINE):
        failures.append("a check is named as failed")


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
    if args.fault in PROXIED:
        state, _ = pg_cluster.load_state(state_dir)
        answers, commits, spare = LOSSES.get(args.fault, ((), (), None))
        proxy = pg_proxy.Proxy(
            os.path.join(state["folder"], f".s.PGSQL.{pg_cluster.PORT}"),
            lose_answers=answers, lose_commits=commits, spare=spare,
            logged=b"pg_transfer_log")
        conninfo += f" host=127.0.0.1 port={proxy.port}"

    program = subprocess.Popen(command + [conninfo],
                               env=pg_cluster.client_env(state_dir),
                               stdout=subprocess.PIPE, text=True)
    notes = []
    marks = {}
    injector = threading.Thread(
        target=inject,
        args=(args.fault, state_dir, psql, notes, program, proxy, marks),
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
    ended = time.monotonic()
    injector.join(timeout=30)
    if args.fault == "refuse-checks":
        psql.query(f"ALTER DATABASE {psql.database} ALLOW_CONNECTIONS true",
                   database="postgres")
    sys.stdout.write(output)
    print(f"fault: {args.fault} {' '.join(notes)}".rstrip())

    failures = []
    counts = field(r"^transfers committed: (\d+) of (\d+), rows in the log",
                   output, failures)
    if args.fault == "outage":
        check_gave_up(program.returncode, output, counts, failures)
    elif args.fault == "silence-forever":
        check_gave_up(program.returncode, output, counts, failures)
        if not re.search(r"^thread stopped: .*no answer from the server",
                         output, re.MULTILINE):
            failures.append("no thread says it stopped for want of an answer")
        if not re.search(r"^checks could not run: ", output, re.MULTILINE):
            failures.append("no line says the checks could not run")
        if "silenced" in marks:
            took = ended - marks["silenced"]
            print(f"the run ended {took:.1f} s after the proxy went silent")
            if took > SILENT_END_SECONDS:
                failures.append(f"the run ended {took:.1f} s after the "
                                f"silence, more than {SILENT_END_SECONDS} s")
        else:
            failures.append("the proxy never went silent during the run")
    elif args.fault == "refuse-checks":
        check_checks_refused(program.returncode, output, failures)
        if "refusing" not in notes:
            failures.append("the database never refused connections")
    else:
        check_came_through(program.returncode, output, counts, failures)
    # A transfer whose COMMIT went unanswered as the server went away, and
    # that the final checks could not look up, may have committed or not.
    left = re.search(r"^transfers still in doubt: (\d+), not settled", output,
                     re.MULTILINE)
    unsettled = int(left.group(1)) if left else 0
    doubt = field(r"^in doubt: (\d+) \(committed: (\d+), rolled back and made "
                  r"again: (\d+), unsettled: (\d+)\)$", output, failures)
    reconnects = field(r"^reconnects: (\d+)$", output, failures)
    if args.fault == "lock":
        retried = field(r"^statement or lock timeouts retried: (\d+)$", output,
                        failures)
        if "locked" not in notes:
            failures.append("the row was never locked during the run")
        if retried and retried[0] < 1:
            failures.append("no statement or lock timeout was retried")
    if args.fault == "full":
        if not any(note.startswith("filled") for note in notes):
            failures.append("the server's connections were never all taken")
        attempts = field(r"^connect attempts in the threads: (\d+)$", output,
                         failures)
        if attempts and reconnects and \
                attempts[0] <= THREADS + reconnects[0]:
            failures.append("no connect of the threads was refused")
    if args.fault == "silence" and "resumed" not in notes:
        failures.append("the proxy did not go silent and resume during the run")
    if proxy is not None:
        proxy.close()
    if args.fault in LOSSES:
        answers, commits, spare = LOSSES[args.fault]
        print(f"proxy: answers lost {proxy.lost_answers}, COMMITs dropped "
              f"{proxy.dropped_commits}")
        if len(proxy.lost_answers) != len(answers) or \
                proxy.dropped_commits != len(commits):
            failures.append("the run ended before the proxy lost every "
                            "chosen COMMIT")
        expected = compare_hits(proxy.hits, output, failures,
                                once=spare is not None)
        if doubt and doubt != expected:
            failures.append(f"in doubt {doubt}, the proxy says {expected}")
        if args.fault == "lose-commits-in-a-row" and expected[0] != 1:
            failures.append(f"the proxy hit {expected[0]} transfers, expected "
                            "one: every try of it after the first")
    elif args.fault in ("restart-fast", "restart-immediate", "terminate",
                        "idle-timeout", "silence", "full") and \
            reconnects and reconnects[0] < 1:
        failures.append("the program never reconnected: the fault missed it")
    if args.fault in ("restart-fast", "restart-immediate", "outage") and \
            "restarted" not in notes:
        failures.append("the server was not restarted during the run")
    if counts:
        # The server may still be coming back after an outage.
        psql.wait_ready(60)
        check_database(psql, counts[0], counts[1], failures, unsettled)
    for failure in failures:
        print(f"check failed: {failure}", file=sys.stderr)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
