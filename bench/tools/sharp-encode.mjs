// The baseline encoder: sharp, with the settings named in the benchmark and its default metadata
// handling (metadata dropped; the corpus carries none anyway).
//   node sharp-encode.mjs SRC_DIR DST_DIR [--444] NAME...
// PNG: palette (libimagequant inside libvips); JPEG: mozjpeg preset at quality 67, with sharp's
// default 4:2:0 chroma subsampling, or 4:4:4 with --444 (what our encoder is asked for).
import path from 'node:path';
import sharp from 'sharp';

let [src, dst, ...names] = process.argv.slice(2);
const full = names[0] === '--444';
if (full) names = names.slice(1);
for (const name of names) {
  const image = sharp(path.join(src, name));
  const encoder = name.endsWith('.png')
    ? image.png({ palette: true })
    : image.jpeg({ quality: 67, mozjpeg: true, ...(full ? { chromaSubsampling: '4:4:4' } : {}) });
  await encoder.toFile(path.join(dst, name));
}
const v = sharp.versions;
console.log(`sharp ${v.sharp} (libvips ${v.vips}, mozjpeg ${v.mozjpeg}, libimagequant ${v.imagequant})`);
