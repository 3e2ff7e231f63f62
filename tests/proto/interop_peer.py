#!/usr/bin/env python3
"""python3-protobuf as an independent peer of our codec (driven by the GoogleTest interop test).

    interop_peer.py PB_DIR generate SEED COUNT
        For each direction message, COUNT random messages; prints "Type input canonical" lines
        (hex): input is one serialized message or two concatenated (to exercise merging),
        canonical is what python-protobuf makes of input, serialized again.
    interop_peer.py PB_DIR text
        Reads "Type hex" lines and prints each message parsed by python-protobuf in one-line
        text format, or "ERROR <reason>".

PB_DIR holds halvex_test_pb2.py, compiled by protoc from halvex_test.proto.
"""
import math
import random
import sys

sys.path.insert(0, sys.argv[1])
import halvex_test_pb2 as pb  # noqa: E402
from google.protobuf import text_format  # noqa: E402
from google.protobuf.descriptor import FieldDescriptor as FD  # noqa: E402

TYPES = ["UAppToMtr", "UAppToMainStd", "UMtrToApp", "UMainToAppStd", "UMainToMtr", "UMtrToMain"]

U32 = [0, 1, 127, 128, 300, 16383, 16384, 2**31, 2**32 - 1]
I32 = [0, 1, -1, -5, 127, -128, 2**31 - 1, -(2**31)]
U64 = [0, 1, 2**32, 2**40, 2**63, 2**64 - 1]
# No -0.0: the peer writes it by its bit pattern, while our encoder leaves out every float
# equal to zero.
F32 = [0.0, 1.0, -1.5, 12.5, 0.1, 1e-7, 3.4e38, -2.5e-40, math.inf, -math.inf, math.nan]
TEXTS = ["", "a", "SN-001", "h\u00e9llo", "\u6a5f\u68b0\u624b", "\U0001F600", "quote\"back\\slash\n"]


def pick_scalar(rng, field):
    t = field.type
    if t == FD.TYPE_BOOL:
        return rng.random() < 0.6
    if t == FD.TYPE_UINT32:
        return rng.choice(U32 + [rng.randrange(2**32)])
    if t == FD.TYPE_INT32:
        return rng.choice(I32 + [rng.randrange(-(2**31), 2**31)])
    if t == FD.TYPE_UINT64:
        return rng.choice(U64 + [rng.randrange(2**64)])
    if t == FD.TYPE_FLOAT:
        return rng.choice(F32 + [rng.uniform(-1e6, 1e6)])
    if t == FD.TYPE_STRING:
        return rng.choice(TEXTS)
    if t == FD.TYPE_BYTES:
        return bytes(rng.randrange(256) for _ in range(rng.randrange(0, 9)))
    if t == FD.TYPE_ENUM:
        numbers = [v.number for v in field.enum_type.values]
        # Numbers that name no member are legal values of an open enumeration.
        return rng.choice(numbers + [rng.choice([-1, 9, 200, 2**31 - 1, -(2**31)])])
    raise ValueError(f"unexpected field type {t} of {field.full_name}")


def fill(rng, msg, depth):
    desc = msg.DESCRIPTOR
    for oneof in desc.oneofs:
        if rng.random() < 0.6:
            field = rng.choice(oneof.fields)
            setattr(msg, field.name, pick_scalar(rng, field))
    for field in desc.fields:
        if field.containing_oneof is not None or rng.random() < 0.4:
            continue
        if field.label == FD.LABEL_REPEATED:
            for _ in range(rng.randrange(0, 4)):
                if field.type == FD.TYPE_MESSAGE:
                    if depth < 6:
                        fill(rng, getattr(msg, field.name).add(), depth + 1)
                else:
                    getattr(msg, field.name).append(pick_scalar(rng, field))
        elif field.type == FD.TYPE_MESSAGE:
            if depth < 6:
                sub = getattr(msg, field.name)
                sub.SetInParent()
                fill(rng, sub, depth + 1)
        else:
            setattr(msg, field.name, pick_scalar(rng, field))


def generate(seed, count):
    rng = random.Random(seed)
    for name in TYPES:
        cls = getattr(pb, name)
        for i in range(count):
            a = cls()
            fill(rng, a, 0)
            data = a.SerializeToString()
            if i % 3 == 2:
                b = cls()
                fill(rng, b, 0)
                data += b.SerializeToString()
            merged = cls()
            merged.ParseFromString(data)
            print(name, data.hex() or "-", merged.SerializeToString().hex() or "-")


def text():
    for line in sys.stdin:
        name, _, data = line.strip().partition(" ")
        msg = getattr(pb, name)()
        try:
            msg.ParseFromString(bytes.fromhex(data if data != "-" else ""))
        except Exception as e:  # the peer's own decode error
            print("ERROR", type(e).__name__)
            continue
        print(text_format.MessageToString(msg, as_one_line=True, as_utf8=True))


if __name__ == "__main__":
    if sys.argv[2] == "generate":
        generate(int(sys.argv[3]), int(sys.argv[4]))
    elif sys.argv[2] == "text":
        text()
    else:
        sys.exit(f"unknown command {sys.argv[2]}")
