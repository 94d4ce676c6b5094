// Dumps every flat column (no repeated ancestor) of a Parquet file as read by
// hyparquet, normalised for comparison: "f:" + the float64 bit pattern in hex
// for floating values, "i:" + decimal for integers, "b:0"/"b:1", "x:" + hex
// for bytes (text included: all byte arrays are kept raw), null for nulls.
// Timestamps, dates and INT96 stay integers (nanoseconds for INT96).
// Several files are dumped in one process, one JSON document a line in the
// order given: starting Node and its modules costs more than most files take
// to read. A file hyparquet cannot read gives {"error": ...} on its line, the
// others are still dumped, and the exit status is 1.
// Usage: node dump_hyparquet.mjs FILE... > JSON lines
import { readFileSync } from 'node:fs'
import { parquetMetadata, parquetReadObjects } from 'hyparquet'
import { compressors } from 'hyparquet-compressors'

const hex = bytes => Buffer.from(bytes).toString('hex')
const raw = b => 'x:' + hex(b)
const parsers = {
  timestampFromMilliseconds: v => v,
  timestampFromMicroseconds: v => v,
  timestampFromNanoseconds: v => v,
  dateFromDays: v => v,
  stringFromBytes: raw,
  jsonFromBytes: raw,
  geometryFromBytes: raw,
  geographyFromBytes: raw,
  uuidFromBytes: raw,
}

function norm(v, floating) {
  if (v === null || v === undefined) return null
  if (typeof v === 'string') return v.startsWith('x:') ? v : 'x:' + hex(new TextEncoder().encode(v))
  if (typeof v === 'boolean') return v ? 'b:1' : 'b:0'
  if (typeof v === 'bigint') return 'i:' + v.toString()
  if (typeof v === 'number') {
    if (floating) {
      const buf = Buffer.alloc(8)
      buf.writeDoubleBE(v)
      return 'f:' + buf.toString('hex')
    }
    return 'i:' + BigInt(v).toString()
  }
  if (v instanceof Uint8Array) return 'x:' + hex(v)
  return 'unknown:' + String(v)
}

async function dump(path) {
  const buf = readFileSync(path)
  const file = buf.buffer.slice(buf.byteOffset, buf.byteOffset + buf.byteLength)
  const meta = parquetMetadata(file, { parsers })
  // Walk the schema tree: leaves with no repeated ancestor are the columns.
  const leaves = []
  let at = 1
  function walk(prefix, repeated, count) {
    for (let i = 0; i < count; i++) {
      const el = meta.schema[at++]
      const p = [...prefix, el.name]
      const rep = repeated || el.repetition_type === 'REPEATED'
      if (el.num_children) walk(p, rep, el.num_children)
      else leaves.push({ path: p, repeated: rep, el })
    }
  }
  walk([], false, meta.schema[0].num_children)

  const out = { rows: Number(meta.num_rows), columns: [] }
  const flat = leaves.filter(l => !l.repeated)
  const tops = [...new Set(flat.map(l => l.path[0]))]
  let rows = []
  if (tops.length) {
    rows = await parquetReadObjects({ file, columns: tops, compressors, parsers, utf8: false })
  }
  for (const leaf of leaves) {
    if (leaf.repeated) {
      out.columns.push({ path: leaf.path, repeated: true })
      continue
    }
    const el = leaf.el
    const floating = el.type === 'FLOAT' || el.type === 'DOUBLE' || el.converted_type === 'DECIMAL' ||
      el.logical_type?.type === 'FLOAT16' || el.logical_type?.type === 'DECIMAL'
    const values = rows.map(r => {
      let v = r
      for (const k of leaf.path) {
        if (v === null || v === undefined) return null
        v = v[k]
      }
      return norm(v, floating)
    })
    out.columns.push({ path: leaf.path, values })
  }
  return out
}

for (const path of process.argv.slice(2)) {
  let out
  try {
    out = await dump(path)
  } catch (e) {
    out = { error: String(e && e.stack || e) }
    process.exitCode = 1
  }
  process.stdout.write(JSON.stringify(out) + '\n')
}
