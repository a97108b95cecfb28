"""The word-error-rate script without the network: the English normaliser rule by rule, the
WER arithmetic, the archive extraction refusing members that leave its folder, the model
catalogue, and the audio and command preparation."""

import importlib.util
import io
import os
import sys
import tarfile
import tempfile
import unittest
import wave
from pathlib import Path

SCRIPT = Path(__file__).resolve().parents[2] / "scripts" / "whisper_wer.py"
_module_source = importlib.util.spec_from_file_location("whisper_wer", SCRIPT)
wer = importlib.util.module_from_spec(_module_source)
sys.modules["whisper_wer"] = wer
_module_source.loader.exec_module(wer)

# The test's own spelling map, standing in for the model's normalizer.json.
SPELLING = {"colour": "color", "realise": "realize", "centre": "center"}


class NormaliserTest(unittest.TestCase):
    def check(self, cases):
        normalise = wer.EnglishNormaliser(SPELLING)
        for text, expected in cases:
            with self.subTest(text=text):
                self.assertEqual(normalise(text), expected)

    def test_lower_case_brackets_and_fillers(self):
        self.check([
            ("HE HOPED THERE WOULD BE STEW", "he hoped there would be stew"),
            ("keep [inaudible] this (coughs) too", "keep this too"),
            ("nested [a [b] c] end (x (y) z) done", "nested end done"),
            ("an unmatched ( stays", "an unmatched stays"),
            ("hmm well um uh mm mhm mmm yes", "well yes"),
            ("humming umbrella uhh", "humming umbrella uhh"),
        ])

    def test_apostrophes_contractions_and_titles(self):
        self.check([
            ("it 's fine", "it s fine"),
            ("won't can't", "will not can not"),
            ("don't they're we'll I'm you've she'd", "do not they are we will i am you have she would"),
            ("gonna wanna gotta", "going to want to got to"),
            ("it\u2019ll", "it will"),
            ("Mr. and Mrs. Smith met Dr. Jones on St. Patrick's day", "mister and missus smith met doctor jones on saint patrick s day"),
            ("the 1st street", "the 1st street"),
        ])

    def test_punctuation_marks_and_symbols(self):
        self.check([
            ("1,000,000 people, 2, 3", "1000000 people 2 3"),
            ("the end. 3.14 and .5", "the end 3.14 and .5"),
            ("caf\u00e9, na\u00efve \u2014 \u201cquoted\u201d! ok?", "cafe naive quoted ok"),
            ("50% off $20 \u00a35 \u20ac3 \u00a512", "50% off $20 \u00a35 \u20ac3 \u00a512"),
            ("a+b=c & d@e #1", "a b c d e 1"),
            ("twenty-one", "21"),
        ])

    def test_spelled_numbers(self):
        self.check([
            ("ten thousand dollars", "$10000"),
            ("ten dollars and five cents", "$10.05"),
            ("twenty five cents", "\u00a225"),
            ("five percent", "5%"),
            ("three point one four", "3.14"),
            ("one oh one", "101"),
            ("five five five one two one two", "5551212"),
            ("nineteen sixty four", "1964"),
            ("the nineteen sixties", "the 1960s"),
            ("thirty second street", "32nd street"),
            ("the twenty first and the fifth", "the 21st and the 5th"),
            ("one hundred and twenty three", "123"),
            ("two thousand and five", "2005"),
            ("two million three hundred thousand", "2300000"),
            ("10 thousand", "10000"),
            ("one of the ones", "one of the ones"),
            ("first and second", "first and second"),
            ("one and two", "one and 2"),
            ("one percent", "1%"),
        ])

    def test_british_spelling_becomes_american(self):
        self.check([
            ("The colour I realise", "the color i realize"),
            ("colourful centre", "colourful center"),
        ])

    def test_loose_symbols_and_white_space(self):
        self.check([
            ("$ 5 % off", "5 off"),
            ("costs \u00a3 twenty", "costs 20"),
            ("a   b\t\nc ", "a b c"),
            ("", ""),
        ])

    def test_reference_and_hypothesis_meet(self):
        normalise = wer.EnglishNormaliser(SPELLING)
        pairs = [
            ("MISTER QUILTER IS THE APOSTLE OF THE MIDDLE CLASSES", "Mr. Quilter is the apostle of the middle classes."),
            ("IT WAS TEN THOUSAND DOLLARS IN NINETEEN SIXTY", "It was $10,000 in 1960."),
            ("SHE WON'T GO", "She will not go."),
        ]
        for reference, hypothesis in pairs:
            with self.subTest(reference=reference):
                self.assertEqual(normalise(reference), normalise(hypothesis))


