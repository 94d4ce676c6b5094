// Writes one seeded table with parquet-wasm (every codec, dictionary on and
// off, data pages v1 and v2, page statistics, small pages) and with
// hyparquet-writer, into DIR, plus expected.json: the table's values
// normalised as dump_hyparquet.mjs does.
// Usage: node write_peers.mjs DIR
import { writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { Bool, Float64, Int32, Uint8, Utf8, makeTable, tableToIPC, vectorFromArray } from 'apache-arrow'
import * as pw from 'parquet-wasm'
import { parquetWriteBuffer } from 'hyparquet-writer'

const dir = process.argv[2]
let seed = 45
const rand = () => { // mulberry32
  seed = (seed + 0x6D2B79F5) | 0
  let t = Math.imul(seed ^ (seed >>> 15), 1 | seed)
  t = (t + Math.imul(t ^ (t >>> 7), 61 | t)) ^ t
  return ((t ^ (t >>> 14)) >>> 0) / 4294967296
}
const N = 3000
const specials = [NaN, -0, 0, Infinity, -Infinity, 5e-324, 1.7976931348623157e308]
const words = ['', 'a', 'orbit', 'Ceres é', '小惑星', '🜨 tail']
const x = [], n = [], s = [], b = [], u = []
for (let i = 0; i < N; i++) {
  const r = rand()
  x.push(r < 0.1 ? null : r < 0.2 ? specials[i % specials.length] : (rand() - 0.5) * 10 ** Math.floor(rand() * 20 - 10))
  n.push(rand() < 0.15 ? null : Math.floor((rand() - 0.5) * 2 ** 32))
  s.push(rand() < 0.1 ? null : words[Math.floor(rand() * words.length)] + (rand() < 0.3 ? String(i) : ''))
  b.push(rand() < 0.1 ? null : rand() < 0.5)
  u.push(Math.floor(rand() * 256))
}
const table = makeTable({
  x: vectorFromArray(x, new Float64()),
  n: vectorFromArray(n, new Int32()),
  s: vectorFromArray(s, new Utf8()),
  b: vectorFromArray(b, new Bool()),
  u: vectorFromArray(u, new Uint8()),
})
const ipc = tableToIPC(table, 'stream')
const files = []
for (const [cname, codec] of Object.entries({ uncompressed: pw.Compression.UNCOMPRESSED, snappy: pw.Compression.SNAPPY,
  gzip: pw.Compression.GZIP, brotli: pw.Compression.BROTLI, lz4: pw.Compression.LZ4, zstd: pw.Compression.ZSTD,
  lz4raw: pw.Compression.LZ4_RAW })) {
  for (const dict of [false, true]) {
    for (const [vname, version] of [['v1', pw.WriterVersion.V1], ['v2', pw.WriterVersion.V2]]) {
      const props = new pw.WriterPropertiesBuilder()
        .setCompression(codec)
        .setDictionaryEnabled(dict)
        .setWriterVersion(version)
        .setStatisticsEnabled(pw.EnabledStatistics.Page)
        .setDataPageSizeLimit(2048)
        .build()
      const bytes = pw.writeParquet(pw.Table.fromIPCStream(ipc), props)
      const name = `wasm_${cname}_${dict ? 'dict' : 'plain'}_${vname}.parquet`
      writeFileSync(join(dir, name), bytes)
      files.push(name)
    }
  }
}
const hw = parquetWriteBuffer({ columnData: [
  { name: 'x', data: x, type: 'DOUBLE' },
  { name: 'n', data: n, type: 'INT32' },
  { name: 's', data: s, type: 'STRING' },
  { name: 'b', data: b, type: 'BOOLEAN' },
  { name: 'u', data: u, type: 'INT32' },
] })
writeFileSync(join(dir, 'hyparquet_writer.parquet'), new Uint8Array(hw))
files.push('hyparquet_writer.parquet')

const f64 = v => { const a = Buffer.alloc(8); a.writeDoubleBE(v); return 'f:' + a.toString('hex') }
const expected = {
  x: x.map(v => v === null ? null : f64(v)),
  n: n.map(v => v === null ? null : 'i:' + v),
  s: s.map(v => v === null ? null : 'x:' + Buffer.from(v, 'utf8').toString('hex')),
  b: b.map(v => v === null ? null : v ? 'b:1' : 'b:0'),
  u: u.map(v => 'i:' + v),
}
writeFileSync(join(dir, 'expected.json'), JSON.stringify({ files, expected }))
