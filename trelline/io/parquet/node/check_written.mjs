// Reads a Parquet file with three independent readers and prints what each
// sees, normalised for comparison: "f:" + the float64 bit pattern in hex,
// "i:" + decimal for integers, "b:0"/"b:1", "x:" + hex of a string's UTF-8
// bytes, null for a null.
//   hyparquet: rows, and each column's digest (below) and values (when the
//     file is small), and the decoded "ARROW:schema" fields, listed by
//     apache-arrow's tableFromIPC after an end-of-stream marker;
//   parquet-wasm: each field's Arrow type and nullability, and its digest
//     and values.
// Without a file argument it serves the tests' session: it reads file paths
// from its input, one a line, and answers each with its document on one
// line ({"error": ...} for a file it cannot read, and it goes on), as
// starting Node and its three readers costs more than a small file takes to
// read.
// Usage: node check_written.mjs FILE > JSON
//        node check_written.mjs < paths > JSON lines
import { createHash } from 'node:crypto'
import { readFileSync } from 'node:fs'
import { createInterface } from 'node:readline'
import { parquetMetadata, parquetRead } from 'hyparquet'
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
// A column's SHA-256 over one binary record per row: a null is a 0 byte and
// zeros of the value's width (text: a zero length); a value is a 1 byte and
// a float64's 8 bytes big-endian, an integer's 4 bytes little-endian two's
// complement, a boolean's byte 0 or 1, or text's 4-byte little-endian UTF-8
// length and bytes. The test computes the same from the table it wrote.
class Digest {
  constructor(kind) {
    this.kind = kind
    this.hash = createHash('sha256')
    this.buf = Buffer.alloc(1 << 16)
    this.n = 0
  }
  room(k) {
    if (this.n + k <= this.buf.length) return
    this.hash.update(this.buf.subarray(0, this.n))
    this.n = 0
    if (k > this.buf.length) this.buf = Buffer.alloc(2 * k)
  }
  add(v) {
    const present = v !== null && v !== undefined
    switch (this.kind) {
      case 'float64':
        this.room(9)
        this.buf[this.n] = present ? 1 : 0
        this.buf.writeDoubleBE(present ? v : 0, this.n + 1)
        this.n += 9
        break
      case 'int':
        this.room(5)
        this.buf[this.n] = present ? 1 : 0
        this.buf.writeInt32LE(present ? Number(v) : 0, this.n + 1)
        this.n += 5
        break
      case 'boolean':
        this.room(2)
        this.buf[this.n] = present ? 1 : 0
        this.buf[this.n + 1] = present && v ? 1 : 0
        this.n += 2
        break
      default: {
        const bytes = !present ? 0 : typeof v === 'string' ? Buffer.byteLength(v, 'utf8') : v.length
        this.room(5 + bytes)
        this.buf[this.n] = present ? 1 : 0
        this.buf.writeUInt32LE(bytes, this.n + 1)
        if (typeof v === 'string') this.buf.write(v, this.n + 5, 'utf8')
        else if (present) this.buf.set(v, this.n + 5)
        this.n += 5 + bytes
      }
    }
  }
  hex() {
    this.hash.update(this.buf.subarray(0, this.n))
    return this.hash.digest('hex')
  }
}

// Small columns also list their values, so that a mismatch shows where.
const LIMIT = 50000
function summarise(values, kind, floating) {
  const d = new Digest(kind)
  const listed = []
  let count = 0
  for (const v of values) {
    d.add(v)
    if (count++ < LIMIT) listed.push(norm(v, floating))
  }
  return { digest: d.hex(), values: count <= LIMIT ? listed : undefined }
}

async function check(path) {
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
  const hyparquetKind = el =>
    ({ DOUBLE: 'float64', INT32: 'int', BOOLEAN: 'boolean' })[el.type] ?? 'bytes'
  // Column by column: every chunk, in row order.
  const chunks = {}
  await parquetRead({ file, utf8: true, onChunk: c => (chunks[c.columnName] ??= []).push(c) })
  for (const el of leaves) {
    const parts = (chunks[el.name] ?? []).sort((a, b) => a.rowStart - b.rowStart)
    const values = function* () {
      let next = 0
      for (const p of parts) {
        // Chunks may reach back over rows already given.
        for (let r = Math.max(next, p.rowStart); r < p.rowEnd; r++) yield p.columnData[r - p.rowStart]
        next = Math.max(next, p.rowEnd)
      }
    }
    out.hyparquet[el.name] = summarise(values(), hyparquetKind(el), el.type === 'DOUBLE')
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
    const type = String(f.type)
    const kind = floating ? 'float64' : type.startsWith('Int') || type.startsWith('Uint') ? 'int'
      : type === 'Bool' ? 'boolean' : 'bytes'
    // The vector's iterator walks its chunks in order; get(i) would look the
    // chunk up again for every row.
    out.wasm[f.name] = summarise(col, kind, floating)
  }
  return out
}

if (process.argv.length > 2) {
  process.stdout.write(JSON.stringify(await check(process.argv[2])))
} else {
  for await (const path of createInterface({ input: process.stdin, crlfDelay: Infinity })) {
    let out
    try {
      out = await check(path)
    } catch (e) {
      out = { error: String(e && e.stack || e) }
    }
    process.stdout.write(JSON.stringify(out) + '\n')
  }
}
