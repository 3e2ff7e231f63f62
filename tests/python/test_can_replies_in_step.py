"""A CAN reply carries no request id: one stray, late or doubled frame must not leave every later
read with the reply of the read before it. Python callbacks play a hand that answers 1 ms after
each request behind a receiver that waits up to 20 ms, as a bus behind an adapter does; each read
asks the hand for a value that no earlier read got, so a read shows whose reply it took.

The receiver either tells when each frame came in (the third item of its return, which the SDK
uses to pass over frames that came in before their request went out) or does not (then a reply
handed over at once, or after a pause of the read's own, makes the next read look at the line
first)."""

import time

import pytest

from can_probe import CANFD, HOLDING, install, probe, run
from sim.can_hand import CMD_MULTI_READ, CanFdBank, CanHand, canfd_padded
from sim.modbus_hand import with_crc

PAUSE = 0.005  # between reads, as a control loop makes them
EVENT = 3  # the read during or before which the event comes
READS = 12
SN = 2  # the serial number's read type
ALL_CHANNELS = 6  # the sub-command of a multi-frame read


class Plans:
    """`_reply_plan` of a simulated hand, set per request: (seconds late, copies); and a stray
    that reaches the bus as the next request does, ahead of its reply."""

    def __init__(self):
        self.plans = {}
        self.stray = None

    def _reply_plan(self):
        return self.plans.pop(len(self.frames), (0.0, 1))

    def tx(self, slave, can_id, data):
        if self.stray:
            self.queue_reply(*self.stray)
            self.stray = None
        super().tx(slave, can_id, data)


class FdHand(Plans, CanFdBank):
    def __init__(self):
        Plans.__init__(self)
        CanFdBank.__init__(self, slaves=(1,))


class ClassicHand(Plans, CanHand):
    def __init__(self):
        Plans.__init__(self)
        CanHand.__init__(self, slave=1)


def asynchronous(hand, stamps):
    hand.reply_delay, hand.rx_wait, hand.stamps = 0.001, 0.02, stamps
    install(hand)
    return hand


def fd_reply(value):
    body = with_crc(bytes([1, HOLDING, 2]) + value.to_bytes(2, "big"))
    return 1 << 16 | len(body), canfd_padded(body)


def sn_text(value):
    return b"QV%06d" % value


def classic_reply(value):
    can_id = 1 << 7 | CMD_MULTI_READ << 3 | ALL_CHANNELS
    return can_id, CanHand.chunks(SN, sn_text(value))


FD = {
    "hand": FdHand,
    "serve": lambda hand, value: hand.set_holding(1, 0, [value]),
    "read": lambda: run(lambda: probe.read_registers(CANFD, HOLDING, 1, 0, 1))[0],
    "stray": fd_reply,
}
CLASSIC = {
    "hand": ClassicHand,
    "serve": lambda hand, value: hand.multi.__setitem__(SN, sn_text(value)),
    "read": lambda: int(run(lambda: probe.get_can_multi_frames(1, SN))[2:]),
    "stray": classic_reply,
}


def numbered_reads(road, hand, event, pause=PAUSE, reads=READS):
    """Reads that each ask for value 100 + their number; `event(hand)` runs before read EVENT
    goes out. Gives, for each read, what it got: its own number, another read's, or the text of
    its failure."""
    got = []
    for i in range(reads):
        road["serve"](hand, 100 + i)
        if i == EVENT:
            event(hand)
        try:
            got.append(road["read"]() - 100)
        except RuntimeError as e:
            got.append(str(e))
        if pause:
            time.sleep(pause)
    return got


def wrong(got):
    return [i for i, v in enumerate(got) if v != i]


def stray_between(road):
    def event(hand):
        hand.queue_reply(*road["stray"](900))
        time.sleep(PAUSE)  # on the line well before the read goes out

    return event


def stray_in_read(road):
    """The stray reaches the bus once the read's request is out, before its reply."""

    def event(hand):
        hand.stray = road["stray"](900)

    return event


def plan(late, copies):
    def event(hand):
        hand.plans[len(hand.frames) + 1] = (late, copies)

    return event


ROADS = {"can fd": FD, "classic can": CLASSIC}


@pytest.mark.parametrize("road", sorted(ROADS))
class TestAReceiverThatTellsArrivals:
    def test_frames_that_came_in_before_the_read_went_out_answer_none(self, road):
        r = ROADS[road]
        for event in (stray_between(r), plan(0.0, 2)):
            assert wrong(numbered_reads(r, asynchronous(r["hand"](), True), event)) == []

    def test_a_stray_that_comes_while_a_read_listens_costs_that_read_alone(self, road):
        r = ROADS[road]
        got = numbered_reads(r, asynchronous(r["hand"](), True), stray_in_read(r))
        assert wrong(got) == [EVENT] and got[EVENT] == 900 - 100

    def test_a_reply_that_comes_after_its_read_gave_up_answers_no_later_read(self, road):
        r = ROADS[road]
        got = numbered_reads(r, asynchronous(r["hand"](), True), plan(0.1, 1), reads=40)
        # Its read fails; the reply comes ~100 ms later, between or during later reads: it costs
        # at most the one read it may come in.
        assert isinstance(got[EVENT], str)
        assert len([i for i in wrong(got) if i != EVENT]) <= 1


@pytest.mark.parametrize("road", sorted(ROADS))
@pytest.mark.parametrize("event", ["stray", "doubled"])
def test_a_receiver_that_tells_no_arrivals_gets_back_in_step(road, event):
    r = ROADS[road]
    hand = asynchronous(r["hand"](), False)
    got = numbered_reads(r, hand, stray_between(r) if event == "stray" else plan(0.0, 2), reads=EVENT + 16)
    bad = wrong(got)
    # A read may take the frame that was already on the line, and the next read the first one's
    # own reply. A reply taken at once makes the next read look at the line first; reads after
    # a pause of their own (classic multi-frame reads) do so ever more rarely while the looks
    # find nothing, at most 7 reads apart.
    assert all(i >= EVENT for i in bad)
    if bad:
        assert bad[-1] <= bad[0] + (2 if road == "can fd" else 8)
    assert all(got[i] == i for i in range((bad or [EVENT])[-1] + 1, len(got)))


def test_looks_at_the_line_cost_a_receiver_that_says_nothing_came_at_once_no_wait():
    # A receiver that answers inside the send and reports silence at once: every reply came at
    # once, and each next read looks first; a reply that came twice is dropped before it.
    r = FD
    hand = FdHand()
    hand.stamps = False
    install(hand)
    got = numbered_reads(r, hand, plan(0.0, 2))
    assert wrong(got) == []
