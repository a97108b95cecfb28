#!/usr/bin/env python3
"""Word error rate of the on-device Whisper engine on LibriSpeech test-clean.

Run it with internet access, from the repository after a build:

    scripts/whisper_wer.py --model tiny.en            # all 2,620 utterances
    scripts/whisper_wer.py --model base.en --subset 200

It downloads the model from the catalogue (scripts/whisper-models.json) and
checks its SHA-256, downloads and checks the corpus, extracts it (refusing any
member that would land outside its folder), decodes each FLAC file to a 16 kHz
WAV file with `flac` or `sox` (cut to 30 s), and runs `quill-whisper
transcribe` on each utterance: greedy, temperature 0, no timestamps, one window.
Reference and hypothesis are normalised with the English rules below, and the
corpus WER (word edits over reference words, summed over all utterances) is
printed with the time taken, for `--audio-ctx full` and `auto` both when the
tool has that option.

Standard library only.
"""

from __future__ import annotations

import argparse
import concurrent.futures
import dataclasses
import hashlib
import json
import os
import re
import shutil
import stat
import subprocess
import sys
import tarfile
import time
import unicodedata
import urllib.error
import urllib.parse
import urllib.request
import wave
from pathlib import Path, PurePosixPath

SCRIPT_FOLDER = Path(__file__).resolve().parent
CATALOGUE_PATH = SCRIPT_FOLDER / "whisper-models.json"

LIBRISPEECH_URL = "https://www.openslr.org/resources/12/test-clean.tar.gz"
LIBRISPEECH_MD5 = "32fa31d27d2e1cad72775fee3f4849a9"
SPELLING_URL = "https://huggingface.co/openai/whisper-{variant}/resolve/main/normalizer.json"

SAMPLE_RATE = 16000
WINDOW_SECONDS = 30
# Corpus WER the published evaluations report with normalised text, plus a margin.
TARGETS = {"tiny.en": 5.9, "base.en": 4.5}
# The shortened audio context may become the default only when it costs this much at most.
AUTO_CONTEXT_ALLOWANCE = 0.3

# ---------------------------------------------------------------------------
# English text normalisation
# ---------------------------------------------------------------------------

FILLER_WORDS = ("hmm", "mm", "mhm", "mmm", "uh", "um")

# Whole-word contractions first, then the endings that attach to any word.
CONTRACTIONS = (
    (r"\bwon't\b", "will not"),
    (r"\bcan't\b", "can not"),
    (r"\blet's\b", "let us"),
    (r"\bain't\b", "is not"),
    (r"\by'all\b", "you all"),
    (r"\bma'am\b", "madam"),
    (r"\bi'ma\b", "i am going to"),
    (r"\bimma\b", "i am going to"),
    (r"\bgonna\b", "going to"),
    (r"\bwanna\b", "want to"),
    (r"\bgotta\b", "got to"),
    (r"\bgimme\b", "give me"),
    (r"\bwoulda\b", "would have"),
    (r"\bcoulda\b", "could have"),
    (r"\bshoulda\b", "should have"),
    (r"n't\b", " not"),
    (r"'re\b", " are"),
    (r"'ll\b", " will"),
    (r"'ve\b", " have"),
    (r"'m\b", " am"),
    (r"'d\b", " would"),
)

TITLES = (("mrs", "missus"), ("mr", "mister"), ("dr", "doctor"), ("st", "saint"))

UNITS = {
    "zero": 0, "one": 1, "two": 2, "three": 3, "four": 4,
    "five": 5, "six": 6, "seven": 7, "eight": 8, "nine": 9,
}
TEENS = {
    "ten": 10, "eleven": 11, "twelve": 12, "thirteen": 13, "fourteen": 14,
    "fifteen": 15, "sixteen": 16, "seventeen": 17, "eighteen": 18, "nineteen": 19,
}
TENS = {
    "twenty": 20, "thirty": 30, "forty": 40, "fifty": 50,
    "sixty": 60, "seventy": 70, "eighty": 80, "ninety": 90,
}
MULTIPLIERS = {
    "thousand": 10**3, "million": 10**6, "billion": 10**9, "trillion": 10**12,
    "quadrillion": 10**15,
}
CURRENCIES = {
    "dollar": "$", "dollars": "$", "pound": "£", "pounds": "£",
    "euro": "€", "euros": "€",
}
CENTS = ("cent", "cents")


