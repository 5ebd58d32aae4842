// The byte framing of the native HTTP bridge, the same both ways: a 32-bit
// unsigned big-endian length N, N bytes of the head's UTF-8 JSON text, then
// the body bytes.

const encoder = new TextEncoder();
const utf8 = new TextDecoder('utf-8', {fatal: true});

export function encodeFrame(head, body) {
  const headBytes = encoder.encode(JSON.stringify(head));
  const bodyBytes = body ?? new Uint8Array(0);
  const frame = new Uint8Array(4 + headBytes.length + bodyBytes.length);
  new DataView(frame.buffer).setUint32(0, headBytes.length, false);
  frame.set(headBytes, 4);
  frame.set(bodyBytes, 4 + headBytes.length);
  return frame;
}

// The shell may hand raw bytes back as an ArrayBuffer, a typed array, a plain
// array of byte values, the JSON encoder's binary object or base64 text.
export function asBytes(value) {
  if (value instanceof Uint8Array) return value;
  if (value instanceof ArrayBuffer) return new Uint8Array(value);
  if (ArrayBuffer.isView(value))
    return new Uint8Array(value.buffer, value.byteOffset, value.byteLength);
  if (Array.isArray(value)) return Uint8Array.from(value);
  // The desktop's JSON encoder writes a binary result as {bytes: [...], subtype}.
  if (value && typeof value === 'object' && Array.isArray(value.bytes)) {
    return Uint8Array.from(value.bytes);
  }
  // A shell whose replies are JSON carries bytes as base64, as the page script
  // sends them.
  if (typeof value === 'string') {
    try {
      return Uint8Array.from(atob(value), (c) => c.charCodeAt(0));
    } catch {
      return null;
    }
  }
  return null;
}

// Returns {head, body} or throws an Error when the bytes are no frame.
export function decodeFrame(value) {
  const bytes = asBytes(value);
  if (bytes === null || bytes.length < 4) throw new Error('invalid API response frame');
  const n = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength).getUint32(0, false);
  if (bytes.length - 4 < n) throw new Error('invalid API response frame');
  let head;
  try {
    head = JSON.parse(utf8.decode(bytes.subarray(4, 4 + n)));
  } catch {
    throw new Error('invalid API response frame');
  }
  if (!head || typeof head !== 'object' || typeof head.status !== 'number') {
    throw new Error('invalid API response frame');
  }
  return {head, body: bytes.subarray(4 + n)};
}
