#!/usr/bin/env python3
"""Writes the seed corpus of each fuzz target into fuzz/corpus/<target>/.

Each seed is a script in the byte encoding that the target's decoder reads
(byte_reader.hpp and the *_setup.hpp and *_check.hpp headers), written out
with the helpers below so that each one says what it tries. Run it again
after the encoding changes; it replaces the seeds it writes.
"""

import pathlib
import struct

HERE = pathlib.Path(__file__).resolve().parent


def u16(n):
    return [n >> 8 & 255, n & 255]


def u64(n):
    return list(struct.pack(">Q", n))


# Durations, as ByteReader::duration() reads them.
def zero():
    return [0]


def ns(n):
    return [1, n]


def us(n):
    return [2] + u16(n)


def ms(n):
    return [3] + u16(n)


def sec(n):
    return [4] + u16(n)


def negative(n):  # reads as -n - 1
    return [5] + u16(n)


def huge():  # the largest duration
    return [6, 0]


def optional(duration=None):
    return [0] if duration is None else [1] + duration


# Clock moves, as ByteReader::clockStep() reads them.
def still():
    return [0]


def later_ms(n):
    return [2] + u16(n)


# Verdicts, as readVerdict() reads them.
def stop():
    return [0]


def retry():
    return [1]


def retry_after(duration):
    return [2] + duration


SEED = u64(0x5EED)


def retry_setup(attempts=3, initial=ms(100), multiplier=32, cap=sec(10),
                jitter=1, max_elapsed=None, attempt_timeout=None,
                min_attempt=zero(), max_retry_after=sec(60), rethrow=True,
                classifies=False, cancellable=False):
    flags = int(rethrow) | int(classifies) << 1 | int(cancellable) << 2
    return ([attempts] + initial + [multiplier] + cap + [jitter] +
            optional(max_elapsed) + optional(attempt_timeout) + min_attempt +
            max_retry_after + [flags] + SEED)


# Retry steps, with no token: the pick, its payload, the clock's move.
R_START, R_CANCEL_IDLE = [1], [0]
R_SUCCEEDED, R_FAILED, R_CODE, R_THREW, R_CANCEL = [0], [1], [2], [3], [5]
R_WAITED, R_WAIT_CUT, R_CANCEL_WAIT = [2], [1], [0]
R_ANY_WAITED = [213]  # a waited() whatever the phase


def r_waited(late=False):
    return R_WAITED + still() + ([1] if late else [0])


def retry_seeds():
    yield "three_failures_then_success", retry_setup() + (
        R_START + still() + R_FAILED + retry() + still() + r_waited() +
        R_FAILED + retry() + still() + r_waited() + R_SUCCEEDED + still())
    yield "attempts_exhausted", retry_setup(attempts=2, jitter=0) + (
        R_START + still() + R_FAILED + retry() + still() + r_waited() +
        R_FAILED + retry() + still())
    yield "hint_beyond_max_retry_after", retry_setup(
        max_retry_after=sec(1)) + (
        R_START + still() + R_FAILED + retry_after(sec(3600)) + still() +
        r_waited() + R_SUCCEEDED + still())
    yield "time_budget_cuts_the_wait", retry_setup(
        max_elapsed=ms(250), min_attempt=ms(50), jitter=0) + (
        R_START + still() + R_FAILED + retry() + later_ms(20) + r_waited() +
        R_FAILED + retry() + later_ms(20) + r_waited(late=True) + later_ms(9))
    yield "classified_code_and_exceptions", retry_setup(
        attempts=6, classifies=True) + (
        R_START + still() + R_CODE + [1, 0] + still() + r_waited() +
        R_THREW + [1] + still() + r_waited() + R_THREW + [2] + ms(5) +
        still() + r_waited() + R_THREW + [3] + still())
    yield "unclassified_code_is_permanent", retry_setup() + (
        R_START + still() + R_CODE + [4, 0] + still())
    yield "cancel_during_wait", retry_setup() + (
        R_START + still() + R_FAILED + retry() + still() + R_CANCEL_WAIT +
        still() + R_WAIT_CUT + ms(30) + still())
    yield "cancel_before_start", retry_setup() + (
        R_CANCEL_IDLE + still() + R_START + still())
    yield "token_fires_mid_attempt", retry_setup(cancellable=True) + (
        [0] + R_START + still() + [15] + R_FAILED + retry() + still())
    yield "misfits", retry_setup() + (
        R_ANY_WAITED + still() + R_START + still() + R_CODE + [0, 0] +
        still() + R_THREW + [0] + still() + R_ANY_WAITED + still() + [0] +
        [208] + still() + R_SUCCEEDED + still() + [208] + still())
    yield "extremes", retry_setup(attempts=8, initial=huge(), multiplier=255,
                                  cap=negative(0), max_elapsed=huge(),
                                  min_attempt=negative(5),
                                  max_retry_after=negative(1)) + (
        R_START + still() + R_FAILED + retry() + still() + r_waited() +
        R_FAILED + retry_after(huge()) + still() + r_waited())


