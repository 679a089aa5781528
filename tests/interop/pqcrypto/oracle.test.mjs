// Cross-checks libs/pqcrypto against independent JavaScript implementations:
//   @noble/post-quantum 0.1.0: kyber1024 (Kyber v3.02) and ml_dsa87 (FIPS 204 initial draft);
//   a later @noble/post-quantum (final FIPS 204), whose signatures must not verify with ours.
// Our side runs as the pqcrypto_oracle_tool binary named by PQCRYPTO_ORACLE_TOOL.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { kyber1024 } from '@noble/post-quantum/ml-kem';
import { ml_dsa87 } from '@noble/post-quantum/ml-dsa';
import { ml_dsa87 as ml_dsa87_final } from 'noble-post-quantum-final/ml-dsa';

const tool = process.env.PQCRYPTO_ORACLE_TOOL;
assert.ok(tool, 'PQCRYPTO_ORACLE_TOOL must name the pqcrypto_oracle_tool binary');

const hex = (bytes) => (bytes.length === 0 ? '-' : Buffer.from(bytes).toString('hex'));
const unhex = (s) => new Uint8Array(Buffer.from(s, 'hex'));

// Fixed pseudo-random bytes: SHA-256 in counter mode over a label.
function fixedBytes(label, length) {
  const out = new Uint8Array(length);
  for (let block = 0, off = 0; off < length; block++) {
    const h = createHash('sha256').update(`${label}/${block}`).digest();
    out.set(h.subarray(0, Math.min(32, length - off)), off);
    off += 32;
  }
  return out;
}

// noble 0.1.0 wipes part of the secret key it is given (z, after decapsulation): give it copies.
const theirDecapsulate = (ct, sk) => kyber1024.decapsulate(ct, Uint8Array.from(sk));

// Sends every command in one run of the tool and returns its answer lines, split into fields.
function ours(commands) {
  const input = commands.map((c) => c.join(' ')).join('\n') + '\n';
  const out = execFileSync(tool, { input, maxBuffer: 1 << 30 }).toString().trimEnd().split('\n');
  assert.equal(out.length, commands.length);
  return out.map((line) => {
    assert.ok(!line.startsWith('error'), `tool answered ${line}`);
    return line.split(' ');
  });
}

function flipBit(bytes, index) {
  const copy = Uint8Array.from(bytes);
  copy[index] ^= 1;
  return copy;
}

test('Kyber1024 keys and ciphertexts agree with noble in both directions', () => {
  const cases = Array.from({ length: 20 }, (_, i) => ({
    seed: fixedBytes(`kem-seed-${i}`, 64),
    theirCoins: fixedBytes(`kem-their-coins-${i}`, 32),
    ourCoins: fixedBytes(`kem-our-coins-${i}`, 32),
  }));
  const keys = ours(cases.map((c) => ['kem-keypair', hex(c.seed)]));
  const theirs = cases.map((c) => kyber1024.keygen(c.seed));
  cases.forEach((c, i) => {
    assert.equal(keys[i][0], hex(theirs[i].publicKey), `public key ${i}`);
    assert.equal(keys[i][1], hex(theirs[i].secretKey), `secret key ${i}`);
  });

  // Their ciphertext decapsulates here to their secret; ours there to ours.
  const theirEnc = cases.map((c, i) => kyber1024.encapsulate(theirs[i].publicKey, c.theirCoins));
  const ourEnc = ours(cases.map((c, i) => ['kem-encaps', keys[i][0], hex(c.ourCoins)]));
  const altered = theirEnc.map((e, i) => flipBit(e.cipherText, (i * 97) % e.cipherText.length));
  const decaps = ours([
    ...theirEnc.map((e, i) => ['kem-decaps', hex(e.cipherText), keys[i][1]]),
    ...altered.map((ct, i) => ['kem-decaps', hex(ct), keys[i][1]]),
  ]);
  cases.forEach((c, i) => {
    assert.equal(decaps[i][0], hex(theirEnc[i].sharedSecret), `their ciphertext ${i}`);
    const [ct, ss] = ourEnc[i];
    assert.equal(hex(theirDecapsulate(unhex(ct), theirs[i].secretKey)), ss, `our ciphertext ${i}`);
    // Same coins give the same ciphertext on both sides.
    assert.equal(ct, hex(kyber1024.encapsulate(theirs[i].publicKey, c.ourCoins).cipherText));
    // An altered ciphertext gets the same implicit-rejection secret on both sides.
    const rejected = decaps[cases.length + i][0];
    assert.notEqual(rejected, hex(theirEnc[i].sharedSecret));
    assert.equal(rejected, hex(theirDecapsulate(altered[i], theirs[i].secretKey)), `rejection ${i}`);
  });
});