def _ordinal_words() -> dict[str, str]:
    special = {
        "first": "one", "second": "two", "third": "three", "fifth": "five",
        "eighth": "eight", "ninth": "nine", "twelfth": "twelve",
    }
    words = dict(special)
    for cardinal in [*UNITS, *TEENS, "hundred", *MULTIPLIERS]:
        if cardinal in ("zero", "one", "two", "three", "five", "eight", "nine", "twelve"):
            continue
        words[cardinal + "th"] = cardinal
    for cardinal in TENS:
        words[cardinal[:-1] + "ieth"] = cardinal
    return words


def _plural_words() -> dict[str, str]:
    # "ones" stays a word: "the red ones".
    words = {}
    for cardinal in [*UNITS, *TEENS, "hundred", *MULTIPLIERS]:
        if cardinal in ("zero", "one"):
            continue
        words[cardinal + ("es" if cardinal.endswith("x") else "s")] = cardinal
    for cardinal in TENS:
        words[cardinal[:-1] + "ies"] = cardinal
    return words


ORDINALS = _ordinal_words()  # ordinal word -> its cardinal word
PLURALS = _plural_words()  # plural word -> its cardinal word
STANDALONE_WORDS = ("one", "first", "second")


def _is_number_word(word: str) -> bool:
    return (
        word in UNITS or word in TEENS or word in TENS or word == "hundred"
        or word in MULTIPLIERS or word in ORDINALS or word in PLURALS
    )


def _ordinal_suffix(value: int) -> str:
    if value % 100 in (11, 12, 13):
        return "th"
    return {1: "st", 2: "nd", 3: "rd"}.get(value % 10, "th")


class _Number:
    """A spelled number read word by word.

    Words that can't join the number read so far (a unit after a unit, a tens
    word after a teen) start a new part whose digits follow the earlier ones:
    "one oh one" is 101 and "nineteen sixty four" is 1964.
    """

    def __init__(self) -> None:
        self.digits = ""  # the finished parts
        self.total = 0  # thousands and above of the current part
        self.group = 0  # below a thousand
        self.last: str | None = None  # the kind of the last word joined
        self.words = 0

    def _flush(self) -> None:
        if self.last is not None:
            self.digits += str(self.total + self.group)
        self.total, self.group, self.last = 0, 0, None

    def _start(self, value: int, kind: str) -> None:
        self._flush()
        self.group, self.last = value, kind

    def add(self, word: str, *, in_number: bool) -> bool:
        """Joins a cardinal word (or "oh" once a number has begun); False when it is none."""
        if word in UNITS or (word == "oh" and in_number):
            value = UNITS.get(word, 0)
            if value and self.last in ("tens", "hundred", "multiplier"):
                self.group += value
                self.last = "unit"
            else:
                self._start(value, "zero" if value == 0 else "unit")
        elif word in TEENS:
            if self.last in ("hundred", "multiplier"):
                self.group += TEENS[word]
                self.last = "teen"
            else:
                self._start(TEENS[word], "teen")
        elif word in TENS:
            if self.last in ("hundred", "multiplier"):
                self.group += TENS[word]
                self.last = "tens"
            else:
                self._start(TENS[word], "tens")
        elif word == "hundred":
            if self.last in ("unit", "teen", "tens") and 0 < self.group < 100:
                self.group *= 100
            else:
                self._start(100, "hundred")
            self.last = "hundred"
        elif word in MULTIPLIERS:
            multiplier = MULTIPLIERS[word]
            if self.last in ("unit", "teen", "tens", "hundred", "digits") and self.group and (
                self.total == 0 or self.total % (multiplier * 1000) == 0
            ):
                self.total += self.group * multiplier
                self.group = 0
            else:
                self._start(0, "multiplier")
                self.total = multiplier
            self.last = "multiplier"
        else:
            return False
        self.words += 1
        return True

    def add_digits(self, token: str) -> None:
        self._start(int(token), "digits")
        self.words += 1

    def accepts_and(self) -> bool:
        return self.last in ("hundred", "multiplier")

    def text(self) -> str:
        self._flush()
        return self.digits

    def last_value(self) -> int:
        return self.total + self.group