def hedge_setup(attempts=3, delay=None, max_elapsed=None,
                attempt_timeout=None, max_retry_after=sec(60), rethrow=True,
                classifies=False, cancellable=False):
    flags = int(rethrow) | int(classifies) << 1 | int(cancellable) << 2
    return ([attempts] + (delay if delay is not None else [0] + ms(50)) +
            optional(max_elapsed) + optional(attempt_timeout) +
            max_retry_after + [flags] + SEED)


H_START = [0]
H_SUCCEEDED, H_FAILED, H_CODE, H_THREW, H_TIMER, H_CANCEL = (
    [0], [1], [2], [3], [5], [7])
FIRST_IN_FLIGHT, SECOND_IN_FLIGHT = [0], [1]


def h_timer():
    return H_TIMER + still() + [0]


def hedge_seeds():
    yield "hedge_wins", hedge_setup() + (
        H_START + still() + h_timer() + H_SUCCEEDED + SECOND_IN_FLIGHT +
        still() + H_FAILED + FIRST_IN_FLIGHT + retry() + still())
    yield "all_at_once_all_fail", hedge_setup(attempts=4, delay=[1]) + (
        H_START + still() + H_FAILED + FIRST_IN_FLIGHT + retry() + still() +
        H_FAILED + FIRST_IN_FLIGHT + retry() + still() + H_FAILED +
        FIRST_IN_FLIGHT + retry() + still() + H_FAILED + FIRST_IN_FLIGHT +
        retry() + still())
    yield "failure_hedges_at_once", hedge_setup(classifies=True) + (
        H_START + still() + H_CODE + FIRST_IN_FLIGHT + [1] + still() +
        H_THREW + FIRST_IN_FLIGHT + [3] + still())
    yield "attempt_timeout", hedge_setup(attempts=2,
                                         attempt_timeout=ms(20)) + (
        H_START + still() + h_timer() + h_timer() + h_timer() + H_FAILED +
        FIRST_IN_FLIGHT + retry() + still() + H_SUCCEEDED + FIRST_IN_FLIGHT +
        still())
    yield "time_budget", hedge_setup(attempts=5, max_elapsed=ms(120)) + (
        H_START + still() + h_timer() + h_timer() + h_timer() + H_FAILED +
        FIRST_IN_FLIGHT + retry() + still())
    yield "retry_after_holds_the_hedge", hedge_setup(attempts=3) + (
        H_START + still() + H_FAILED + FIRST_IN_FLIGHT + retry_after(ms(500))
        + still() + h_timer() + H_SUCCEEDED + FIRST_IN_FLIGHT + still())
    yield "cancel_then_ends", hedge_setup(delay=[1]) + (
        H_START + still() + H_CANCEL + still() + H_SUCCEEDED +
        FIRST_IN_FLIGHT + still() + H_FAILED + FIRST_IN_FLIGHT + stop() +
        still())
    yield "adaptive_delay", hedge_setup(delay=[2] + ms(5) + ms(80)) + (
        H_START + still() + h_timer() + H_SUCCEEDED + FIRST_IN_FLIGHT +
        still())
    yield "misfits", hedge_setup(attempts=13) + (
        [237] + still() + H_START + still() + [232] + still() +
        H_SUCCEEDED + [230] + still() + H_CODE + FIRST_IN_FLIGHT + [0] +
        still() + H_THREW + FIRST_IN_FLIGHT + [0] + still())


