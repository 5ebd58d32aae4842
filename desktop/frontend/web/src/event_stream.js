// A server event stream read through the desktop's native bridge
// (`desktop_api_stream` and a shell channel), with the surface of the web
// view's own event-stream object. The bridge hands over the body as text
// chunks; this side cuts them into lines and events as the HTML standard's
// event-stream interpretation does.

import {eligibleUrl} from './native_http.js';
import {nextRequestId} from './request_id.js';
import {nativeHttp} from './shell.js';

export const CONNECTING = 0;
export const OPEN = 1;
export const CLOSED = 2;

function messageEvent(type, init) {
  if (typeof MessageEvent === 'function') return new MessageEvent(type, init);
  const event = new Event(type);
  Object.assign(event, init);
  return event;
}

export class NativeEventStream extends EventTarget {
  // native: {apiOrigin, core}; timers: setTimeout/clearTimeout (injectable).
  constructor(url, native, timers = globalThis) {
    super();
    this.url = url;
    this.native = native;
    this.timers = timers;
    this.readyState = CONNECTING;
    this.withCredentials = true;
    this.lastEventId = '';
    this.retry = 3000;
    this.requestId = null;
    this.reconnectTimer = null;
    this.onopen = null;
    this.onerror = null;
    this.onmessage = null;
    this.connect();
  }

  get CONNECTING() {
    return CONNECTING;
  }
  get OPEN() {
    return OPEN;
  }
  get CLOSED() {
    return CLOSED;
  }

  dispatchEvent(event) {
    const handler = this[`on${event.type}`];
    const result = super.dispatchEvent(event);
    if (typeof handler === 'function') handler.call(this, event);
    return result;
  }

  connect() {
    const id = nextRequestId();
    this.requestId = id;
    this.text = '';
    this.bomChecked = false;
    this.eventType = '';
    this.data = '';
    this.idBuffer = this.lastEventId;
    const headers = [
      ['Accept', 'text/event-stream'],
      ['Cache-Control', 'no-cache'],
    ];
    if (this.lastEventId !== '') headers.push(['Last-Event-ID', this.lastEventId]);
    const channel = new this.native.core.Channel();
    const current = () => this.requestId === id && this.readyState !== CLOSED;
    channel.onmessage = (frame) => {
      if (current()) this.onFrame(frame);
    };
    Promise.resolve()
        .then(
            () => this.native.core.invoke('desktop_api_stream', {
              request: {id, url: this.url, method: 'GET', headers, timeoutMs: null},
              channel,
            }),
            )
        .catch(() => {
          if (current()) this.reconnect();
        });
  }

  onFrame(frame) {
    if (frame?.type === 'head') {
      const pair = (Array.isArray(frame.headers) ? frame.headers : [])
                       .find(
                           (p) => Array.isArray(p) && String(p[0]).toLowerCase() === 'content-type',
                       );
      const type = pair ? String(pair[1]) : '';
      if (frame.status !== 200 || !type.toLowerCase().startsWith('text/event-stream')) {
        this.close();
        this.dispatchEvent(new Event('error'));
        return;
      }
      this.readyState = OPEN;
      this.dispatchEvent(new Event('open'));
      return;
    }
    if (frame?.type === 'data') {
      this.text += typeof frame.text === 'string' ? frame.text : '';
      this.parse();
      return;
    }
    this.reconnect();
  }

  reconnect() {
    if (this.readyState === CLOSED) return;
    this.requestId = null;
    this.readyState = CONNECTING;
    this.dispatchEvent(new Event('error'));
    if (this.readyState === CLOSED) return;
    this.reconnectTimer = this.timers.setTimeout(() => {
      this.reconnectTimer = null;
      if (this.readyState !== CLOSED) this.connect();
    }, this.retry);
  }

  close() {
    this.readyState = CLOSED;
    if (this.reconnectTimer !== null) {
      this.timers.clearTimeout(this.reconnectTimer);
      this.reconnectTimer = null;
    }
    const id = this.requestId;
    this.requestId = null;
    if (id !== null) {
      Promise.resolve()
          .then(() => this.native.core.invoke('desktop_api_cancel', {id}))
          .catch(() => {});
    }
  }

  parse() {
    if (!this.bomChecked && this.text.length > 0) {
      this.bomChecked = true;
      if (this.text.charCodeAt(0) === 0xfeff) this.text = this.text.slice(1);
    }
    let start = 0;
    const text = this.text;
    while (this.readyState !== CLOSED) {
      let end = start;
      while (end < text.length && text[end] !== '\r' && text[end] !== '\n') end += 1;
      if (end >= text.length) break;
      // A CR that ends the text may be the first half of CR LF.
      if (text[end] === '\r' && end + 1 >= text.length) break;
      const line = text.slice(start, end);
      start = end + (text[end] === '\r' && text[end + 1] === '\n' ? 2 : 1);
      this.line(line);
    }
    this.text = this.readyState === CLOSED ? '' : text.slice(start);
  }

  line(line) {
    if (line === '') {
      this.dispatchMessage();
      return;
    }
    if (line.startsWith(':')) return;
    const colon = line.indexOf(':');
    const field = colon < 0 ? line : line.slice(0, colon);
    let value = colon < 0 ? '' : line.slice(colon + 1);
    if (value.startsWith(' ')) value = value.slice(1);
    switch (field) {
      case 'event':
        this.eventType = value;
        break;
      case 'data':
        this.data += `${value}\n`;
        break;
      case 'id':
        if (!value.includes('\0')) this.idBuffer = value;
        break;
      case 'retry':
        if (/^[0-9]+$/.test(value)) this.retry = Number(value);
        break;
      default:
        break;
    }
  }

  dispatchMessage() {
    this.lastEventId = this.idBuffer;
    if (this.data === '') {
      this.eventType = '';
      return;
    }
    const data = this.data.endsWith('\n') ? this.data.slice(0, -1) : this.data;
    const type = this.eventType || 'message';
    this.eventType = '';
    this.data = '';
    let origin = '';
    try {
      origin = new URL(this.url).origin;
    } catch {
      origin = '';
    }
    this.dispatchEvent(messageEvent(type, {data, lastEventId: this.lastEventId, origin}));
  }
}

// The event-stream factory of the page: the native stream when the bridge is
// there, credentials are asked for and the URL is one the bridge serves; the
// web view's own object otherwise.
export function createEventStream(url, options = {}, scope = globalThis) {
  const native = nativeHttp(scope);
  const absolute = new URL(url, scope.location?.href);
  if (native && options.withCredentials && eligibleUrl(absolute, native.apiOrigin)) {
    return new NativeEventStream(absolute.href, native);
  }
  return new scope.EventSource(url, options);
}