class WordErrorRateTest(unittest.TestCase):
    def test_each_edit_kind(self):
        Edits = wer.Edits
        cases = [
            ("a b c", "a b c", Edits(0, 0, 0)),
            ("a b c", "a x c", Edits(1, 0, 0)),
            ("a b c", "a c", Edits(0, 1, 0)),
            ("a b", "a x b", Edits(0, 0, 1)),
            ("a b c", "", Edits(0, 3, 0)),
            ("", "a b", Edits(0, 0, 2)),
            ("the cat sat on the mat", "cat sat in the the mat", None),
        ]
        for reference, hypothesis, expected in cases:
            with self.subTest(reference=reference, hypothesis=hypothesis):
                edits = wer.word_edits(reference.split(), hypothesis.split())
                if expected is None:
                    # A deletion, a substitution and an insertion, whichever way they align.
                    self.assertEqual(edits.total, 3)
                else:
                    self.assertEqual(edits, expected)

    def test_empty_hypothesis_is_every_word_deleted(self):
        score = wer.CorpusScore()
        score.add("one two three four", "")
        self.assertEqual(score.edits, wer.Edits(0, 4, 0))
        self.assertEqual(score.rate, 1.0)

    def test_corpus_rate_sums_edits_never_averages_rates(self):
        score = wer.CorpusScore()
        score.add("a", "b")  # 1 error in 1 word: a rate of 100 %
        score.add("a b c d e f g h i", "a b c d e f g h i")  # none in 9
        self.assertEqual(score.utterances, 2)
        self.assertEqual(score.reference_words, 10)
        self.assertAlmostEqual(score.rate, 0.1)  # the mean of the two rates would be 0.5
        score.add("x y", "x y z w")
        self.assertEqual(score.edits, wer.Edits(1, 0, 2))
        self.assertAlmostEqual(score.rate, 3 / 12)


class SafeExtractionTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.root = Path(self.folder.name)
        self.destination = self.root / "corpus"
        self.outside = self.root / "outside"

    def tearDown(self):
        self.folder.cleanup()

    def archive(self, members):
        """A gzipped tar of (name, kind, payload): "file" with bytes, "dir", "symlink" or
        "hardlink" with a link name, "fifo"."""
        path = self.root / "test.tar.gz"
        with tarfile.open(path, "w:gz") as tar:
            for name, kind, payload in members:
                info = tarfile.TarInfo(name)
                if kind == "file":
                    info.size = len(payload)
                    tar.addfile(info, io.BytesIO(payload))
                    continue
                info.type = {"dir": tarfile.DIRTYPE, "symlink": tarfile.SYMTYPE,
                             "hardlink": tarfile.LNKTYPE, "fifo": tarfile.FIFOTYPE}[kind]
                if kind == "dir":
                    info.mode = 0o755
                if kind in ("symlink", "hardlink"):
                    info.linkname = payload
                tar.addfile(info)
        return path

    def test_extracts_files_folders_and_links_that_stay_inside(self):
        path = self.archive([
            ("LibriSpeech", "dir", None),
            ("LibriSpeech/a/b/1-2-0000.flac", "file", b"audio"),
            ("LibriSpeech/a/b/1-2.trans.txt", "file", b"1-2-0000 HELLO\n"),
            ("LibriSpeech/a/same.txt", "symlink", "b/1-2.trans.txt"),
            ("LibriSpeech/a/copy.flac", "hardlink", "LibriSpeech/a/b/1-2-0000.flac"),
        ])
        wer.safe_extract(path, self.destination)
        base = self.destination / "LibriSpeech" / "a"
        self.assertEqual((base / "b" / "1-2-0000.flac").read_bytes(), b"audio")
        self.assertEqual((base / "same.txt").read_text(), "1-2-0000 HELLO\n")
        self.assertEqual((base / "copy.flac").read_bytes(), b"audio")
        self.assertFalse((base / "copy.flac").is_symlink())

    def test_refuses_members_that_leave_the_folder_and_writes_nothing(self):
        absolute = str(self.outside / "absolute.txt")
        cases = {
            "absolute name": [("ok.txt", "file", b"x"), (absolute, "file", b"evil")],
            "dot-dot": [("ok.txt", "file", b"x"), ("../outside/evil.txt", "file", b"evil")],
            "dot-dot inside a path": [("a/../../outside/evil.txt", "file", b"evil")],
            "link leading out": [("up", "symlink", "../outside"), ("up/evil.txt", "file", b"evil")],
            "link with an absolute target": [("etc", "symlink", str(self.outside))],
            "link chain leading out": [("d", "dir", None), ("d/up", "symlink", ".."), ("d/upup", "symlink", "up/..")],
            "hard link leading out": [("h", "hardlink", "../outside/secret.txt")],
            "device or fifo": [("pipe", "fifo", None)],
        }
        for name, members in cases.items():
            with self.subTest(name):
                self.outside.mkdir(exist_ok=True)
                (self.outside / "secret.txt").write_text("secret")
                with self.assertRaises(wer.UnsafeArchiveError):
                    wer.safe_extract(self.archive(members), self.destination)
                self.assertEqual(os.listdir(self.destination), [])
                self.assertEqual(sorted(os.listdir(self.outside)), ["secret.txt"])

    def test_a_link_planted_in_the_folder_is_not_followed(self):
        # A link already in the destination (an earlier run, another program) must not carry
        # a member's bytes out.
        self.destination.mkdir()
        self.outside.mkdir()
        os.symlink(self.outside, self.destination / "planted")
        with self.assertRaises(wer.UnsafeArchiveError):
            wer.safe_extract(self.archive([("planted/evil.txt", "file", b"evil")]), self.destination)
        self.assertEqual(os.listdir(self.outside), [])