def breaker_setup(consecutive=3, calls=10, minimum=5, trials=2, close=2,
                  max_half_open=None, pause=ms(100)):
    return ([0, consecutive, 1, calls, minimum, 0, trials, close] +
            optional(max_half_open) + pause + [16] + pause + [0] + SEED)


ADMIT, SUCCEED, FAIL, IGNORE, DROP, BY_HAND, CLOCK = 0, 4, 6, 8, 9, 250, 11


def b_step(kind, index=0):
    return [kind] if kind == ADMIT else [kind, index]


def b_clock(duration_ms):
    return [CLOCK] + later_ms(duration_ms)


def breaker_seeds():
    open_it = (b_step(ADMIT) + b_step(FAIL) + b_step(ADMIT) + b_step(FAIL, 1)
               + b_step(ADMIT) + b_step(FAIL, 2))
    yield "opens_then_half_open_trials", breaker_setup() + open_it + (
        b_step(ADMIT) + b_clock(200) + b_step(ADMIT) + b_step(ADMIT) +
        b_step(ADMIT) + b_step(SUCCEED, 3) + b_step(SUCCEED, 4))
    yield "trial_fails_reopens", breaker_setup() + open_it + (
        b_clock(200) + b_step(ADMIT) + b_step(FAIL, 3) + b_step(ADMIT) +
        b_clock(500) + b_step(ADMIT))
    yield "dropped_trial_gives_its_place_back", breaker_setup(trials=1,
                                                              close=1) + (
        open_it + b_clock(200) + b_step(ADMIT) + b_step(ADMIT) +
        b_step(DROP, 3) + b_step(ADMIT) + b_step(IGNORE, 3) + b_step(ADMIT))
    yield "max_half_open", breaker_setup(max_half_open=ms(50)) + open_it + (
        b_clock(200) + b_step(ADMIT) + b_clock(60) + b_step(ADMIT) +
        b_step(SUCCEED, 3))
    yield "reported_twice", breaker_setup() + (
        b_step(ADMIT) + b_step(SUCCEED) + b_step(SUCCEED) + b_step(FAIL))
    yield "by_hand", breaker_setup() + (
        b_step(ADMIT) + [BY_HAND, 0] + b_step(ADMIT) + [BY_HAND, 2] +
        b_step(ADMIT) + [BY_HAND, 1] + b_step(FAIL))
    yield "rate_over_a_time_window", (
        [1, 128, 0, 4] + ms(25) + [4, 1] + ms(10) + [128, 3, 2] +
        optional() + sec(1) + [32] + sec(60) + [2] + SEED) + (
        b_step(ADMIT) + b_step(FAIL) + b_step(ADMIT) + b_step(SUCCEED, 1) +
        b_clock(30) + b_step(ADMIT) + b_step(FAIL, 2) + b_step(ADMIT) +
        b_step(FAIL, 3) + b_step(ADMIT))
    yield "policy_refused", breaker_setup(consecutive=0)


def http_seeds():
    def seed(date, text):
        return list(struct.pack(">q", date)) + list(text)

    yield "seconds", seed(0, b"120")
    yield "leading_zeros", seed(0, b"000000000000042")
    yield "too_many_digits", seed(0, b"99999999999999999999999")
    yield "zero", seed(0, b"0")
    yield "http_date", seed(3600, b"Wed, 21 Oct 2026 07:28:00 GMT")
    yield "date_in_the_past", seed(-86400, b"Wed, 21 Oct 2015 07:28:00 GMT")
    yield "date_far_ahead", seed(2**62, b"Fri, 31 Dec 9999 23:59:59 GMT")
    yield "signed_number", seed(0, b"-5")
    yield "control_bytes", seed(0, b"12\r\nSet-Cookie: x\x1b[31m\xff")
    yield "long_header", seed(0, b"7" * 79 + b"\n" + b"x" * 40)
    yield "empty", seed(0, b"")


def write(target, seeds):
    folder = HERE / "corpus" / target
    folder.mkdir(parents=True, exist_ok=True)
    for name, data in seeds:
        (folder / name).write_bytes(bytes(data))


write("retry_machine_fuzz", retry_seeds())
write("hedge_machine_fuzz", hedge_seeds())
write("circuit_breaker_fuzz", breaker_seeds())
write("http_parse_fuzz", http_seeds())