const messages = [
  new Uint8Array(0),
  new Uint8Array([0x61]),
  fixedBytes('message-32', 32),
  fixedBytes('message-1000', 1000),
  new TextEncoder().encode('session-establishment payload'),
];

test('Dilithium5 keys and deterministic signatures equal noble ml_dsa87 for 100 seeds', () => {
  const seeds = Array.from({ length: 100 }, (_, i) => fixedBytes(`dsa-seed-${i}`, 32));
  const keys = ours(seeds.map((s) => ['dsa-keypair', hex(s)]));
  const theirs = seeds.map((s) => ml_dsa87.keygen(s));
  // Every seed signs one message of the set in turn; the first seed signs them all.
  const jobs = seeds.map((_, i) => ({ key: i, msg: messages[i % messages.length] }));
  messages.slice(1).forEach((msg) => jobs.push({ key: 0, msg }));

  seeds.forEach((_, i) => {
    assert.equal(keys[i][0], hex(theirs[i].publicKey), `public key ${i}`);
    assert.equal(keys[i][1], hex(theirs[i].secretKey), `secret key ${i}`);
  });
  const ourSigs = ours(jobs.map((j) => ['dsa-sign', keys[j.key][1], hex(j.msg)])).map((f) => f[0]);
  const theirSigs = jobs.map((j) => ml_dsa87.sign(theirs[j.key].secretKey, j.msg));
  jobs.forEach((j, n) => assert.equal(ourSigs[n], hex(theirSigs[n]), `signature ${n}`));

  // Each side verifies the other's signature; altered messages and signatures fail on both.
  const checks = [];
  jobs.forEach((j, n) => {
    const pk = keys[j.key][0];
    const sig = theirSigs[n];
    const otherMsg = j.msg.length === 0 ? new Uint8Array([0]) : flipBit(j.msg, n % j.msg.length);
    const badSig = flipBit(sig, (n * 389) % sig.length);
    checks.push({ cmd: ['dsa-verify', pk, hex(j.msg), hex(sig)], want: 'true' });
    checks.push({ cmd: ['dsa-verify', pk, hex(otherMsg), hex(sig)], want: 'false' });
    checks.push({ cmd: ['dsa-verify', pk, hex(j.msg), hex(badSig)], want: 'false' });
    assert.ok(ml_dsa87.verify(theirs[j.key].publicKey, j.msg, unhex(ourSigs[n])), `they verify ours ${n}`);
    assert.ok(!ml_dsa87.verify(theirs[j.key].publicKey, otherMsg, unhex(ourSigs[n])));
    assert.ok(!ml_dsa87.verify(theirs[j.key].publicKey, j.msg, flipBit(unhex(ourSigs[n]), (n * 389) % sig.length)));
  });
  const answers = ours(checks.map((c) => c.cmd));
  checks.forEach((c, n) => assert.equal(answers[n][0], c.want, `${c.cmd[0]} check ${n} of ${c.want}`));
});

test('signatures of the final FIPS 204 do not verify as Dilithium5', () => {
  const cases = Array.from({ length: 5 }, (_, i) => ({ seed: fixedBytes(`final-seed-${i}`, 32), msg: messages[i] }));
  const keys = ours(cases.map((c) => ['dsa-keypair', hex(c.seed)]));
  const checks = [];
  cases.forEach((c, i) => {
    // The final standard over our very key pair (same encodings), and over its own key pair.
    const pk = unhex(keys[i][0]);
    const sigOverOurKey = ml_dsa87_final.sign(unhex(keys[i][1]), c.msg);
    assert.ok(ml_dsa87_final.verify(pk, c.msg, sigOverOurKey), 'the final standard accepts its own signature');
    const finalKeys = ml_dsa87_final.keygen(c.seed);
    assert.notEqual(hex(finalKeys.publicKey), keys[i][0], 'key generation differs between the revisions');
    const sigOwnKey = ml_dsa87_final.sign(finalKeys.secretKey, c.msg);
    checks.push(['dsa-verify', keys[i][0], hex(c.msg), hex(sigOverOurKey)]);
    checks.push(['dsa-verify', hex(finalKeys.publicKey), hex(c.msg), hex(sigOwnKey)]);
  });
  ours(checks).forEach((answer, n) => assert.equal(answer[0], 'false', `final-standard signature ${n}`));
});
