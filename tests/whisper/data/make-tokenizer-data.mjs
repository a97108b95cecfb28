// Writes the English vocabulary and tokenizer goldens the tests read, from js-tiktoken's
// "gpt2" encoding (byte-identical to the English-only models' vocabulary). Run once:
//   npm install js-tiktoken@1.0.21 && node make-tokenizer-data.mjs <this folder>
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { Tiktoken } from "js-tiktoken/lite";
import gpt2 from "js-tiktoken/ranks/gpt2";

const out = process.argv[2] ?? ".";
const encoding = new Tiktoken(gpt2);

// Line i: the base64 of rank i's bytes.
const lines = [];
for (let rank = 0; rank < 50256; ++rank) {
  const bytes = encoding.textMap.get(rank);
  if (!bytes) throw new Error(`no rank ${rank}`);
  lines.push(Buffer.from(bytes).toString("base64"));
}
writeFileSync(join(out, "gpt2-ranks.txt"), lines.join("\n") + "\n");

const texts = [
  " Hello world",
  "Hello, world! How are you today?",
  "The year 2024 had 366 days; 1234567890 is ten digits.",
  "3.14159 and -42 and 1,000,000",
  "Café naïve façade résumé Zürich jalapeño",
  "東京は日本の首都です。",
  "中文测试，还有标点！",
  "Emoji: 🎉👍🏽 and 👨‍👩‍👧 family",
  "I'm sure they're here, we've seen it, you'll see, he'd know, it's John's.",
  "DON'T SHOUT, I'LL LISTEN",
  "spaces  between   words    and\ttabs\t\tand\n\nnewlines\n",
  "   leading and trailing   ",
  "<|endoftext|> stays plain text <|0.00|>",
  "Ünïcödé ΑΒΓ αβγ Привет мир",
  "नमस्ते दुनिया",
  "don't!!! ... ??? --- (parenthesised) [brackets] {braces}",
  "a",
  "",
  "\u00a0non-breaking\u00a0spaces\u2003and em space",
  "x = y_1 + z**2 // comment #hash @user $5.00 50% done",
];
const goldens = texts.map((text) => ({ text, tokens: encoding.encode(text, [], []) }));
writeFileSync(join(out, "tokenizer-goldens.json"), "[\n" + goldens.map((g) => JSON.stringify(g)).join(",\n") + "\n]\n");
