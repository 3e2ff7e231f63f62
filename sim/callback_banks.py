"""The register banks of simulated hands behind the SDK's Python Modbus callbacks, as a hand
on the user's own link would answer them: ``write_registers`` for the write callback,
``read_registers`` (function 0x03 holding, 0x04 input) for the read callbacks."""

from __future__ import annotations

from typing import List, Sequence


def write_registers(banks, slave: int, address: int, values: Sequence[int]) -> None:
    with banks._lock:
        banks._apply(slave, 0x10, address, len(values), list(values))


def read_registers(banks, slave: int, function: int, address: int, count: int) -> List[int]:
    with banks._lock:
        reply = banks._apply(slave, function, address, count, [])
    data = reply[3:-2]
    return [int.from_bytes(data[i:i + 2], "big") for i in range(0, len(data), 2)]
