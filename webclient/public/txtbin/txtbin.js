// txtbin: one WebSocket message carrying a text and an optional binary tail.
// A message that is only text starting with a printable byte is the text
// itself; anything else is framed: a byte n (1..4), the text's length in n
// bytes (most significant first), the text, then the tail.
(function (root) {
  'use strict';
  const encoder = new TextEncoder();
  const decoder = new TextDecoder();

  function toBytes(data) {
    if (data instanceof Uint8Array) return data;
    if (data instanceof ArrayBuffer) return new Uint8Array(data);
    if (ArrayBuffer.isView(data)) return new Uint8Array(data.buffer, data.byteOffset, data.byteLength);
    throw new TypeError('TxtBin: expected bytes');
  }

  const TxtBin = {
    // Returns a Uint8Array; binary may be omitted.
    encode(text, binary) {
      const body = encoder.encode(text || '');
      if (binary == null && (body.length === 0 || body[0] >= 0x20)) return body;
      const len = body.length;
      if (len > 0xffffffff) throw new RangeError('TxtBin: text too long');
      const n = len <= 0xff ? 1 : len <= 0xffff ? 2 : len <= 0xffffff ? 3 : 4;
      const tail = binary == null ? new Uint8Array(0) : toBytes(binary);
      const out = new Uint8Array(1 + n + len + tail.length);
      out[0] = n;
      for (let i = 0; i < n; i++) out[1 + i] = Math.floor(len / Math.pow(256, n - 1 - i)) & 0xff;
      out.set(body, 1 + n);
      out.set(tail, 1 + n + len);
      return out;
    },

    // Returns {text, binary}; binary is null when there is no tail.
    decode(data) {
      const bytes = toBytes(data);
      if (bytes.length === 0) return { text: '', binary: null };
      const first = bytes[0];
      if (first >= 0x20) return { text: decoder.decode(bytes), binary: null };
      if (first < 1 || first > 4) throw new Error('Invalid data format');
      const n = first;
      if (bytes.length < n + 1) throw new Error('invalid data: not enough length bytes');
      let len = 0;
      for (let i = 1; i <= n; i++) len = len * 256 + bytes[i];
      if (bytes.length - 1 - n < len) throw new Error('invalid data: text length exceeds data size');
      const text = decoder.decode(bytes.subarray(1 + n, 1 + n + len));
      const rest = bytes.subarray(1 + n + len);
      return { text, binary: rest.length > 0 ? rest : null };
    },
  };

  root.TxtBin = TxtBin;
  if (typeof module === 'object' && module.exports) module.exports = TxtBin;
})(typeof window !== 'undefined' ? window : globalThis);
