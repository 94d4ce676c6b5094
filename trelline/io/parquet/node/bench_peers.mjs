// Times the independent Parquet libraries on the orbit-shaped benchmark
// table that bench/parquet_bench.cpp writes, in megabytes of file per second
// (one core), for comparison with that program's figures.
//
// Reads (every column, from the file's bytes in memory, into columns):
//   hyparquet: parquetRead with onChunk, one typed array per column chunk;
//   parquet-wasm: readParquet into an Arrow table in wasm memory, and that
//   plus the move into apache-arrow's JS vectors (tableFromIPC).
// Write: parquet-wasm writing the table uncompressed, without dictionary or
// statistics, data pages v1, as our writer does.
//
// How to run:
//   1. taskset -c 4 build/bench/parquet_bench --benchmark_filter=Uncompressed
//        (writes DIR/orbits_uncompressed.parquet with our writer)
//   2. cd trelline/io/parquet/node && npm ci
//   3. taskset -c 4 node bench_peers.mjs DIR
//        (DIR defaults to /tmp/tarsel_parquet_bench; writes orbits_snappy.parquet and
//        orbits_zstd.parquet there with parquet-wasm's default properties and
//        the codec, then times every case)
//   4. taskset -c 4 build/bench/parquet_bench   (ours on all three files)
import { existsSync, readFileSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { parquetRead } from 'hyparquet'
import { compressors } from 'hyparquet-compressors'
import { tableFromIPC } from 'apache-arrow'
import * as pw from 'parquet-wasm'

const dir = process.argv[2] ?? '/tmp/tarsel_parquet_bench'
const uncompressedPath = join(dir, 'orbits_uncompressed.parquet')
if (!existsSync(uncompressedPath)) {
  console.error(`${uncompressedPath} is missing: run parquet_bench --benchmark_filter=Uncompressed first`)
  process.exit(1)
}
const uncompressed = new Uint8Array(readFileSync(uncompressedPath))

// The compressed variants, written once from our file's table.
for (const [name, codec] of [['snappy', pw.Compression.SNAPPY], ['zstd', pw.Compression.ZSTD]]) {
  const path = join(dir, `orbits_${name}.parquet`)
  if (existsSync(path)) continue
  const props = new pw.WriterPropertiesBuilder().setCompression(codec).build()
  writeFileSync(path, pw.writeParquet(pw.readParquet(uncompressed), props))
}

// Best of `runs` timed runs after one untimed warm-up, in seconds; `setup`
// (untimed) makes the argument of each run.
async function best(run, { runs = 5, setup = () => undefined } = {}) {
  await run(setup())
  let min = Infinity
  for (let i = 0; i < runs; i++) {
    const arg = setup()
    const t0 = process.hrtime.bigint()
    await run(arg)
    const dt = Number(process.hrtime.bigint() - t0) / 1e9
    if (dt < min) min = dt
  }
  return min
}

const mbps = (bytes, s) => (bytes / 1e6 / s).toFixed(1)

async function hyparquetRead(bytes) {
  const file = bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength)
  let chunks = 0
  await parquetRead({ file, compressors, onChunk: () => { chunks++ } })
  if (chunks === 0) throw new Error('hyparquet read no column')
}

function wasmRead(bytes) {
  const t = pw.readParquet(bytes)
  if (t.numRows === 0) throw new Error('parquet-wasm read no row')
  t.free()
}

function wasmReadToJs(bytes) {
  const t = tableFromIPC(pw.readParquet(bytes).intoIPCStream())
  if (t.numCols === 0) throw new Error('parquet-wasm read no column')
}

console.log('case                               MB/s   (file MB)')
for (const name of ['uncompressed', 'snappy', 'zstd']) {
  const bytes = new Uint8Array(readFileSync(join(dir, `orbits_${name}.parquet`)))
  const mb = (bytes.length / 1e6).toFixed(1)
  const h = await best(() => hyparquetRead(bytes))
  const w = await best(() => wasmRead(bytes))
  const wj = await best(() => wasmReadToJs(bytes))
  console.log(`read ${name.padEnd(13)} hyparquet        ${mbps(bytes.length, h).padStart(7)}  (${mb})`)
  console.log(`read ${name.padEnd(13)} parquet-wasm     ${mbps(bytes.length, w).padStart(7)}  (${mb})`)
  console.log(`read ${name.padEnd(13)} parquet-wasm+js  ${mbps(bytes.length, wj).padStart(7)}  (${mb})`)
}

// The table as Arrow IPC, moved into wasm memory before each timed write.
const ipc = pw.readParquet(uncompressed).intoIPCStream()
const props = () => new pw.WriterPropertiesBuilder()
  .setCompression(pw.Compression.UNCOMPRESSED)
  .setDictionaryEnabled(false)
  .setStatisticsEnabled(pw.EnabledStatistics.None)
  .setWriterVersion(pw.WriterVersion.V1)
  .build()
let written = 0
const ws = await best(([table, p]) => { written = pw.writeParquet(table, p).length }, {
  setup: () => [pw.Table.fromIPCStream(ipc), props()],
})
console.log(`write uncompressed parquet-wasm     ${mbps(written, ws).padStart(7)}  (${(written / 1e6).toFixed(1)})`)
