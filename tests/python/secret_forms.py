"""The forms in which secret bytes could show in a log record, and a search for them: a log
line may print bytes as hex (either case; ", ", " " or nothing between them; with or without
0x), as decimal bytes, as big-endian register words in decimal, or as text."""

from typing import Iterable, List, Tuple

REDACTED = "<redacted>"


def byte_forms(data: bytes) -> List[str]:
    forms = set()
    for sep in (", ", " ", ""):
        forms.add(sep.join(f"{b:02X}" for b in data))
        forms.add(sep.join(f"{b:02x}" for b in data))
    forms.add(", ".join(f"0x{b:02x}" for b in data))
    forms.add(", ".join(f"0x{b:02X}" for b in data))
    forms.add(", ".join(str(b) for b in data))
    if all(0x20 <= b < 0x7F for b in data):
        forms.add(data.decode("ascii"))
    return sorted(forms)


def word_forms(data: bytes) -> List[str]:
    """`data` packed two bytes to a register, first byte high, as decimal and hex words."""
    padded = data + bytes(len(data) % 2)
    words = [padded[i] << 8 | padded[i + 1] for i in range(0, len(padded), 2)]
    return [", ".join(str(w) for w in words), ", ".join(f"{w:#06x}" for w in words)]


def text_forms(text: str, window: int = 4) -> List[str]:
    """Forms of every `window`-byte piece of a key or serial number, and of its register words
    two at a time, so that a part of it shows as well as the whole."""
    data = text.encode()
    forms = set()
    for i in range(len(data) - window + 1):
        forms.update(byte_forms(data[i : i + window]))
    padded = data + bytes(len(data) % 2)
    for i in range(0, len(padded) - 3, 2):
        forms.update(word_forms(padded[i : i + 4]))
    return sorted(forms)


def password_forms(password: int) -> List[str]:
    """The two bytes of a StartUpgrade password in either order, and the number itself."""
    if password == 0:
        return []  # zeros are everywhere; the frame's own forms stand for it
    pair = password.to_bytes(2, "big")
    return byte_forms(pair) + byte_forms(pair[::-1]) + [str(password), f"{password:#06x}", f"{password:04X}"]


def leaks(texts: Iterable[str], forms: Iterable[str]) -> List[Tuple[str, str]]:
    """(form, text) of every record text that shows one of the forms."""
    forms = list(forms)
    return [(f, t) for t in texts for f in forms if f in t]
