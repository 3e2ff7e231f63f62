"""A CAN reply carries no request id: one stray, late or doubled frame must not leave every later
read with the reply of the read before it. Python callbacks play a hand that answers 1 ms after
each request behind a receiver that waits up to 20 ms, as a bus behind an adapter does; each read
asks the hand for a value that no earlier read got, so a read shows whose reply it took.

The receiver either tells when each frame came in (the third item of its return, which the SDK
uses to pass over frames that came in before their request went out) or does not (then a reply
handed over about as quickly as a frame that waited, by the receiver's own pace, or after a pause
of the read's own, makes the next read look at the line first)."""

import asyncio
import time

import pytest
import qv_halvex_sdk.main_mod as m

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


def classic_reply(value, slave=1):
    can_id = slave << 7 | CMD_MULTI_READ << 3 | ALL_CHANNELS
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




def test_frames_stamped_before_the_request_are_named_when_nothing_else_came():
    """A receiver whose stamps are of another clock (a device's own, say) has every frame passed
    over as having come before its request: the read's failure says so."""
    hand = FdHand()
    hand.set_input(1, 3000, [0x5631])

    def rx(*args):
        frame = hand.rx(*args)
        return frame[:2] + (0.0,) if frame[0] else frame

    async def main():
        m.set_can_tx_callback(hand.tx)
        m.set_can_rx_callback(rx)
        ctx = m.init_device_handler(m.HalvexProtocolType.CanFd)
        with pytest.raises(RuntimeError) as e:
            await ctx.get_device_fw_version(1)
        return str(e.value)

    assert asyncio.run(asyncio.wait_for(main(), 10)) == (
        "Error getting device fw version: No response from slave\n\nCaused by:\n    1 frame was passed over as "
        "having come in before the request went out, by the arrival times the receive callable gave: give the "
        "time.monotonic() at which each frame came in")


# How a receiver that tells no arrival times keeps pace: it first works `work` ms, then hands over
# what waits on the line, or waits up to three times the hand's answer time for a frame; the hand
# answers each request after `answer` ms. Times are large against the host's own overheads.
PACES = {
    "receiver at once, hand 5 ms": (0.0, 0.005),
    "receiver 2 ms, hand 10 ms": (0.002, 0.010),
    "receiver 6 ms, hand 20 ms": (0.006, 0.020),
}
LATE = 0.15  # beyond the receiver's wait in every pace


def paced(hand, work, answer):
    hand.reply_delay, hand.rx_wait, hand.stamps = answer, 3 * answer, False

    def rx(*args):
        until = time.perf_counter() + work
        while time.perf_counter() < until:
            pass
        return hand.rx(*args)

    probe.set_can_tx_callback(hand.tx)
    probe.set_can_rx_callback(rx)
    return hand


EVENTS = {"stray": stray_between, "doubled": lambda road: plan(0.0, 2), "late": lambda road: plan(LATE, 1)}
# Reads after the event until a context is back in step, at most: on CAN FD, the read that takes
# the frame and the next; classic multi-frame replies, read after a pause, all wait, so only the
# looks find a stray, at most seven replies apart.
SPAN = {"can fd": 3, "classic can": 8}


@pytest.mark.parametrize("pace", list(PACES))
@pytest.mark.parametrize("road", sorted(ROADS))
@pytest.mark.parametrize("event", list(EVENTS))
def test_a_receiver_that_tells_no_arrivals_gets_back_in_step(road, event, pace):
    r = ROADS[road]
    hand = paced(r["hand"](), *PACES[pace])
    got = numbered_reads(r, hand, EVENTS[event](r), reads=EVENT + 20)
    bad = wrong(got)
    assert all(i >= EVENT for i in bad), got
    if event == "late":
        # Its read fails; the reply comes later, between or during later reads.
        assert isinstance(got[EVENT], str) and [i for i in bad if isinstance(got[i], str)] == [EVENT], got
        bad = bad[1:]
    if bad:
        assert bad[-1] < bad[0] + SPAN[road], got
    assert all(got[i] == i for i in range((bad or [EVENT])[-1] + 1, len(got))), got


@pytest.mark.parametrize("pace", ["receiver at once, hand 5 ms", "receiver 2 ms, hand 10 ms"])
def test_a_stray_among_reads_back_to_back_leaves_no_looks_behind(pace):
    """Back to back, the look after the read that took a stray finds the reply of that read only as
    it comes: that frame did not wait, and teaches nothing of how quickly waiting frames come. The
    reads after are judged as before, and no further look costs the receiver's wait."""
    r = FD
    hand = paced(r["hand"](), *PACES[pace])
    receive = hand.rx
    silent = []  # requests the hand had seen at each receive call that found nothing

    def counting(*args):
        frame = receive(*args)
        if not frame[0]:
            silent.append(len(hand.frames))
        return frame

    hand.rx = counting  # what the paced receiver calls
    got = numbered_reads(r, hand, stray_between(r), pause=0, reads=EVENT + 40)
    bad = wrong(got)
    assert bad and bad[0] >= EVENT and bad[-1] < bad[0] + SPAN["can fd"], got
    # A busy moment may make one read look doubtful; a lasting doubt would look again and again.
    assert len(silent) <= 1, silent


@pytest.mark.parametrize("event", ["stray", "doubled"])
def test_looks_cost_a_receiver_that_says_at_once_that_nothing_came_no_wait(event):
    """Classic multi-frame replies all wait, so each is in doubt. A receiver that reports silence
    at once loses nothing to a look that finds nothing: every reply is looked behind, and a stray
    or a second copy is taken away before the next read (a machine busy at that moment may cost
    one read)."""
    r = CLASSIC
    hand = paced(r["hand"](), 0.0, 0.001)
    hand.rx_wait = 0.0
    got = numbered_reads(r, hand, EVENTS[event](r))
    assert len(wrong(got)) <= 1 and all(i >= EVENT for i in wrong(got)), got


class ClassicHands(Plans, CanHand):
    """Classic CAN hands of slaves 1 to 4 on one bus, serving multi-frame reads."""

    def __init__(self):
        Plans.__init__(self)
        CanHand.__init__(self, slave=1)
        self.serials = {slave: {} for slave in range(1, 5)}

    def _serve(self, slave, can_id, data, fault):
        bits, cmd, _ = self.fields(can_id)
        if bits not in self.serials or cmd != CMD_MULTI_READ:
            return None
        return (can_id, self.chunks(data[0], self.serials[bits].get(data[0], b"")))


def test_a_context_gets_back_in_step_whatever_the_others_read():
    """Four hands read in turn through one receiver without arrival times: a stray of one of them
    costs that one's reads as it would alone; the others' replies in doubt take none of its looks."""
    hand = paced(ClassicHands(), 0.0, 0.001)
    got = {slave: [] for slave in hand.serials}
    for i in range(EVENT + 16):
        for slave in hand.serials:
            hand.serials[slave][SN] = sn_text(100 + i)
            if slave == 2 and i == EVENT:
                hand.queue_reply(*classic_reply(900, slave))
                time.sleep(PAUSE)
            got[slave].append(int(run(lambda: probe.get_can_multi_frames(slave, SN))[2:]) - 100)
    assert all(wrong(got[slave]) == [] for slave in (1, 3, 4)), got
    bad = wrong(got[2])
    assert all(i >= EVENT for i in bad), got[2]
    if bad:
        assert bad[-1] < bad[0] + SPAN["classic can"], got[2]
    assert all(got[2][i] == i for i in range((bad or [EVENT])[-1] + 1, len(got[2]))), got[2]
