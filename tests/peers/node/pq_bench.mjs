// Times the peer's ML-KEM-768 encapsulation and decapsulation and ML-DSA-65 verification on the
// inputs given as one JSON line on standard input; prints the nanoseconds per operation.
import {ml_dsa65} from '@noble/post-quantum/ml-dsa.js';
import {ml_kem768} from '@noble/post-quantum/ml-kem.js';
import {readFileSync} from 'node:fs';

const input = JSON.parse(readFileSync(0, 'utf8'));
const bytes = (text) => new Uint8Array(Buffer.from(text, 'hex'));
const ek = bytes(input.ek), m = bytes(input.m), dk = bytes(input.dk), ct = bytes(input.ct);
const pk = bytes(input.pk), msg = bytes(input.msg), sig = bytes(input.sig);

function time(op, minMs) {
  for (let i = 0; i < 20; i++) op();  // warm up the JIT
  let best = Infinity;
  for (let round = 0; round < 3; round++) {
    let n = 0;
    const start = process.hrtime.bigint();
    let elapsed = 0n;
    do {
      op();
      n++;
      elapsed = process.hrtime.bigint() - start;
    } while (elapsed < BigInt(minMs) * 1000000n);
    best = Math.min(best, Number(elapsed) / n);
  }
  return best;
}

const out = {
  encaps: time(() => ml_kem768.encapsulate(ek, m), 300),
  decaps: time(() => ml_kem768.decapsulate(ct, dk), 300),
  verify: time(
      () => {
        if (!ml_dsa65.verify(sig, msg, pk)) throw new Error('signature does not verify');
      },
      300),
};
process.stdout.write(JSON.stringify(out) + '\n');
