// Reference answers for the tokenizer tests: reads a request file and prints one JSON line.
//   request: [{"definition": "<path of a tokenizer.json>", "encode": [text...], "decode": [[id...]...]}...]
//   answer:  [{"vocab_size": n, "encode": [[id...]...], "decode": [text...]}...]
// Texts are encoded without added special tokens; ids are decoded skipping special tokens.
'use strict';
const fs = require('fs');
const { Tokenizer } = require('tokenizers');

async function answer(job) {
  const tokenizer = Tokenizer.fromFile(job.definition);
  const result = { vocab_size: tokenizer.getVocabSize(false), encode: [], decode: [] };
  for (const text of job.encode || []) {
    const encoding = await tokenizer.encode(text, null, { addSpecialTokens: false });
    result.encode.push(encoding.getIds());
  }
  for (const ids of job.decode || []) result.decode.push(await tokenizer.decode(ids, true));
  return result;
}

async function main() {
  const jobs = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
  const results = [];
  for (const job of jobs) results.push(await answer(job));
  process.stdout.write(JSON.stringify(results) + '\n');
}

main().catch((error) => {
  process.stderr.write(String(error && error.stack ? error.stack : error) + '\n');
  process.exit(1);
});
