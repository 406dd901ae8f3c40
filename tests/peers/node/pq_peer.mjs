// An independent peer for the interop tests: one JSON request per line on standard input, one
// JSON reply per line on standard output. Bytes are lowercase hex.
import { createInterface } from 'node:readline';
import { createCipheriv, createDecipheriv, hkdfSync, randomBytes } from 'node:crypto';
import { ml_kem768 } from '@noble/post-quantum/ml-kem.js';
import { ml_dsa65 } from '@noble/post-quantum/ml-dsa.js';
import { ml_kem768_x25519 as XWing } from '@noble/post-quantum/hybrid.js';
import { ed25519 } from '@noble/curves/ed25519.js';

const hex = (bytes) => Buffer.from(bytes).toString('hex');
const bytes = (text) => new Uint8Array(Buffer.from(text ?? '', 'hex'));

function sealEnvelope(r) {
  const { cipherText, sharedSecret } = XWing.encapsulate(bytes(r.pk));
  const context = Buffer.from(r.context, 'utf8');
  const key = Buffer.from(hkdfSync('sha256', sharedSecret, cipherText, context, 32));
  const nonce = randomBytes(12);
  const cipher = createCipheriv('aes-256-gcm', key, nonce);
  cipher.setAAD(context);
  const ct = Buffer.concat([cipher.update(bytes(r.plaintext)), cipher.final(), cipher.getAuthTag()]);
  return { kemCt: hex(cipherText), nonce: hex(nonce), ct: hex(ct) };
}

function openEnvelope(r) {
  const kemCt = bytes(r.kemCt);
  const sharedSecret = XWing.decapsulate(kemCt, bytes(r.seed));
  const context = Buffer.from(r.context, 'utf8');
  const key = Buffer.from(hkdfSync('sha256', sharedSecret, kemCt, context, 32));
  const ct = bytes(r.ct);
  const decipher = createDecipheriv('aes-256-gcm', key, bytes(r.nonce));
  decipher.setAAD(context);
  decipher.setAuthTag(ct.subarray(ct.length - 16));
  try {
    return { plaintext: hex(Buffer.concat([decipher.update(ct.subarray(0, ct.length - 16)), decipher.final()])) };
  } catch {
    return { err: 'tag' };
  }
}

const ops = {
  mlkem768_keygen: (r) => {
    const k = ml_kem768.keygen(new Uint8Array([...bytes(r.d), ...bytes(r.z)]));
    return { ek: hex(k.publicKey), dk: hex(k.secretKey) };
  },
  mlkem768_encaps: (r) => {
    const e = ml_kem768.encapsulate(bytes(r.ek), bytes(r.m));
    return { ct: hex(e.cipherText), ss: hex(e.sharedSecret) };
  },
  mlkem768_decaps: (r) => ({ ss: hex(ml_kem768.decapsulate(bytes(r.ct), bytes(r.dk))) }),
  xwing_keygen: (r) => ({ pk: hex(XWing.keygen(bytes(r.seed)).publicKey) }),
  xwing_encaps: (r) => {
    const e = XWing.encapsulate(bytes(r.pk), bytes(r.eseed));
    return { ct: hex(e.cipherText), ss: hex(e.sharedSecret) };
  },
  xwing_decaps: (r) => ({ ss: hex(XWing.decapsulate(bytes(r.ct), bytes(r.seed))) }),
  mldsa65_public: (r) => ({ pk: hex(ml_dsa65.keygen(bytes(r.seed)).publicKey) }),
  mldsa65_sign: (r) => {
    const { secretKey } = ml_dsa65.keygen(bytes(r.seed));
    const opts = r.context === undefined ? {} : { context: Buffer.from(r.context, 'utf8') };
    return { sig: hex(ml_dsa65.sign(bytes(r.msg), secretKey, opts)) };
  },
  ed25519_public: (r) => ({ pk: hex(ed25519.getPublicKey(bytes(r.seed))) }),
  ed25519_sign: (r) => ({ sig: hex(ed25519.sign(bytes(r.msg), bytes(r.seed))) }),
  envelope_seal: sealEnvelope,
  envelope_open: openEnvelope,
};

const lines = createInterface({ input: process.stdin, crlfDelay: Infinity });
for await (const line of lines) {
  if (line.trim() === '') continue;
  let reply;
  try {
    const request = JSON.parse(line);
    reply = ops[request.op](request);
  } catch (error) {
    reply = { err: String(error && error.message ? error.message : error) };
  }
  process.stdout.write(JSON.stringify(reply) + '\n');
}
