// Times the peer's ML-KEM-768 encapsulation and decapsulation and ML-DSA-65 verification for a
// benchmark that interleaves its own rounds with the peer's. The first line on standard input
// is a JSON object with the inputs; the peer warms up and answers "ready". Each later line is
// "<op> <count>" (op: encaps, decaps or verify): the peer runs the operation count times and
// answers with the process CPU nanoseconds per operation.
import {ml_dsa65} from '@noble/post-quantum/ml-dsa.js';
import {ml_kem768} from '@noble/post-quantum/ml-kem.js';
import {createInterface} from 'node:readline';

const bytes = (text) => new Uint8Array(Buffer.from(text, 'hex'));

let ops = null;

function setUp(input) {
  const ek = bytes(input.ek), m = bytes(input.m), dk = bytes(input.dk), ct = bytes(input.ct);
  const pk = bytes(input.pk), msg = bytes(input.msg), sig = bytes(input.sig);
  ops = {
    encaps: () => ml_kem768.encapsulate(ek, m),
    decaps: () => ml_kem768.decapsulate(ct, dk),
    verify: () => {
      if (!ml_dsa65.verify(sig, msg, pk)) throw new Error('signature does not verify');
    },
  };
  for (const op of Object.values(ops)) {
    for (let i = 0; i < 300; i++) op();  // warm up the JIT
  }
}

// Process CPU time in nanoseconds (user and system, all of the peer's threads).
function cpuNs() {
  const {user, system} = process.cpuUsage();
  return (user + system) * 1000;
}

const lines = createInterface({input: process.stdin});
for await (const line of lines) {
  if (ops === null) {
    setUp(JSON.parse(line));
    process.stdout.write('ready\n');
    continue;
  }
  const [name, countText] = line.trim().split(' ');
  const op = ops[name];
  const count = Number(countText);
  if (op === undefined || !(count > 0)) throw new Error(`bad request: ${line}`);
  const start = cpuNs();
  for (let i = 0; i < count; i++) op();
  process.stdout.write(`${(cpuNs() - start) / count}\n`);
}
