// Reads a Parquet file with three independent readers and prints what each
// sees, normalised for comparison: "f:" + the float64 bit pattern in hex,
// "i:" + decimal for integers, "b:0"/"b:1", "x:" + hex of a string's UTF-8
// bytes, null for a null.
//   hyparquet: rows, and each column's values (or their SHA-256 when the
//     file is large) and the decoded "ARROW:schema" fields, listed by
//     apache-arrow's tableFromIPC after an end-of-stream marker;
//   parquet-wasm: each field's Arrow type and nullability, and its values.
// Usage: node check_written.mjs FILE > JSON
import { createHash } from 'node:crypto'
import { readFileSync } from 'node:fs'
import { parquetMetadata, parquetReadObjects } from 'hyparquet'
import { readParquet } from 'parquet-wasm'
import { tableFromIPC } from 'apache-arrow'

const hex = b => Buffer.from(b).toString('hex')
const f64 = Buffer.alloc(8)
const utf8 = new TextEncoder()
function norm(v, floating) {
  if (v === null || v === undefined) return null
  if (typeof v === 'string') return 'x:' + hex(utf8.encode(v))
  if (typeof v === 'boolean') return v ? 'b:1' : 'b:0'
  if (typeof v === 'bigint') return 'i:' + v.toString()
  if (typeof v === 'number') {
    if (floating) {
      f64.writeDoubleBE(v)
      return 'f:' + f64.toString('hex')
    }
    return 'i:' + v.toString()
  }
  if (v instanceof Uint8Array) return 'x:' + hex(v)
  return 'unknown:' + String(v)
}
const LIMIT = 50000
const summarise = values => {
  const s = JSON.stringify(values)
  return { sha256: createHash('sha256').update(s).digest('hex'), values: values.length <= LIMIT ? values : undefined }
}

const path = process.argv[2]
const buf = readFileSync(path)
const file = buf.buffer.slice(buf.byteOffset, buf.byteOffset + buf.byteLength)
const meta = parquetMetadata(file)
const out = {
  rows: Number(meta.num_rows),
  created_by: meta.created_by,
  row_groups: meta.row_groups.map(g => Number(g.num_rows)),
  hyparquet: {},
  wasm: {},
  arrow_schema: null,
}

const leaves = meta.schema.slice(1)
const rows = await parquetReadObjects({ file, utf8: true })
for (const el of leaves) {
  const floating = el.type === 'DOUBLE'
  out.hyparquet[el.name] = summarise(rows.map(r => norm(r[el.name], floating)))
}

const kv = (meta.key_value_metadata || []).find(k => k.key === 'ARROW:schema')
if (kv) {
  const msg = Buffer.from(kv.value, 'base64')
  const eos = Buffer.from([0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0])
  const t = tableFromIPC(Buffer.concat([msg, eos]))
  out.arrow_schema = t.schema.fields.map(f => ({ name: f.name, type: String(f.type), nullable: f.nullable }))
}

const wt = tableFromIPC(readParquet(new Uint8Array(buf)).intoIPCStream())
out.wasm_fields = wt.schema.fields.map(f => ({ name: f.name, type: String(f.type), nullable: f.nullable }))
for (const f of wt.schema.fields) {
  const col = wt.getChild(f.name)
  const floating = String(f.type).startsWith('Float')
  // The vector's iterator walks its chunks in order; get(i) would look the
  // chunk up again for every row.
  const values = []
  for (const v of col) values.push(norm(v, floating))
  out.wasm[f.name] = summarise(values)
}
process.stdout.write(JSON.stringify(out))
