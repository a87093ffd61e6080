// The page's FLAC decoder, in a worker of its own so that the page's thread stays free for keys
// and drawing (platform/backends/web/clips.js). It decodes what earbench-serve makes (tools/serve/
// clip_forms.cpp): a sound's segment, one FLAC stream per clip, each 16-bit stereo at 44,100 Hz,
// into the clip's raw bytes as 16-bit samples, left then right. Integer arithmetic throughout, so
// every sample is the one encoded. It also hashes what it decodes, for the page's digest.
'use strict';

class Bits {
  constructor(bytes, at) {
    // Four bytes of padding, so that a word can always be taken whole.
    this.bytes = new Uint8Array(bytes.length + 4);
    this.bytes.set(bytes);
    this.end = bytes.length * 8;
    this.bit = at * 8;
  }

  // The 32 bits from the current one on.
  word() {
    const i = this.bit >> 3, o = this.bit & 7, d = this.bytes;
    const w = (d[i] << 24) | (d[i + 1] << 16) | (d[i + 2] << 8) | d[i + 3];
    return o ? (w << o) | (d[i + 4] >>> (8 - o)) : w;
  }

  read(n) {  // n <= 32, unsigned
    if (n === 0)
      return 0;
    if (n > 24)
      return this.read(n - 16) * 65536 + this.read(16);
    const v = this.word() >>> (32 - n);
    this.bit += n;
    if (this.bit > this.end)
      throw new Error('a cut FLAC frame');
    return v;
  }

  signed(n) {
    if (n === 0)
      return 0;
    if (n > 24) {
      const v = this.read(n);
      return v >= 2 ** (n - 1) ? v - 2 ** n : v;
    }
    const v = this.word() >> (32 - n);
    this.bit += n;
    return v;
  }

  unary() {  // zeros before the next one
    let n = 0;
    for (;;) {
      const z = Math.clz32(this.word());
      if (z < 32) {
        this.bit += z + 1;
        if (this.bit > this.end)
          throw new Error('a cut FLAC frame');
        return n + z;
      }
      n += 32;
      this.bit += 32;
      if (this.bit > this.end)
        throw new Error('a cut FLAC frame');
    }
  }

  align() {
    this.bit = (this.bit + 7) & ~7;
  }

  get byte() {
    return this.bit >> 3;
  }
}

const BLOCK_SIZES = [0, 192, 576, 1152, 2304, 4608, -8, -16, 256, 512, 1024, 2048, 4096, 8192, 16384, 32768];
const SAMPLE_SIZES = [0, 8, 12, 0, 16, 20, 24, 32];

function residual(bits, out, size, order) {
  const method = bits.read(2);
  if (method > 1)
    throw new Error('reserved residual coding');
  const paramBits = method ? 5 : 4, escape = method ? 31 : 15;
  const partitionOrder = bits.read(4);
  const partitions = 1 << partitionOrder;
  let at = order;
  for (let p = 0; p < partitions; p++) {
    const count = (size >> partitionOrder) - (p === 0 ? order : 0);
    const param = bits.read(paramBits);
    if (param === escape) {
      const n = bits.read(5);
      for (let i = 0; i < count; i++)
        out[at++] = bits.signed(n);
    } else {
      riceRun(bits, out, at, count, param);
      at += count;
    }
  }
}

// COUNT Rice-coded values with parameter PARAM into out from AT on; the hot loop of decoding, so
// the bit reader's steps are written out here.
function riceRun(bits, out, at, count, param) {
  const d = bits.bytes;
  let pos = bits.bit;
  for (let k = 0; k < count; k++) {
    let i = pos >> 3, o = pos & 7;
    let w = (d[i] << 24) | (d[i + 1] << 16) | (d[i + 2] << 8) | d[i + 3];
    if (o)
      w = (w << o) | (d[i + 4] >>> (8 - o));
    const z = Math.clz32(w);
    let u;
    if (z + 1 + param <= 32) {
      u = param ? (z << param) | ((w << (z + 1)) >>> (32 - param)) : z;
      pos += z + 1 + param;
    } else {
      bits.bit = pos;
      u = (bits.unary() << param) | bits.read(param);
      pos = bits.bit;
    }
    out[at + k] = (u >>> 1) ^ -(u & 1);
  }
  if (pos > bits.end)
    throw new Error('a cut FLAC frame');
  bits.bit = pos;
}

const FIXED = [[], [1], [2, -1], [3, -3, 1], [4, -6, 4, -1]];

function subframe(bits, out, size, sampleBits) {
  if (bits.read(1))
    throw new Error('bad subframe');
  const type = bits.read(6);
  let wasted = 0;
  if (bits.read(1))
    wasted = bits.unary() + 1;
  const n = sampleBits - wasted;
  if (type === 0) {
    out.fill(bits.signed(n), 0, size);
  } else if (type === 1) {
    for (let i = 0; i < size; i++)
      out[i] = bits.signed(n);
  } else if (type >= 8 && type <= 12) {
    const order = type - 8;
    for (let i = 0; i < order; i++)
      out[i] = bits.signed(n);
    residual(bits, out, size, order);
    predict(out, size, FIXED[order], 0);
  } else if (type >= 32) {
    const order = type - 31;
    for (let i = 0; i < order; i++)
      out[i] = bits.signed(n);
    const precision = bits.read(4) + 1;
    const shift = bits.signed(5);
    if (precision === 16 || shift < 0)
      throw new Error('bad LPC subframe');
    const coefficients = [];
    for (let i = 0; i < order; i++)
      coefficients.push(bits.signed(precision));
    residual(bits, out, size, order);
    predict(out, size, coefficients, shift);
  } else {
    throw new Error('reserved subframe type');
  }
  if (wasted)
    for (let i = 0; i < size; i++)
      out[i] <<= wasted;
}

