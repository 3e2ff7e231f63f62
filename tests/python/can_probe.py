"""Helpers of the CAN tests: the test-only module `_qv_can_probe` (the SDK's callback setters
beside entry points that run the CAN, CAN FD and register operations on the async runtime)
and a way to install a simulated hand as the CAN callbacks."""

import asyncio
import logging

import _qv_can_probe as probe

# HalvexProtocolType values.
AUTO, CAN, CANFD = 0, 2, 3
HOLDING, INPUT = 0x03, 0x04


def run(call, timeout=5):
    """Makes the probe call `call()` inside a fresh event loop and awaits it, bounded by
    `timeout` (the probe's entry points need a running loop)."""

    async def main():
        return await asyncio.wait_for(call(), timeout)

    return asyncio.run(main())


def error_of(factory, timeout=5):
    """The RuntimeError text of a probe call that must fail."""
    try:
        result = run(factory, timeout)
    except RuntimeError as e:
        return str(e)
    raise AssertionError(f"expected a failure, got {result!r}")


def install(sim):
    probe.set_can_tx_callback(sim.tx)
    probe.set_can_rx_callback(sim.rx)


def records(caplog, name):
    """(level name, message) of the records of one logger."""
    return [(r.levelname, r.getMessage()) for r in caplog.records if r.name == name]


def enable_debug(caplog):
    caplog.set_level(logging.DEBUG, logger="qv_halvex_sdk")