def _read_cardinal(words: list[str], start: int) -> tuple[str, int, str] | None:
    """The digits of the spelled number at words[start], where it ends, and the suffix of an
    ordinal or plural last word ("st", "s"...); none when no number starts there."""
    number = _Number()
    i = start
    suffix = ""
    digits_token = False
    while i < len(words):
        word = words[i]
        began = number.words > 0
        if digits_token and word not in MULTIPLIERS:
            break
        if not began and re.fullmatch(r"\d*\.\d+", word):
            # Written with a decimal point: only an amount or percentage may follow.
            return word, i + 1, ""
        if word.isdigit() and not began:
            # "10 thousand": written digits, perhaps scaled by a spelled multiplier.
            number.add_digits(word)
            digits_token = True
            i += 1
            continue
        if word == "and" and number.accepts_and() and i + 1 < len(words) and (
            words[i + 1] in UNITS or words[i + 1] in TEENS or words[i + 1] in TENS
        ):
            i += 1
            continue
        if word in ORDINALS or word in PLURALS:
            if word in STANDALONE_WORDS and not began:
                break
            number.add(ORDINALS.get(word) or PLURALS[word], in_number=began)
            i += 1
            suffix = _ordinal_suffix(number.last_value()) if word in ORDINALS else "s"
            break
        if not number.add(word, in_number=began):
            break
        i += 1
    if number.words == 0:
        return None
    return number.text(), i, suffix


def _read_number(words: list[str], start: int) -> tuple[str, int] | None:
    """The written form of the number or amount at words[start], and where it ends."""
    cardinal = _read_cardinal(words, start)
    if cardinal is None:
        return None
    text, i, suffix = cardinal
    if suffix:
        return text + suffix, i

    # A decimal part: "three point one four".
    if i + 1 < len(words) and words[i] == "point" and (words[i + 1] in UNITS or words[i + 1] == "oh"):
        decimals = ""
        i += 1
        while i < len(words) and (words[i] in UNITS or words[i] == "oh"):
            decimals += str(UNITS.get(words[i], 0))
            i += 1
        text = f"{text}.{decimals}"

    if i < len(words) and words[i] == "percent":
        return text + "%", i + 1
    if i + 1 < len(words) and words[i] == "per" and words[i + 1] == "cent":
        return text + "%", i + 2
    if i < len(words) and words[i] in CURRENCIES:
        symbol = CURRENCIES[words[i]]
        i += 1
        # The cents after the amount: "and five cents", "five cents".
        for first in (i + 1, i) if i < len(words) and words[i] == "and" else (i,):
            cents = _read_cardinal(words, first)
            if cents and not cents[2] and cents[0].isdigit() and int(cents[0]) < 100 and (
                cents[1] < len(words) and words[cents[1]] in CENTS
            ):
                return f"{symbol}{text}.{int(cents[0]):02d}", cents[1] + 1
        return symbol + text, i
    if i < len(words) and words[i] in CENTS and "." not in text:
        return "¢" + text, i + 1
    if i == start + 1 and words[start] in STANDALONE_WORDS:
        return None  # "one" alone stays a word
    return text, i


def spelled_numbers_to_digits(text: str) -> str:
    words = text.split()
    out: list[str] = []
    i = 0
    while i < len(words):
        word = words[i]
        found = _read_number(words, i) if _is_number_word(word) or re.fullmatch(r"\d*\.?\d+", word) else None
        if found is None:
            out.append(words[i])
            i += 1
        else:
            out.append(found[0])
            i = found[1]
    return " ".join(out)


def _is_currency(char: str) -> bool:
    return unicodedata.category(char) == "Sc"


def _replace_marks_symbols_punctuation(text: str) -> str:
    out = []
    for char in unicodedata.normalize("NFKD", text):
        category = unicodedata.category(char)
        if category == "Mn":
            continue  # a diacritic, split off by the decomposition
        if char in ".%" or category == "Sc":
            out.append(char)  # may belong to a number; decided in the last step
        elif category[0] in "MSP":
            out.append(" ")
        else:
            out.append(char)
    return "".join(out)


def _remove_loose_symbols(text: str) -> str:
    out = []
    for k, char in enumerate(text):
        before = text[k - 1] if k > 0 else ""
        after = text[k + 1] if k + 1 < len(text) else ""
        if char == "%" and not before.isdigit():
            out.append(" ")
        elif _is_currency(char) and not (after.isdigit() or (after == "." and text[k + 2 : k + 3].isdigit())):
            out.append(" ")
        elif char == "." and not after.isdigit():
            out.append(" ")
        else:
            out.append(char)
    return "".join(out)


def _remove_bracketed(text: str, opening: str, closing: str) -> str:
    pattern = re.compile(re.escape(opening) + r"[^" + re.escape(opening + closing) + r"]*" + re.escape(closing))
    while True:
        shorter = pattern.sub(" ", text)
        if shorter == text:
            return text
        text = shorter


