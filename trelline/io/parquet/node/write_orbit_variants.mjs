// Rewrites an orbit Parquet file with parquet-wasm (snappy, dictionary
// encoding, data pages v2) as other tools lay such files out, into DIR:
//   same.parquet: the same columns in the same order;
//   shuffled.parquet: the columns in a seeded random order;
//   inserted.parquet: a Float64 column "extra" inserted at position 5;
//   renamed_id.parquet: no orbit_id column, the identifiers first under
//     another name and without object identifiers;
//   int64_t.parquet: the epochs `t` stored as Int64 (whole days).
// Usage: node write_orbit_variants.mjs IN DIR
import { readFileSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { Float64, Int64, Table, tableFromIPC, tableToIPC, vectorFromArray } from 'apache-arrow'
import * as pw from 'parquet-wasm'

const [input, dir] = process.argv.slice(2)
const table = tableFromIPC(pw.readParquet(new Uint8Array(readFileSync(input))).intoIPCStream())
const names = table.schema.fields.map(f => f.name)
const props = () => new pw.WriterPropertiesBuilder()
  .setCompression(pw.Compression.SNAPPY)
  .setDictionaryEnabled(true)
  .setWriterVersion(pw.WriterVersion.V2)
  .build()
function write(name, columns) {
  const t = new Table(Object.fromEntries(columns))
  writeFileSync(join(dir, name), pw.writeParquet(pw.Table.fromIPCStream(tableToIPC(t, 'stream')), props()))
}
const column = n => [n, table.getChild(n)]

write('same.parquet', names.map(column))

let seed = 39
const rand = () => { // mulberry32
  seed = (seed + 0x6D2B79F5) | 0
  let t = Math.imul(seed ^ (seed >>> 15), 1 | seed)
  t = (t + Math.imul(t ^ (t >>> 7), 61 | t)) ^ t
  return ((t ^ (t >>> 14)) >>> 0) / 4294967296
}
const shuffled = [...names]
for (let i = shuffled.length - 1; i > 0; i--) {
  const j = Math.floor(rand() * (i + 1));
  [shuffled[i], shuffled[j]] = [shuffled[j], shuffled[i]]
}
write('shuffled.parquet', shuffled.map(column))

const extra = vectorFromArray(Array.from({ length: table.numRows }, (_, i) => i * 0.5), new Float64())
const inserted = names.map(column)
inserted.splice(5, 0, ['extra', extra])
write('inserted.parquet', inserted)

write('renamed_id.parquet', [['designation', table.getChild('orbit_id')],
  ...names.filter(n => n !== 'orbit_id' && n !== 'object_id').map(column)])

const days = Array.from(table.getChild('t'), v => BigInt(Math.trunc(v)))
write('int64_t.parquet', names.map(n => n === 't' ? ['t', vectorFromArray(days, new Int64())] : column(n)))
