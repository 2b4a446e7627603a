// Times the reference tokenizer for bench/engine/tokenizer_bench.cpp and prints one JSON line:
//   node tokenizer_bench.js <tokenizer.json> <text file> <rounds>
//   {"load_ms": [...], "first_encode_ms": x, "encode_ms": [...], "ids": n}
// Times are taken inside node, so process start-up is not counted.
'use strict';
const fs = require('fs');
const { Tokenizer } = require('tokenizers');

async function main() {
  const [definition, textFile, roundsText] = process.argv.slice(2);
  const rounds = Number(roundsText);
  const text = fs.readFileSync(textFile, 'utf8');
  const now = () => Number(process.hrtime.bigint()) / 1e6;
  const load = [];
  let tokenizer = null;
  for (let i = 0; i < rounds; ++i) {
    const start = now();
    tokenizer = Tokenizer.fromFile(definition);
    load.push(now() - start);
  }
  let start = now();
  let encoding = await tokenizer.encode(text, null, { addSpecialTokens: false });
  const first = now() - start;
  const encode = [];
  for (let i = 0; i < rounds; ++i) {
    start = now();
    encoding = await tokenizer.encode(text, null, { addSpecialTokens: false });
    encode.push(now() - start);
  }
  const ids = encoding.getIds();
  process.stdout.write(JSON.stringify({ load_ms: load, first_encode_ms: first, encode_ms: encode, ids: ids.length,
                                        checksum: ids.reduce((a, b) => (a * 31 + b) % 1000000007, 0) }) + '\n');
}

main().catch((error) => {
  process.stderr.write(String(error && error.stack ? error.stack : error) + '\n');
  process.exit(1);
});