class EnglishNormaliser:
    """English text standardisation before scoring, in the published order of its rules."""

    def __init__(self, spelling: dict[str, str] | None = None) -> None:
        # British spelling -> American.
        self.spelling = dict(spelling or {})
        self._contractions = [(re.compile(p), r) for p, r in CONTRACTIONS]
        self._titles = [(re.compile(rf"\b{t}\b\.?"), f"{r} ") for t, r in TITLES]
        self._fillers = re.compile(r"\b(?:" + "|".join(FILLER_WORDS) + r")\b")

    def __call__(self, text: str) -> str:
        # 1. Lower case; bracketed and parenthesised phrases and fillers go.
        text = text.lower()
        text = _remove_bracketed(text, "[", "]")
        text = _remove_bracketed(text, "(", ")")
        text = self._fillers.sub(" ", text)

        # 2. Apostrophes join their word; contractions and titles are spelled out.
        text = text.replace("\u2019", "'")
        text = re.sub(r"\s+'", "'", text)
        for pattern, replacement in self._contractions:
            text = pattern.sub(replacement, text)
        for pattern, replacement in self._titles:
            text = pattern.sub(replacement, text)

        # 3. Commas inside numbers go; other periods, marks, symbols and punctuation become
        # spaces, except what may belong to a number; diacritics go.
        text = re.sub(r"(?<=\d),(?=\d)", "", text)
        text = re.sub(r"\.(?!\d)", " ", text)
        text = _replace_marks_symbols_punctuation(text)

        # 4. Spelled numbers and amounts as digits.
        text = spelled_numbers_to_digits(text)

        # 5. American spelling.
        text = " ".join(self.spelling.get(word, word) for word in text.split())

        # 6. Symbols outside numbers go; white space collapses.
        text = _remove_loose_symbols(text)
        return " ".join(text.split())


# ---------------------------------------------------------------------------
# Word error rate
# ---------------------------------------------------------------------------


@dataclasses.dataclass
class Edits:
    substitutions: int = 0
    deletions: int = 0
    insertions: int = 0

    @property
    def total(self) -> int:
        return self.substitutions + self.deletions + self.insertions

    def __iadd__(self, other: "Edits") -> "Edits":
        self.substitutions += other.substitutions
        self.deletions += other.deletions
        self.insertions += other.insertions
        return self


def word_edits(reference: list[str], hypothesis: list[str]) -> Edits:
    """The fewest substitutions, deletions and insertions turning reference into hypothesis."""
    # Each cell: (edits, substitutions, deletions, insertions) for the prefixes.
    previous = [(j, 0, 0, j) for j in range(len(hypothesis) + 1)]
    for i in range(1, len(reference) + 1):
        current = [(i, 0, i, 0)]
        for j in range(1, len(hypothesis) + 1):
            diagonal = previous[j - 1]
            if reference[i - 1] == hypothesis[j - 1]:
                match = diagonal
            else:
                match = (diagonal[0] + 1, diagonal[1] + 1, diagonal[2], diagonal[3])
            up = previous[j]
            deletion = (up[0] + 1, up[1], up[2] + 1, up[3])
            left = current[j - 1]
            insertion = (left[0] + 1, left[1], left[2], left[3] + 1)
            current.append(min(match, deletion, insertion, key=lambda cell: cell[0]))
        previous = current
    _, substitutions, deletions, insertions = previous[-1]
    return Edits(substitutions, deletions, insertions)


@dataclasses.dataclass
class CorpusScore:
    """Word edits summed over utterances, over the reference words summed likewise."""

    edits: Edits = dataclasses.field(default_factory=Edits)
    reference_words: int = 0
    utterances: int = 0

    def add(self, reference: str, hypothesis: str) -> Edits:
        ref_words, hyp_words = reference.split(), hypothesis.split()
        edits = word_edits(ref_words, hyp_words)
        self.edits += edits
        self.reference_words += len(ref_words)
        self.utterances += 1
        return edits

    @property
    def rate(self) -> float:
        return self.edits.total / self.reference_words if self.reference_words else 0.0


# ---------------------------------------------------------------------------
# Downloads
# ---------------------------------------------------------------------------


class DownloadError(RuntimeError):
    pass


class _HttpsOnlyRedirects(urllib.request.HTTPRedirectHandler):
    def redirect_request(self, req, fp, code, msg, headers, newurl):
        if urllib.parse.urlsplit(newurl).scheme != "https":
            raise DownloadError(f"refused a redirect away from HTTPS: {newurl}")
        return super().redirect_request(req, fp, code, msg, headers, newurl)


