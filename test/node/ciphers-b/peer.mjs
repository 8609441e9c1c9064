// Seals test cases with independent implementations of the ciphers under test.
// Usage: node peer.mjs <cipher>; each input line is "key nonce aad plain" in hex ("-" for empty),
// each output line the hex of ciphertext and tag. Exits 2 when a module is missing.
import { createRequire } from "node:module";
import { createInterface } from "node:readline";

const require = createRequire(import.meta.url);
const cipher = process.argv[2];

async function sealer(name) {
  switch (name) {
    case "ascon128":
    case "ascon128a": {
      const { Ascon } = await import("ascon-js");
      const variant = name === "ascon128" ? "Ascon-128" : "Ascon-128a";
      return (k, n, a, p) => Ascon.encrypt(k, n, p, { associatedData: a, variant });
    }
    case "deoxys-ii-256-128": {
      const { AEAD } = require("@oasisprotocol/deoxysii");
      return (k, n, a, p) => new AEAD(k).encrypt(n, p, a);
    }
    case "aez-384": {
      const aez = require("aez");
      return (k, n, a, p) => aez.encrypt(Buffer.from(k), Buffer.from(n), [Buffer.from(a)], 16, Buffer.from(p));
    }
    default:
      throw new Error(`no peer for ${name}`);
  }
}

let seal;
try {
  seal = await sealer(cipher);
} catch (e) {
  console.error(`peer: ${e.message}`);
  process.exit(2);
}

const hex = (s) => (s === "-" ? new Uint8Array(0) : new Uint8Array(Buffer.from(s, "hex")));
const lines = createInterface({ input: process.stdin });
for await (const line of lines) {
  if (!line.trim()) continue;
  const [k, n, a, p] = line.trim().split(/\s+/).map(hex);
  process.stdout.write(Buffer.from(seal(k, n, a, p)).toString("hex") + "\n");
}
