// Reference peer for lib/crypto's differential tests: reads a JSON list of tasks (file named by the
// first argument), runs each with @noble/post-quantum or hpke-js, prints a JSON list of results.
import { readFileSync } from "node:fs";
import { ml_kem768 } from "@noble/post-quantum/ml-kem.js";
import {
  Aes128Gcm, Aes256Gcm, CipherSuite, DhkemP256HkdfSha256, DhkemX25519HkdfSha256, ExportOnly,
  HkdfSha256, HkdfSha384, HkdfSha512,
} from "@hpke/core";
import { Chacha20Poly1305 } from "@hpke/chacha20poly1305";

const hex = (b) => Buffer.from(b instanceof ArrayBuffer ? new Uint8Array(b) : b).toString("hex");
const bytes = (h) => new Uint8Array(Buffer.from(h, "hex"));

const kems = { 0x10: () => new DhkemP256HkdfSha256(), 0x20: () => new DhkemX25519HkdfSha256() };
const kdfs = { 1: () => new HkdfSha256(), 2: () => new HkdfSha384(), 3: () => new HkdfSha512() };
const aeads = {
  1: () => new Aes128Gcm(), 2: () => new Aes256Gcm(), 3: () => new Chacha20Poly1305(),
  0xffff: () => new ExportOnly(),
};

function suiteOf(t) {
  return new CipherSuite({ kem: kems[t.kem](), kdf: kdfs[t.kdf](), aead: aeads[t.aead]() });
}

async function exportsOf(ctx, list) {
  const out = [];
  for (const e of list ?? []) out.push(hex(await ctx.export(bytes(e.context), e.length)));
  return out;
}

async function run(t) {
  switch (t.op) {
    case "mlkem_keygen": {
      const { publicKey, secretKey } = ml_kem768.keygen(bytes(t.d + t.z));
      return { ek: hex(publicKey), dk: hex(secretKey) };
    }
    case "mlkem_encaps": {
      const { cipherText, sharedSecret } = ml_kem768.encapsulate(bytes(t.ek), bytes(t.m));
      return { ct: hex(cipherText), ss: hex(sharedSecret) };
    }
    case "mlkem_decaps":
      return { ss: hex(ml_kem768.decapsulate(bytes(t.ct), bytes(t.dk))) };
    case "mlkem_random": {
      const { publicKey, secretKey } = ml_kem768.keygen();
      const { cipherText, sharedSecret } = ml_kem768.encapsulate(publicKey);
      return { ek: hex(publicKey), dk: hex(secretKey), ct: hex(cipherText), ss: hex(sharedSecret) };
    }
    case "hpke_derive": {
      const suite = suiteOf({ kem: t.kem, kdf: 1, aead: 1 });
      const pair = await suite.kem.deriveKeyPair(bytes(t.ikm).buffer);
      return {
        sk: hex(await suite.kem.serializePrivateKey(pair.privateKey)),
        pk: hex(await suite.kem.serializePublicKey(pair.publicKey)),
      };
    }
    case "hpke_seal": {
      const suite = suiteOf(t);
      const pk = await suite.kem.deserializePublicKey(bytes(t.pk).buffer);
      const ctx = await suite.createSenderContext({ recipientPublicKey: pk, info: bytes(t.info).buffer });
      const cts = [];
      for (let i = 0; i < (t.pt ?? []).length; i++) {
        cts.push(hex(await ctx.seal(bytes(t.pt[i]).buffer, bytes(t.aad[i]).buffer)));
      }
      return { enc: hex(ctx.enc), ct: cts, exports: await exportsOf(ctx, t.exports) };
    }
    case "hpke_open": {
      const suite = suiteOf(t);
      const sk = await suite.kem.deserializePrivateKey(bytes(t.sk).buffer);
      const ctx = await suite.createRecipientContext({
        recipientKey: sk, enc: bytes(t.enc).buffer, info: bytes(t.info).buffer,
      });
      const pts = [];
      for (let i = 0; i < (t.ct ?? []).length; i++) {
        pts.push(hex(await ctx.open(bytes(t.ct[i]).buffer, bytes(t.aad[i]).buffer)));
      }
      return { pt: pts, exports: await exportsOf(ctx, t.exports) };
    }
    default:
      throw new Error(`unknown op ${t.op}`);
  }
}

const tasks = JSON.parse(readFileSync(process.argv[2], "utf8"));
const results = [];
for (const t of tasks) results.push(await run(t));
process.stdout.write(JSON.stringify(results) + "\n");