def _opener() -> urllib.request.OpenerDirector:
    return urllib.request.build_opener(_HttpsOnlyRedirects())


def _digest_of(path: Path, algorithm: str) -> "hashlib._Hash":
    digest = hashlib.new(algorithm)
    with open(path, "rb") as file:
        for block in iter(lambda: file.read(1 << 20), b""):
            digest.update(block)
    return digest


def download(url: str, destination: Path, *, algorithm: str, expected: str | None,
             stall_seconds: float = 60.0) -> Path:
    """Fetches url into destination unless a copy with the expected digest is there.

    Bytes go to "<name>.part" beside it first, resumed with a range request when one is
    there; the file gets its name only once its digest matched.
    """
    if urllib.parse.urlsplit(url).scheme != "https":
        raise DownloadError(f"refused a download that is not HTTPS: {url}")
    if destination.exists() and expected and _digest_of(destination, algorithm).hexdigest() == expected:
        return destination
    destination.parent.mkdir(parents=True, exist_ok=True)
    part = destination.with_name(destination.name + ".part")
    have = part.stat().st_size if part.exists() else 0
    request = urllib.request.Request(url, headers={"User-Agent": "quillbend-wer/1"})
    if have:
        request.add_header("Range", f"bytes={have}-")
    try:
        response = _opener().open(request, timeout=stall_seconds)
    except (urllib.error.URLError, OSError) as error:
        raise DownloadError(f"{url}: {error}") from error
    with response:
        resumed = False
        if have and response.status == 206:
            content_range = response.headers.get("Content-Range", "")
            resumed = content_range.startswith(f"bytes {have}-")
            if not resumed:
                response.close()
                part.unlink(missing_ok=True)
                raise DownloadError(f"{url}: the server resumed at another place; run again")
        elif response.status != 200:
            raise DownloadError(f"{url}: HTTP {response.status}")
        digest = _digest_of(part, algorithm) if resumed else hashlib.new(algorithm)
        length = response.headers.get("Content-Length")
        if length and length.isdigit():
            free = shutil.disk_usage(part.parent).free
            if int(length) > free:
                raise DownloadError(f"{url}: {int(length)} bytes don't fit in {free} free bytes")
        received = have if resumed else 0
        total = (int(length) + received) if length and length.isdigit() else None
        shown = time.monotonic()
        with open(part, "ab" if resumed else "wb") as file:
            while True:
                try:
                    block = response.read(1 << 20)
                except (OSError, TimeoutError) as error:
                    raise DownloadError(f"{url}: {error}; run again to resume") from error
                if not block:
                    break
                file.write(block)
                digest.update(block)
                received += len(block)
                if time.monotonic() - shown > 2:
                    shown = time.monotonic()
                    of = f" of {total / 1e6:.0f}" if total else ""
                    print(f"  {destination.name}: {received / 1e6:.0f}{of} MB", file=sys.stderr)
    if expected and digest.hexdigest() != expected:
        part.unlink(missing_ok=True)
        raise DownloadError(f"{url}: {algorithm} {digest.hexdigest()} is not the expected {expected}")
    os.replace(part, destination)
    return destination


def load_catalogue(path: Path = CATALOGUE_PATH) -> dict[str, dict]:
    with open(path, encoding="utf-8") as file:
        document = json.load(file)
    models = {}
    for entry in document["models"]:
        if not re.fullmatch(r"[0-9a-f]{64}", entry["sha256"]) or not entry["url"].startswith("https://"):
            raise ValueError(f"bad catalogue entry: {entry}")
        models[entry["variant"]] = entry
    return models


def load_spelling(path: Path) -> dict[str, str]:
    with open(path, encoding="utf-8") as file:
        document = json.load(file)
    if not isinstance(document, dict) or not all(
        isinstance(k, str) and isinstance(v, str) for k, v in document.items()
    ):
        raise ValueError(f"{path}: not a map of words")
    return {k.lower(): v.lower() for k, v in document.items()}


# ---------------------------------------------------------------------------
# Safe extraction
# ---------------------------------------------------------------------------


class UnsafeArchiveError(ValueError):
    pass


def _inside(path: str, folder: str) -> bool:
    return os.path.commonpath([path, folder]) == folder


def _check_name(name: str, what: str) -> None:
    posix = PurePosixPath(name)
    if posix.is_absolute() or name.startswith(("/", "\\")) or re.match(r"^[A-Za-z]:", name):
        raise UnsafeArchiveError(f"{what} has an absolute name: {name}")
    if ".." in posix.parts:
        raise UnsafeArchiveError(f"{what} climbs out with '..': {name}")


