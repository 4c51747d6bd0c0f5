// Reads the pixels of a screenshot: 8-bit RGB or RGBA, non-interlaced PNG, as Chromium writes it.
import zlib from 'node:zlib';

/** {width, height, channels, data}: data holds `channels` bytes per pixel, rows top to bottom. */
export function decodePng(buffer) {
  if (buffer.readUInt32BE(0) !== 0x89504e47) throw new Error('not a PNG');
  let offset = 8;
  let width = 0;
  let height = 0;
  let channels = 0;
  const idat = [];
  while (offset < buffer.length) {
    const length = buffer.readUInt32BE(offset);
    const type = buffer.toString('latin1', offset + 4, offset + 8);
    const body = buffer.subarray(offset + 8, offset + 8 + length);
    if (type === 'IHDR') {
      width = body.readUInt32BE(0);
      height = body.readUInt32BE(4);
      const [depth, colour, , , interlace] = body.subarray(8, 13);
      if (depth !== 8 || interlace !== 0 || (colour !== 2 && colour !== 6)) throw new Error(`unsupported PNG (${depth}, ${colour}, ${interlace})`);
      channels = colour === 6 ? 4 : 3;
    } else if (type === 'IDAT') {
      idat.push(body);
    } else if (type === 'IEND') {
      break;
    }
    offset += 12 + length;
  }
  const raw = zlib.inflateSync(Buffer.concat(idat));
  const stride = width * channels;
  const data = Buffer.alloc(stride * height);
  for (let y = 0; y < height; y += 1) {
    const filter = raw[y * (stride + 1)];
    const line = raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1));
    const out = data.subarray(y * stride, (y + 1) * stride);
    const up = y > 0 ? data.subarray((y - 1) * stride, y * stride) : Buffer.alloc(stride);
    for (let i = 0; i < stride; i += 1) {
      const a = i >= channels ? out[i - channels] : 0;
      const b = up[i];
      const c = i >= channels ? up[i - channels] : 0;
      let v = line[i];
      if (filter === 1) v += a;
      else if (filter === 2) v += b;
      else if (filter === 3) v += (a + b) >> 1;
      else if (filter === 4) {
        const p = a + b - c;
        const pa = Math.abs(p - a);
        const pb = Math.abs(p - b);
        const pc = Math.abs(p - c);
        v += pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
      }
      out[i] = v & 0xff;
    }
  }
  return { width, height, channels, data };
}

/** The fraction of pixels whose colour differs from [r, g, b] by more than `tolerance` in any channel. */
export function fractionUnlike(image, [r, g, b], tolerance = 6) {
  let count = 0;
  for (let i = 0; i < image.data.length; i += image.channels) {
    const d = image.data;
    if (Math.abs(d[i] - r) > tolerance || Math.abs(d[i + 1] - g) > tolerance || Math.abs(d[i + 2] - b) > tolerance) count += 1;
  }
  return count / (image.width * image.height);
}

/** The number of pixels that differ between two images of the same size. */
export function pixelsChanged(a, b, tolerance = 6) {
  let count = 0;
  for (let i = 0; i < a.data.length; i += a.channels) {
    for (let k = 0; k < 3; k += 1) {
      if (Math.abs(a.data[i + k] - b.data[i + k]) > tolerance) {
        count += 1;
        break;
      }
    }
  }
  return count;
}
