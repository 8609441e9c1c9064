// Compares the engine's AEADs with @noble/ciphers in both directions.
//
//   node aead_diff.mjs CASES COUNT
//
// CASES holds lines "cipher key nonce aad plain sealed" (hex, "-" for empty) sealed by the engine:
// each must seal to the same bytes here and open to its plaintext, or a line "mismatch ..." is
// printed. Then, for every cipher named in CASES, COUNT random messages are sealed here and printed
// as "case cipher key nonce aad plain sealed" for the engine to open. The last line is "done".
import { readFileSync } from 'node:fs';
import { randomBytes } from 'node:crypto';
import { gcm, gcmsiv } from '@noble/ciphers/aes.js';
import { _poly1305_aead, chacha8, chacha20poly1305, xchacha20poly1305 } from '@noble/ciphers/chacha.js';

const chacha8poly1305 = _poly1305_aead(chacha8);
const ciphers = {
  'aes-128-gcm-siv': { key: 16, nonce: 12, make: gcmsiv },
  'aes-256-gcm-siv': { key: 32, nonce: 12, make: gcmsiv },
  'chacha8-ietf-poly1305': { key: 32, nonce: 12, make: chacha8poly1305 },
  'chacha20-ietf-poly1305': { key: 32, nonce: 12, make: chacha20poly1305 },
  'xchacha20-ietf-poly1305': { key: 32, nonce: 24, make: xchacha20poly1305 },
  'aes-128-gcm': { key: 16, nonce: 12, make: gcm },
};

const fromHex = (h) => (h === '-' ? new Uint8Array(0) : Uint8Array.from(Buffer.from(h, 'hex')));
const toHex = (b) => (b.length === 0 ? '-' : Buffer.from(b).toString('hex'));
const seal = (c, key, nonce, aad, plain) => c.make(key, nonce, aad).encrypt(plain.slice());
const open = (c, key, nonce, aad, sealed) => c.make(key, nonce, aad).decrypt(sealed.slice());

const [casesFile, countText] = process.argv.slice(2);
const seen = new Set();
for (const line of readFileSync(casesFile, 'utf8').split('\n')) {
  if (!line.trim()) continue;
  const [name, ...fields] = line.trim().split(' ');
  const c = ciphers[name];
  if (!c) {
    console.log(`mismatch ${name}: not a cipher of this script`);
    continue;
  }
  seen.add(name);
  const [key, nonce, aad, plain, sealed] = fields.map(fromHex);
  const ours = toHex(seal(c, key, nonce, aad, plain));
  if (ours !== toHex(sealed)) console.log(`mismatch ${name} seal: ${line.slice(0, 120)}`);
  try {
    if (toHex(open(c, key, nonce, aad, sealed)) !== toHex(plain)) console.log(`mismatch ${name} open: wrong text`);
  } catch (e) {
    console.log(`mismatch ${name} open: ${e.message}`);
  }
}
const count = Number(countText);
for (const name of seen) {
  const c = ciphers[name];
  for (let i = 0; i < count; i++) {
    const key = randomBytes(c.key), nonce = randomBytes(c.nonce);
    const aad = randomBytes(i % 3 === 0 ? 0 : (i * 7) % 50);
    const plain = randomBytes([0, 1, 15, 16, 17, 64, 255, 1000, 4099][i % 9]);
    const sealed = seal(c, key, nonce, aad, plain);
    console.log(['case', name, ...[key, nonce, aad, plain, sealed].map(toHex)].join(' '));
  }
}
console.log('done');
