"""Our RTU client against Debian's pymodbus RTU server, and our simulator against pymodbus's
RTU client: neither side of our tests may share a misreading with the other."""

import os
import subprocess
import sys
import textwrap
import time

import pytest

from modbus_links import LinkedPtys, linkctl
from sim import remote
from sim.modbus_hand import ModbusRtuSim

pymodbus = pytest.importorskip("pymodbus")

SERVER = textwrap.dedent(
    """
    import asyncio, sys
    from pymodbus.datastore import ModbusSequentialDataBlock, ModbusServerContext, ModbusSlaveContext
    from pymodbus.server import StartAsyncSerialServer
    from pymodbus.transaction import ModbusRtuFramer

    store = ModbusSlaveContext(
        hr=ModbusSequentialDataBlock(0, [0] * 100),
        ir=ModbusSequentialDataBlock(0, [0x5156, 0x4D52, 0x3132, 0, 0] + list(range(95))),
        zero_mode=True,
    )
    context = ModbusServerContext(slaves={3: store}, single=False)
    print("serving", flush=True)
    asyncio.run(StartAsyncSerialServer(context=context, framer=ModbusRtuFramer, port=sys.argv[1], baudrate=115200))
    """
)


@pytest.fixture
def pymodbus_server():
    with LinkedPtys() as ptys:
        proc = subprocess.Popen(
            [sys.executable, "-c", SERVER, ptys.a], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True
        )
        try:
            assert proc.stdout.readline().strip() == "serving"
            # The server opens its port once its event loop runs: wait until it answers.
            deadline = time.monotonic() + 10
            while not linkctl(ptys.b, "rh:3:0:1").results[-1]["ok"]:
                assert time.monotonic() < deadline, "pymodbus server did not come up"
            yield ptys.b
        finally:
            proc.terminate()
            try:
                proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()


def test_our_client_against_pymodbus_server(pymodbus_server):
    run = linkctl(
        pymodbus_server,
        "wm:3:10:100,200,65535:once",
        "ws:3:20:4660",
        "rh:3:10:3",
        "rh1:3:20",
        "ris:3:0:5",
        "ri:3:5:4",
        "rh:3:99:5",
    )
    assert run.returncode == 0
    by_op = {r["op"]: r for r in run.results}
    assert all(by_op[op]["ok"] for op in ("wm:3:10:100,200,65535:once", "ws:3:20:4660")), run.results
    assert by_op["rh:3:10:3"]["values"] == [100, 200, 65535]
    assert by_op["rh1:3:20"]["values"] == 4660
    assert by_op["ris:3:0:5"]["values"] == "QVMR12"
    assert by_op["ri:3:5:4"]["values"] == [0, 1, 2, 3]
    # Past the end of the bank pymodbus answers with an exception reply.
    desc = "slave[3] read_holding_registers(address: 99, count: 5)"
    assert by_op["rh:3:99:5"]["error"] == f"{desc} failed after 2 attempts"
    assert ("WARN", f"{desc} failed with exception: IllegalDataAddress, retry 0/2") in run.device_logs()


def test_simulator_against_pymodbus_client():
    from pymodbus.client import ModbusSerialClient
    from pymodbus.transaction import ModbusRtuFramer

    with remote.spawn(ModbusRtuSim, slaves=(1, 2), bank_size=100) as sim:
        sim.set_input(2, 7, [0xABCD, 1])
        client = ModbusSerialClient(port=sim.port, framer=ModbusRtuFramer, baudrate=115200, timeout=1)
        assert client.connect()
        try:
            assert not client.write_registers(10, [5, 6, 7], slave=1).isError()
            assert not client.write_register(3, 0xFFFF, slave=1).isError()
            assert client.read_holding_registers(10, 3, slave=1).registers == [5, 6, 7]
            assert client.read_holding_registers(3, 1, slave=1).registers == [0xFFFF]
            assert client.read_input_registers(7, 2, slave=2).registers == [0xABCD, 1]
            reply = client.read_holding_registers(98, 5, slave=1)
            assert reply.isError() and reply.exception_code == 2
            sim.add_fault("exception", code=6)
            reply = client.read_input_registers(0, 1, slave=2)
            assert reply.isError() and reply.exception_code == 6
        finally:
            client.close()
        assert [r.summary() for r in sim.requests[:3]] == ["1:16:10:3:5,6,7", "1:6:3:65535", "1:3:10:3"]


def test_opening_errors_of_a_missing_or_locked_port():
    run = linkctl("/dev/does-not-exist-qv", "rh:1:0:1")
    assert run.returncode == 1
    assert run.results == [{"op": "open", "ok": False, "error": "No such file or directory"}]

    with remote.spawn(ModbusRtuSim) as sim:
        for lock in ("LOCK_EX", "LOCK_SH"):
            holder = subprocess.Popen(
                [
                    sys.executable,
                    "-c",
                    "import fcntl, os, sys, time\n"
                    f"fd = os.open(sys.argv[1], os.O_RDWR | os.O_NOCTTY)\n"
                    f"fcntl.flock(fd, fcntl.{lock})\n"
                    "print('locked', flush=True)\n"
                    "sys.stdin.read()\n",
                    sim.port,
                ],
                stdin=subprocess.PIPE,
                stdout=subprocess.PIPE,
                text=True,
            )
            try:
                assert holder.stdout.readline().strip() == "locked"
                run = linkctl(sim.port, "rh:1:0:1")
                assert run.returncode == 1
                assert run.results[0]["error"] == "Unable to acquire exclusive lock on serial port"
            finally:
                holder.stdin.close()
                holder.wait(timeout=5)
        # With the holder gone the port opens.
        run = linkctl(sim.port, "rh:1:0:1")
        assert run.returncode == 0 and run.results[0]["ok"]
        assert sim.wait_for_requests(1)[0].summary() == "1:3:0:1"
        assert os.path.exists(sim.port)
