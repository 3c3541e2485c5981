// Independent implementation of the vault's key hierarchy and sealed values, written from the format
// description with Node's crypto (ChaCha20-Poly1305, HKDF-SHA256) and hash-wasm (Argon2id). Reads a job
// from standard input and prints what it derived, opened and sealed as JSON.
import crypto from 'node:crypto';
import { argon2id } from 'hash-wasm';

const readStdin = async () => {
  const chunks = [];
  for await (const c of process.stdin) chunks.push(c);
  return Buffer.concat(chunks).toString('utf8');
};

const hex = (b) => Buffer.from(b).toString('hex');

const deriveArgon2id = async (password, salt, m, t, p) =>
  Buffer.from(await argon2id({
    password: Buffer.from(password, 'utf8'), salt, parallelism: p, iterations: t, memorySize: m,
    hashLength: 32, outputType: 'binary',
  }));

const hkdf = (ikm, info) => Buffer.from(crypto.hkdfSync('sha256', ikm, Buffer.alloc(0), Buffer.from(info), 32));

const open = (key, nonce, aad, sealed) => {
  const d = crypto.createDecipheriv('chacha20-poly1305', key, nonce, { authTagLength: 16 });
  const ct = sealed.subarray(0, sealed.length - 16);
  if (aad.length) d.setAAD(aad, { plaintextLength: ct.length });
  d.setAuthTag(sealed.subarray(sealed.length - 16));
  return Buffer.concat([d.update(ct), d.final()]);
};

const seal = (key, nonce, aad, plain) => {
  const c = crypto.createCipheriv('chacha20-poly1305', key, nonce, { authTagLength: 16 });
  if (aad.length) c.setAAD(aad, { plaintextLength: plain.length });
  return Buffer.concat([c.update(plain), c.final(), c.getAuthTag()]);
};

// The path as bound into the associated data: keys as JSON strings with only \" \\ and \u00xx escapes,
// every index as -1, null as null.
const pathText = (path) => '[' + path.map((seg) => {
  if (seg === null) return 'null';
  if (typeof seg === 'number') return '-1';
  let out = '"';
  for (const ch of seg) {
    const cp = ch.codePointAt(0);
    if (ch === '"') out += '\\"';
    else if (ch === '\\') out += '\\\\';
    else if (cp < 0x20) out += '\\u' + cp.toString(16).padStart(4, '0');
    else out += ch;
  }
  return out + '"';
}).join(',') + ']';

const fieldAad = (labels, vaultId, ctx) => Buffer.concat([
  Buffer.from(labels.field_value, 'utf8'),
  Buffer.from(`${vaultId}|${ctx.store}|${ctx.entity_id}|${pathText(ctx.path)}|`, 'utf8'),
  Buffer.from([0x02, 0x01]),
]);

const BUCKETS = [256, 1024, 4096, 8192, 16384];

const openV2 = (fieldKey, labels, vaultId, item) => {
  const raw = Buffer.from(item.text.slice('vault:v2:'.length), 'base64');
  if (raw[0] !== 2 || raw[1] !== 1) throw new Error('version bytes');
  const padded = open(fieldKey, raw.subarray(2, 14), fieldAad(labels, vaultId, item), raw.subarray(14));
  if (!BUCKETS.includes(padded.length)) throw new Error('bucket');
  const n = padded.readUInt32BE(0);
  if (n > padded.length - 4 || padded.subarray(4 + n).some((b) => b !== 0)) throw new Error('padding');
  return padded.subarray(4, 4 + n).toString('utf8');
};

const sealV2 = (fieldKey, labels, vaultId, item) => {
  const value = Buffer.from(item.value, 'utf8');
  const bucket = BUCKETS.find((b) => value.length + 4 <= b);
  const padded = Buffer.alloc(bucket);
  padded.writeUInt32BE(value.length, 0);
  value.copy(padded, 4);
  const nonce = crypto.randomBytes(12);
  const sealed = seal(fieldKey, nonce, fieldAad(labels, vaultId, item), padded);
  return 'vault:v2:' + Buffer.concat([Buffer.from([2, 1]), nonce, sealed]).toString('base64');
};

const main = async () => {
  const job = JSON.parse(await readStdin());
  const { labels, meta } = job;
  const out = {};

  // Format 2: KEK from the metadata's parameters, unwrap the data key, derive the sub-keys.
  const kdf = meta.kdf;
  const kek = await deriveArgon2id(job.password, Buffer.from(kdf.salt, 'base64'), kdf.m_kib, kdf.t, kdf.p);
  const wrapped = Buffer.from(meta.wrapped_dek, 'base64');
  const wrapAad = Buffer.concat([Buffer.from(labels.wrap, 'utf8'), Buffer.from(meta.vault_id, 'utf8')]);
  const dek = open(kek, wrapped.subarray(0, 12), wrapAad, wrapped.subarray(12));
  const dbKey = hkdf(dek, labels.database);
  const fieldKey = hkdf(dek, labels.field);
  Object.assign(out, { kek_hex: hex(kek), dek_hex: hex(dek), db_key_hex: hex(dbKey), field_key_hex: hex(fieldKey) });

  out.opened = job.sealed.map((item) => openV2(fieldKey, labels, meta.vault_id, item));
  out.sealed_by_node = job.to_seal.map((item) => sealV2(fieldKey, labels, meta.vault_id, item));

  // Format 1: fixed parameters, the 32-byte legacy salt, no associated data, no padding.
  const legacy = job.legacy;
  const legacyKey = await deriveArgon2id(legacy.password, Buffer.from(labels.legacy_salt_hex, 'hex'), 65536, 3, 4);
  out.legacy_key_hex = hex(legacyKey);
  const openLegacy = (payload) => {
    const raw = Buffer.from(payload, 'base64');
    return open(legacyKey, raw.subarray(0, 12), Buffer.alloc(0), raw.subarray(12)).toString('utf8');
  };
  out.legacy_opened = openLegacy(legacy.sealed.slice('vault:AES256:'.length));
  out.legacy_check = openLegacy(legacy.verifier);
  const nonce = crypto.randomBytes(12);
  out.legacy_sealed_by_node = 'vault:AES256:' + Buffer.concat(
    [nonce, seal(legacyKey, nonce, Buffer.alloc(0), Buffer.from(legacy.to_seal, 'utf8'))]).toString('base64');

  process.stdout.write(JSON.stringify(out));
};

main().catch((e) => {
  process.stderr.write(String(e && e.stack || e));
  process.exit(1);
});