def _resolve_in_archive(relative: str, links: dict[str, str], depth: int = 0) -> str | None:
    """The folder-relative path that relative names once the archive's own symbolic links are
    followed, or none when it leaves the folder."""
    parts: list[str] = []
    for component in PurePosixPath(relative).parts:
        if component in ("", "."):
            continue
        if component == "..":
            if not parts:
                return None
            parts.pop()
            continue
        parts.append(component)
        target = links.get("/".join(parts))
        if target is None:
            continue
        if depth > 40 or target.startswith("/"):
            return None
        base = "/".join(parts[:-1])
        resolved = _resolve_in_archive(f"{base}/{target}" if base else target, links, depth + 1)
        if resolved is None:
            return None
        parts = resolved.split("/") if resolved else []
    return "/".join(parts)


def _check_member(member: tarfile.TarInfo, links: dict[str, str]) -> None:
    _check_name(member.name, "member")
    name = str(PurePosixPath(member.name))
    parent = str(PurePosixPath(name).parent)
    if _resolve_in_archive(parent, links) is None:
        raise UnsafeArchiveError(f"member leaves the folder: {member.name}")
    if member.issym():
        if os.path.isabs(member.linkname) or _resolve_in_archive(f"{parent}/{member.linkname}", links) is None:
            raise UnsafeArchiveError(f"link leads out: {member.name} -> {member.linkname}")
    elif member.islnk():
        _check_name(member.linkname, "hard link")
        if _resolve_in_archive(member.linkname, links) is None:
            raise UnsafeArchiveError(f"link leads out: {member.name} -> {member.linkname}")
    elif not (member.isfile() or member.isdir()):
        raise UnsafeArchiveError(f"member is neither file, folder nor link: {member.name}")


def _real_folder(path: str, folder: str) -> str:
    """Makes the folder path, refusing to reach it through a link that leads out."""
    existing = path
    while not os.path.lexists(existing):
        existing = os.path.dirname(existing)
    if not _inside(os.path.realpath(existing), folder):
        raise UnsafeArchiveError(f"a link leads out on the way to {path}")
    os.makedirs(path, exist_ok=True)
    real = os.path.realpath(path)
    if not _inside(real, folder):
        raise UnsafeArchiveError(f"a link leads out on the way to {path}")
    return real


def safe_extract(archive: Path, destination: Path) -> None:
    """Extracts a tar archive into destination; any member that would land outside it
    (an absolute name, "..", a link leading out) refuses the whole archive before anything
    is written."""
    destination.mkdir(parents=True, exist_ok=True)
    folder = os.path.realpath(destination)
    with tarfile.open(archive, "r:*") as tar:
        members = tar.getmembers()
        links = {str(PurePosixPath(m.name)): m.linkname for m in members if m.issym()}
        for member in members:
            _check_member(member, links)
        for member in members:
            target = os.path.normpath(os.path.join(folder, member.name))
            if member.isdir():
                _real_folder(target, folder)
                continue
            parent = _real_folder(os.path.dirname(target), folder)
            target = os.path.join(parent, os.path.basename(target))
            if os.path.lexists(target) and not os.path.isdir(target):
                os.unlink(target)
            if member.issym():
                if not _inside(os.path.realpath(os.path.join(parent, member.linkname)), folder):
                    raise UnsafeArchiveError(f"link leads out: {member.name} -> {member.linkname}")
                os.symlink(member.linkname, target)
                continue
            if member.islnk():
                source = os.path.realpath(os.path.join(folder, member.linkname))
                if not _inside(source, folder) or not os.path.isfile(source):
                    raise UnsafeArchiveError(f"link leads out: {member.name} -> {member.linkname}")
                shutil.copyfile(source, target, follow_symlinks=False)
                continue
            mode = 0o755 if member.mode & stat.S_IXUSR else 0o644
            descriptor = os.open(target, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_NOFOLLOW, mode)
            with os.fdopen(descriptor, "wb") as out, tar.extractfile(member) as source:
                shutil.copyfileobj(source, out, 1 << 20)


# ---------------------------------------------------------------------------
# Audio and the engine
# ---------------------------------------------------------------------------


def find_decoder() -> str:
    for tool in ("flac", "sox"):
        if shutil.which(tool):
            return tool
    raise SystemExit("Decoding FLAC needs `flac` or `sox` (apt-get install flac).")


