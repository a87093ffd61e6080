// The sound device of the web backend: takes the program's output from the ring in its shared
// memory (platform/backends/web/backend.cpp) and plays it. In real time it takes one render quantum each
// call and wakes the device thread, which keeps a few quanta ahead; a quantum not there in time is
// silence, counted as an underrun. In virtual time it takes everything the program has mixed, at
// once, and plays silence: it only counts the frames and their FNV-1a checksum, which a test
// compares with a headless run's audio file. With `probe`, it reports each change of the left
// channel's value and when it was taken (marked clips, for tests and the latency benchmark).
class EarbenchOutput extends AudioWorkletProcessor {
  constructor() {
    super();
    this.ring = null;
    this.frames = 0;
    this.fnv = 0x811c9dc5;
    this.underruns = 0;   // quanta played as silence since the output began, for want of frames
    this.playing = false;
    this.left = 0;
    this.port.onmessage = (e) => this.attach(e.data);
  }

  attach(m) {
    const i32 = new Int32Array(m.buffer);
    this.i32 = i32;
    this.written = m.ringWritten >> 2;
    this.read = m.ringRead >> 2;
    this.ring = new Int16Array(m.buffer, m.ring, m.ringFrames * 2);
    this.ringFrames = m.ringFrames;
    this.virtualTime = m.virtualTime;
    this.probe = m.probe;
  }

  // The checksum of the bytes as a raw clip file holds them: 16-bit little-endian, left then right.
  checksum(s) {
    let h = this.fnv;
    h = Math.imul(h ^ (s & 0xff), 0x01000193);
    h = Math.imul(h ^ ((s >> 8) & 0xff), 0x01000193);
    this.fnv = h;
  }

  takeAll() {
    const i32 = this.i32;
    let read = Atomics.load(i32, this.read);
    const written = Atomics.load(i32, this.written);
    if (read === written)
      return;
    for (; read !== written; read = (read + 1) | 0) {
      const at = ((read >>> 0) % this.ringFrames) * 2;
      this.checksum(this.ring[at]);
      this.checksum(this.ring[at + 1]);
      this.frames++;
    }
    Atomics.store(i32, this.read, read);
    Atomics.notify(i32, this.read);
    this.port.postMessage({ frames: this.frames, fnv: this.fnv >>> 0 });
  }

  takeQuantum(outputs) {
    const i32 = this.i32;
    const left = outputs[0][0], right = outputs[0][1] || outputs[0][0];
    const n = left.length;
    const read = Atomics.load(i32, this.read);
    if (((Atomics.load(i32, this.written) - read) | 0) < n) {
      if (this.playing)
        this.underruns++;
      return;
    }
    this.playing = true;
    const now = Date.now();
    for (let i = 0; i < n; i++) {
      const at = (((read + i) >>> 0) % this.ringFrames) * 2;
      const l = this.ring[at];
      left[i] = l / 32768;
      right[i] = this.ring[at + 1] / 32768;
      if (this.probe && l !== this.left) {
        this.left = l;
        this.port.postMessage({ left: l, right: this.ring[at + 1], at: now + (i * 1000) / sampleRate, underruns: this.underruns });
      }
    }
    Atomics.store(i32, this.read, (read + n) | 0);
    Atomics.notify(i32, this.read);
  }

  process(inputs, outputs) {
    if (this.ring)
      this.virtualTime ? this.takeAll() : this.takeQuantum(outputs);
    return true;
  }
}

registerProcessor('earbench-output', EarbenchOutput);