// Adds the prediction to the residual in place; sums stay exact in doubles.
function predict(out, size, coefficients, shift) {
  const order = coefficients.length, inverse = 2 ** -shift;
  const c = Float64Array.from(coefficients);
  for (let i = order; i < size; i++) {
    let sum = 0;
    for (let j = 0; j < order; j++)
      sum += c[j] * out[i - j - 1];
    out[i] += Math.floor(sum * inverse);
  }
}

// One FLAC stream (16-bit stereo) into interleaved samples.
function decodeFlac(bytes) {
  if (bytes.length < 4 || String.fromCharCode(...bytes.subarray(0, 4)) !== 'fLaC')
    throw new Error('not a FLAC stream');
  let at = 4;
  let total = 0;
  for (let last = false; !last;) {
    last = (bytes[at] & 0x80) !== 0;
    const type = bytes[at] & 0x7f;
    const length = (bytes[at + 1] << 16) | (bytes[at + 2] << 8) | bytes[at + 3];
    if (type === 0) {  // STREAMINFO: the total of frames is in its bits 108 to 143
      const s = at + 4;
      total = (bytes[s + 13] & 0x0f) * 2 ** 32 + ((bytes[s + 14] << 24) >>> 0) + (bytes[s + 15] << 16) + (bytes[s + 16] << 8) + bytes[s + 17];
    }
    at += 4 + length;
  }
  const samples = new Int16Array(total * 2);
  const a = new Int32Array(65536), b = new Int32Array(65536);
  let frames = 0;
  const bits = new Bits(bytes, at);
  while (bits.byte + 2 < bytes.length && frames < total) {
    if (bits.read(15) !== 0x7ffc)
      throw new Error('lost the frame sync');
    bits.read(1);
    const sizeCode = bits.read(4);
    const rateCode = bits.read(4);  // the sample rate: the stream's
    const channels = bits.read(4);
    const sampleBits = SAMPLE_SIZES[bits.read(3)] || 16;
    bits.read(1);
    let lead = bits.read(8);  // the frame's number, UTF-8 coded
    while (lead & 0x80 && (lead & 0x40)) {
      bits.read(8);
      lead = (lead << 1) & 0xff;
    }
    let size = BLOCK_SIZES[sizeCode];
    if (size < 0)
      size = bits.read(-size) + 1;
    bits.read(rateCode === 12 ? 8 : rateCode === 13 || rateCode === 14 ? 16 : 0);
    bits.read(8);  // CRC-8
    if (channels !== 1 && channels < 8 || channels > 10 || size > 65536)
      throw new Error('not a stereo stream');
    subframe(bits, a, size, sampleBits + (channels === 9 ? 1 : 0));
    subframe(bits, b, size, sampleBits + (channels === 8 || channels === 10 ? 1 : 0));
    bits.align();
    bits.read(16);  // CRC-16
    const n = Math.min(size, total - frames);
    let o = frames * 2;
    for (let i = 0; i < n; i++) {
      let left = a[i], right = b[i];
      if (channels === 8) {
        right = left - right;
      } else if (channels === 9) {
        left = left + right;
      } else if (channels === 10) {
        const mid = (a[i] << 1) | (b[i] & 1);
        left = (mid + b[i]) >> 1;
        right = (mid - b[i]) >> 1;
      }
      samples[o++] = left;
      samples[o++] = right;
    }
    frames += n;
  }
  if (frames !== total)
    throw new Error('a short FLAC stream');
  return samples;
}

// A sound's segment: each clip's stream behind its length (32 bits, little-endian).
function decodeSegment(buffer) {
  const bytes = new Uint8Array(buffer);
  const parts = [];
  for (let at = 0; at < bytes.length;) {
    if (at + 4 > bytes.length)
      throw new Error('a cut segment');
    const n = (bytes[at] | (bytes[at + 1] << 8) | (bytes[at + 2] << 16) | (bytes[at + 3] << 24)) >>> 0;
    at += 4;
    if (at + n > bytes.length)
      throw new Error('a cut segment');
    parts.push(n ? decodeFlac(bytes.subarray(at, at + n)) : new Int16Array(0));
    at += n;
  }
  return parts;
}

// Each clip's SHA-256 over its bytes as received (digest.js), taken here rather than on the page's
// thread: segments are decoded as they arrive, and hashed in their order. By sound: the next
// segment to hash, those that came before it, and the hashes.
const sounds = new Map();

// The clips' hashes in hexadecimal once the sound's last segment is hashed, else null.
function hashInOrder(job, parts) {
  let sound = sounds.get(job.group);
  if (!sound) {
    sound = { next: 0, early: new Map(), hashes: parts.map(() => new Sha256()) };
    sounds.set(job.group, sound);
  }
  if (job.segment !== sound.next) {
    sound.early.set(job.segment, parts.map((p) => p.slice()));  // the page takes the parts themselves
    return null;
  }
  for (let p = parts; p;) {
    p.forEach((part, i) => sound.hashes[i].update(new Uint8Array(part.buffer, part.byteOffset, part.byteLength)));
    p = sound.early.get(++sound.next);
    sound.early.delete(sound.next);
  }
  if (sound.next < job.segments)
    return null;
  return sound.hashes.map((hash, i) => hash.update(job.tails[i]).hex());
}

onmessage = (e) => {
  if (e.data.digest) {
    importScripts(e.data.digest);
    return;
  }
  const { id, buffer } = e.data;
  try {
    const parts = decodeSegment(buffer);
    const hashes = hashInOrder(e.data, parts);
    postMessage({ id, parts, hashes }, parts.map((p) => p.buffer));
  } catch (error) {
    postMessage({ id, error: error.message });
  }
};
