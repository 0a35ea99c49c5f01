// Leaves a ".br" and a ".gz" beside every text file of the build output, each
// only where it is smaller: the server sends the one the browser accepts, with
// no compression work per request.
import { readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { brotliCompressSync, constants, gzipSync } from "node:zlib";

const COMPRESSIBLE = /\.(js|css|html|svg|json|txt)$/;

export function precompress() {
  return {
    name: "qel-precompress",
    apply: "build",
    writeBundle(options, bundle) {
      const dir = options.dir ?? "dist";
      for (const name of Object.keys(bundle)) {
        if (!COMPRESSIBLE.test(name)) continue;
        const bytes = readFileSync(join(dir, name));
        const variants = [
          [".br", brotliCompressSync(bytes, { params: { [constants.BROTLI_PARAM_QUALITY]: 11 } })],
          [".gz", gzipSync(bytes, { level: 9 })],
        ];
        for (const [suffix, packed] of variants) {
          if (packed.length < bytes.length) writeFileSync(join(dir, name + suffix), packed);
        }
      }
    },
  };
}
