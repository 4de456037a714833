// Reads an archive with the npm `pmtiles` package, as a second reader next
// to ours. Usage: node second_reader.mjs ARCHIVE '[[z,x,y],...]'
// Prints one JSON object: the header's zooms and compressions, each asked
// tile as text (null when absent) and the package's own tile ids.
import { open } from "node:fs/promises";
import { brotliDecompressSync, gunzipSync } from "node:zlib";
import { Compression, PMTiles, SharedPromiseCache, zxyToTileId } from "pmtiles";

class FileSource {
  constructor(path, handle) {
    this.path = path;
    this.handle = handle;
  }
  getKey() {
    return this.path;
  }
  async getBytes(offset, length) {
    const buffer = Buffer.alloc(length);
    const { bytesRead } = await this.handle.read(buffer, 0, length, offset);
    return { data: buffer.buffer.slice(buffer.byteOffset, buffer.byteOffset + bytesRead) };
  }
}

// The package decodes gzip itself but not Brotli; node's zlib does both.
async function decompress(buf, compression) {
  const bytes = Buffer.from(buf);
  if (compression === Compression.None || compression === Compression.Unknown) return buf;
  const out = compression === Compression.Gzip ? gunzipSync(bytes) : compression === Compression.Brotli ? brotliDecompressSync(bytes) : null;
  if (out === null) throw new Error(`compression ${compression} not supported`);
  return out.buffer.slice(out.byteOffset, out.byteOffset + out.byteLength);
}

const [path, queries] = process.argv.slice(2);
const handle = await open(path, "r");
const archive = new PMTiles(new FileSource(path, handle), new SharedPromiseCache(100, true, decompress), decompress);
const header = await archive.getHeader();
const tiles = [];
for (const [z, x, y] of JSON.parse(queries)) {
  const tile = await archive.getZxy(z, x, y);
  tiles.push(tile ? Buffer.from(tile.data).toString("utf8") : null);
}
const ids = JSON.parse(queries).map(([z, x, y]) => zxyToTileId(z, x, y));
console.log(JSON.stringify({
  min_zoom: header.minZoom, max_zoom: header.maxZoom,
  internal: header.internalCompression, tile_compression: header.tileCompression,
  tiles, ids,
}));
await handle.close();