def cut_wave(path: Path, seconds: int = WINDOW_SECONDS) -> bool:
    """Keeps the first seconds of a WAV file; True when it was longer."""
    with wave.open(str(path), "rb") as reader:
        params = reader.getparams()
        limit = params.framerate * seconds
        if params.nframes <= limit:
            return False
        frames = reader.readframes(limit)
    with wave.open(str(path), "wb") as writer:
        writer.setparams(params)
        writer.writeframes(frames)
    return True


def decode_flac(source: Path, target: Path, decoder: str) -> bool:
    """16 kHz mono 16-bit WAV of a FLAC file, cut to one window; True when it was cut."""
    if decoder == "flac":
        command = ["flac", "--silent", "--decode", "--force", "--output-name", str(target), str(source)]
    else:
        command = ["sox", str(source), "-r", str(SAMPLE_RATE), "-c", "1", "-b", "16", str(target)]
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    with wave.open(str(target), "rb") as reader:
        if reader.getframerate() != SAMPLE_RATE or reader.getnchannels() != 1:
            raise SystemExit(f"{source}: not 16 kHz mono; decode with sox instead")
    return cut_wave(target)


def find_tool(explicit: str | None) -> str:
    if explicit:
        return explicit
    found = shutil.which("quill-whisper")
    if found:
        return found
    for candidate in sorted((SCRIPT_FOLDER.parent / "build").glob("**/quill-whisper")):
        if os.access(candidate, os.X_OK) and candidate.is_file():
            return str(candidate)
    raise SystemExit("quill-whisper not found: build the project or pass --tool.")


def tool_supports_audio_context(tool: str) -> bool:
    for command in ([tool, "transcribe", "--help"], [tool, "--help"]):
        try:
            result = subprocess.run(command, capture_output=True, text=True, timeout=30)
        except (OSError, subprocess.TimeoutExpired):
            continue
        if "--audio-ctx" in result.stdout + result.stderr:
            return True
    return False


def transcribe_command(tool: str, model: Path, audio: Path, audio_context: str | None,
                       threads: int | None) -> list[str]:
    # The tool's transcription is the greedy one: temperature 0, no fallback, no
    # timestamps, one window padded to 30 s.
    command = [tool, "transcribe"]
    if threads:
        command += ["--threads", str(threads)]
    if audio_context:
        command += ["--audio-ctx", audio_context]
    return command + [str(model), str(audio)]


def transcribe(command: list[str]) -> str:
    result = subprocess.run(command, capture_output=True, text=True)
    if result.returncode != 0:
        raise RuntimeError(f"{' '.join(command)} failed: {result.stderr.strip()}")
    return result.stdout.strip()


# ---------------------------------------------------------------------------
# The corpus
# ---------------------------------------------------------------------------


def read_transcripts(corpus: Path) -> dict[str, str]:
    transcripts = {}
    for path in sorted(corpus.glob("*/*/*.trans.txt")):
        for line in path.read_text(encoding="utf-8").splitlines():
            if line.strip():
                utterance, _, text = line.partition(" ")
                transcripts[utterance] = text
    return transcripts


def choose_subset(utterances: list[str], count: int | None) -> list[str]:
    """count utterances spread evenly over the sorted list, so every speaker has a share."""
    if not count or count >= len(utterances):
        return utterances
    step = len(utterances) / count
    return [utterances[int(i * step)] for i in range(count)]


def prepare_corpus(work: Path) -> Path:
    corpus = work / "LibriSpeech" / "test-clean"
    if (corpus / ".extracted").exists():
        return corpus
    archive = download(LIBRISPEECH_URL, work / "test-clean.tar.gz", algorithm="md5", expected=LIBRISPEECH_MD5)
    print("Extracting test-clean...", file=sys.stderr)
    safe_extract(archive, work)
    (corpus / ".extracted").touch()
    return corpus


def prepare_audio(corpus: Path, utterances: list[str], work: Path) -> tuple[dict[str, Path], int]:
    decoder = find_decoder()
    folder = work / "wav"
    folder.mkdir(parents=True, exist_ok=True)
    paths, cut = {}, 0
    for utterance in utterances:
        speaker, chapter, _ = utterance.split("-")
        target = folder / f"{utterance}.wav"
        if not target.exists():
            partial = target.with_suffix(".tmp.wav")
            cut += decode_flac(corpus / speaker / chapter / f"{utterance}.flac", partial, decoder)
            os.replace(partial, target)
        paths[utterance] = target
    return paths, cut