class CatalogueAndDownloadTest(unittest.TestCase):
    def test_the_catalogue_lists_every_model_with_its_checksum(self):
        catalogue = wer.load_catalogue()
        self.assertEqual(list(catalogue), ["tiny.en", "base.en", "small.en", "medium.en", "large-v3"])
        for variant, entry in catalogue.items():
            with self.subTest(variant):
                self.assertEqual(entry["url"], f"https://huggingface.co/ggerganov/whisper.cpp/resolve/main/ggml-{variant}.bin")
                self.assertRegex(entry["sha256"], r"^[0-9a-f]{64}$")
        self.assertEqual(catalogue["tiny.en"]["bytes"], 77704715)

    def test_refuses_a_download_that_is_not_https_before_connecting(self):
        with tempfile.TemporaryDirectory() as folder:
            with self.assertRaises(wer.DownloadError):
                wer.download("http://127.0.0.1:9/model.bin", Path(folder) / "model.bin", algorithm="sha256",
                             expected="0" * 64)
            self.assertEqual(os.listdir(folder), [])

    def test_a_file_with_the_expected_digest_is_kept_without_a_download(self):
        with tempfile.TemporaryDirectory() as folder:
            path = Path(folder) / "model.bin"
            path.write_bytes(b"model")
            digest = wer.hashlib.sha256(b"model").hexdigest()
            # The address would fail: nothing is fetched.
            self.assertEqual(wer.download("https://127.0.0.1:9/m", path, algorithm="sha256", expected=digest), path)

    def test_spelling_map_must_be_words(self):
        with tempfile.TemporaryDirectory() as folder:
            good, bad = Path(folder) / "good.json", Path(folder) / "bad.json"
            good.write_text('{"Colour": "color"}')
            bad.write_text('{"colour": 1}')
            self.assertEqual(wer.load_spelling(good), {"colour": "color"})
            with self.assertRaises(ValueError):
                wer.load_spelling(bad)


class AudioAndCommandTest(unittest.TestCase):
    def write_wave(self, path, seconds):
        with wave.open(str(path), "wb") as writer:
            writer.setnchannels(1)
            writer.setsampwidth(2)
            writer.setframerate(16000)
            writer.writeframes(bytes(2 * int(seconds * 16000)))

    def test_recordings_over_one_window_lose_their_tail(self):
        with tempfile.TemporaryDirectory() as folder:
            long, short = Path(folder) / "long.wav", Path(folder) / "short.wav"
            self.write_wave(long, 31.5)
            self.write_wave(short, 2)
            self.assertTrue(wer.cut_wave(long))
            self.assertFalse(wer.cut_wave(short))
            with wave.open(str(long)) as reader:
                self.assertEqual(reader.getnframes(), 30 * 16000)
            with wave.open(str(short)) as reader:
                self.assertEqual(reader.getnframes(), 2 * 16000)

    def test_subset_spreads_over_the_corpus(self):
        utterances = [f"u{i:04d}" for i in range(2620)]
        subset = wer.choose_subset(utterances, 200)
        self.assertEqual(len(subset), 200)
        self.assertEqual(subset[0], "u0000")
        self.assertGreater(subset[-1], "u2600")
        self.assertEqual(wer.choose_subset(utterances, None), utterances)

    def test_transcription_command(self):
        self.assertEqual(wer.transcribe_command("qw", Path("m.bin"), Path("a.wav"), None, None),
                         ["qw", "transcribe", "m.bin", "a.wav"])
        self.assertEqual(wer.transcribe_command("qw", Path("m.bin"), Path("a.wav"), "auto", 4),
                         ["qw", "transcribe", "--threads", "4", "--audio-ctx", "auto", "m.bin", "a.wav"])


if __name__ == "__main__":
    unittest.main()