def audio_seconds(paths: dict[str, Path]) -> float:
    total = 0.0
    for path in paths.values():
        with wave.open(str(path), "rb") as reader:
            total += reader.getnframes() / reader.getframerate()
    return total


def run(args: argparse.Namespace) -> int:
    catalogue = load_catalogue()
    if args.model not in catalogue:
        raise SystemExit(f"unknown model {args.model}; the catalogue has {', '.join(catalogue)}")
    entry = catalogue[args.model]
    work = Path(args.work).expanduser()
    tool = find_tool(args.tool)

    model = download(entry["url"], work / "models" / args.model / "ggml-model.bin", algorithm="sha256",
                     expected=entry["sha256"])
    if args.spelling:
        spelling_path = Path(args.spelling)
    else:
        spelling_path = work / "models" / args.model / "normalizer.json"
        if not spelling_path.exists():
            download(SPELLING_URL.format(variant=args.model), spelling_path, algorithm="sha256", expected=None)
    normalise = EnglishNormaliser(load_spelling(spelling_path))

    corpus = prepare_corpus(work)
    transcripts = read_transcripts(corpus)
    utterances = choose_subset(sorted(transcripts), args.subset)
    audio, cut = prepare_audio(corpus, utterances, work)
    hours = audio_seconds(audio) / 3600
    print(f"{len(utterances)} utterances, {hours:.2f} h of audio ({cut} cut to {WINDOW_SECONDS} s)")

    contexts: list[str | None] = [None]
    if tool_supports_audio_context(tool):
        contexts = ["full", "auto"]
    rates = {}
    for context in contexts:
        label = f"--audio-ctx {context}" if context else "default context"
        score = CorpusScore()
        results_path = work / f"results-{args.model}-{context or 'default'}.tsv"
        started = time.monotonic()
        commands = {u: transcribe_command(tool, model, audio[u], context, args.threads) for u in utterances}
        with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
            hypotheses = dict(zip(utterances, pool.map(transcribe, (commands[u] for u in utterances))))
        elapsed = time.monotonic() - started
        with open(results_path, "w", encoding="utf-8") as results:
            results.write("utterance\tedits\treference\thypothesis\n")
            for utterance in utterances:
                reference = normalise(transcripts[utterance])
                hypothesis = normalise(hypotheses[utterance])
                edits = score.add(reference, hypothesis)
                results.write(f"{utterance}\t{edits.total}\t{reference}\t{hypothesis}\n")
        rates[context] = 100 * score.rate
        e = score.edits
        print(f"{args.model}, {label}: WER {100 * score.rate:.2f} % "
              f"({e.substitutions} substitutions, {e.deletions} deletions, {e.insertions} insertions "
              f"in {score.reference_words} reference words); {elapsed / 60:.1f} min, "
              f"{elapsed / (hours * 3600):.3f} of real time; details in {results_path}")
        target = TARGETS.get(args.model)
        if target is not None and not args.subset:
            verdict = "meets" if 100 * score.rate <= target else "misses"
            print(f"  {verdict} the target of {target} %")
    if "full" in rates and "auto" in rates:
        cost = rates["auto"] - rates["full"]
        verdict = "may" if cost <= AUTO_CONTEXT_ALLOWANCE else "may not"
        print(f"The shortened context costs {cost:+.2f} points: `auto` {verdict} become the default "
              f"(allowance {AUTO_CONTEXT_ALLOWANCE} points{'; a subset only gives a first look' if args.subset else ''}).")
    return 0


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--model", default="tiny.en", help="a variant of the catalogue (default tiny.en)")
    parser.add_argument("--subset", type=int, help="only this many utterances, spread over the corpus")
    parser.add_argument("--work", default=os.path.join(os.environ.get("XDG_CACHE_HOME", "~/.cache"),
                                                       "quillbend-wer"),
                        help="where downloads, audio and results go")
    parser.add_argument("--tool", help="the quill-whisper executable (default: PATH, then build/)")
    parser.add_argument("--threads", type=int, help="passed to quill-whisper --threads")
    parser.add_argument("--jobs", type=int, default=1, help="utterances transcribed at once (default 1)")
    parser.add_argument("--spelling", help="a local copy of the model's normalizer.json")
    args = parser.parse_args(argv)
    if args.jobs < 1 or (args.subset is not None and args.subset < 1):
        parser.error("--jobs and --subset must be positive")
    try:
        return run(args)
    except (DownloadError, UnsafeArchiveError, RuntimeError, subprocess.CalledProcessError) as error:
        print(f"error: {error}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
