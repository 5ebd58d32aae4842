import assert from 'node:assert/strict';
import {test} from 'node:test';

import {CLOSED, CONNECTING, createEventStream, NativeEventStream, OPEN} from '../src/event_stream.js';
import {nativeHttp} from '../src/shell.js';

import {FakeShell, FakeTimers, flush} from './fake_shell.js';

const API = 'https://api.example.test';
const STREAM_URL = `${API}/api/events/`;
const SSE_HEAD = {
  type: 'head',
  status: 200,
  statusText: 'OK',
  headers: [['Content-Type', 'text/event-stream']]
};

// A stream on a fake shell; `connection(i)` gives the i-th desktop_api_stream
// call with its channel, and `log` the events the page saw.
async function open({onStream} = {}) {
  const shell = new FakeShell();
  shell.on('desktop_api_stream', onStream ?? (() => new Promise(() => {})));
  const timers = new FakeTimers();
  const stream = new NativeEventStream(STREAM_URL, nativeHttp(shell.scope(API)), timers);
  const log = [];
  for (const type of ['open', 'error', 'message', 'update']) {
    stream.addEventListener(
        type, (e) => log.push({type, data: e.data, lastEventId: e.lastEventId, origin: e.origin}));
  }
  await flush();
  const connection = (i) => {
    const call = shell.callsOf('desktop_api_stream')[i];
    return {...call.args, send: (frame) => call.args.channel.onmessage(frame)};
  };
  return {shell, timers, stream, log, connection};
}

test('the stream request asks for an event stream with the last event id', async () => {
  const {stream, connection, timers} = await open();
  const first = connection(0);
  assert.deepEqual(first.request.headers, [
    ['Accept', 'text/event-stream'],
    ['Cache-Control', 'no-cache'],
  ]);
  assert.equal(first.request.method, 'GET');
  assert.equal(first.request.timeoutMs, null);
  assert.equal(first.request.url, STREAM_URL);
  assert.equal(JSON.stringify(first.channel), `"__CHANNEL__:${first.channel.id}"`);
  assert.equal(stream.readyState, CONNECTING);
  assert.equal(stream.withCredentials, true);

  // An id line without data still sets lastEventId, which the next
  // connection sends.
  first.send(SSE_HEAD);
  first.send({type: 'data', text: 'id: 42\n\n'});
  assert.equal(stream.lastEventId, '42');
  first.send({type: 'end'});
  timers.advance(3000);
  await flush();
  const second = connection(1);
  assert.notEqual(second.request.id, first.request.id);
  assert.deepEqual(second.request.headers.at(-1), ['Last-Event-ID', '42']);
  // The new connection starts from that id: an event without an id line keeps
  // it.
  second.send(SSE_HEAD);
  second.send({type: 'data', text: 'data: x\n\n'});
  assert.equal(stream.lastEventId, '42');
});

test('a head opens the stream only for a 200 event stream', async () => {
  const cases = [
    {status: 200, type: 'text/event-stream', opens: true},
    {status: 200, type: 'Text/Event-Stream; charset=utf-8', opens: true},
    {status: 200, name: 'content-TYPE', type: 'text/event-stream', opens: true},
    {status: 204, type: 'text/event-stream', opens: false},
    {status: 200, type: 'text/plain', opens: false},
    {status: 200, type: null, opens: false},
    {status: 500, type: 'text/event-stream', opens: false},
  ];
  for (const c of cases) {
    const {stream, log, connection, shell, timers} = await open();
    const headers = c.type === null ? [] : [[c.name ?? 'Content-Type', c.type]];
    connection(0).send({type: 'head', status: c.status, statusText: '', headers});
    const label = JSON.stringify(c);
    if (c.opens) {
      assert.equal(stream.readyState, OPEN, label);
      assert.deepEqual(log.map((e) => e.type), ['open'], label);
    } else {
      assert.equal(stream.readyState, CLOSED, label);
      assert.deepEqual(log.map((e) => e.type), ['error'], label);
      timers.advance(60000);
      await flush();
      assert.equal(shell.callsOf('desktop_api_stream').length, 1, `${label}: no reconnect`);
      assert.equal(shell.callsOf('desktop_api_cancel').length, 1, label);
    }
  }
});

test('events are cut from text chunks as the event-stream rules say', async () => {
  const cases = [
    {name: 'one event', chunks: ['data: hi\n\n'], messages: [['message', 'hi']]},
    {
      name: 'CR then LF in the next chunk is one line break',
      chunks: ['data: a\r', '\ndata: b\r\n\r\n'],
      messages: [['message', 'a\nb']]
    },
    {
      name: 'a lone CR ends a line',
      chunks: ['data: a\rdata: b\r\r', ': next\n'],
      messages: [['message', 'a\nb']]
    },
    {
      name: 'a CR that ends the text waits for the next chunk',
      chunks: ['data: a\r\r'],
      messages: []
    },
    {
      name: 'a line split mid-field',
      chunks: ['da', 'ta: lo', 'ng\n', '\n'],
      messages: [['message', 'long']]
    },
    {
      name: '\'data\' without colon appends an empty line',
      chunks: ['data\ndata: x\n\n'],
      messages: [['message', '\nx']]
    },
    {
      name: 'only one leading blank is removed',
      chunks: ['data:  two\n\n'],
      messages: [['message', ' two']]
    },
    {name: 'no blank after the colon', chunks: ['data:x\n\n'], messages: [['message', 'x']]},
    {name: 'comments are ignored', chunks: [': ping\n\n'], messages: []},
    {name: 'empty data buffer dispatches nothing', chunks: ['event: update\n\n'], messages: []},
    {
      name: 'named event type, then back to message',
      chunks: ['event: update\ndata: 1\n\ndata: 2\n\n'],
      messages: [['update', '1'], ['message', '2']]
    },
    {name: 'a leading BOM is dropped', chunks: ['\uFEFFdata: x\n\n'], messages: [['message', 'x']]},
    {
      name: 'a BOM in the second chunk is data',
      chunks: ['', '\uFEFFdata: x\n\n'],
      messages: [['message', 'x']]
    },
    {
      name: 'unknown fields are ignored',
      chunks: ['foo: bar\ndata: y\n\n'],
      messages: [['message', 'y']]
    },
    {
      name: 'an event left open at no blank line is not dispatched',
      chunks: ['data: pending\n'],
      messages: []
    },
    {
      name: 'multi-byte text passes whole',
      chunks: ['data: grüße ✓ 😀\n\n'],
      messages: [['message', 'grüße ✓ 😀']]
    },
  ];
  for (const c of cases) {
    const {log, connection} = await open();
    const conn = connection(0);
    conn.send(SSE_HEAD);
    for (const text of c.chunks) conn.send({type: 'data', text});
    const messages = log.filter((e) => e.type !== 'open').map((e) => [e.type, e.data]);
    assert.deepEqual(messages, c.messages, c.name);
  }
});

test('message events carry the last event id and the stream\'s origin', async () => {
  const {log, connection, stream} = await open();
  const conn = connection(0);
  conn.send(SSE_HEAD);
  conn.send({type: 'data', text: 'id: 7\ndata: a\n\nid: bad\0id\ndata: b\n\n'});
  const messages = log.filter((e) => e.type === 'message');
  assert.deepEqual(
      messages.map((m) => [m.data, m.lastEventId, m.origin]),
      [
        ['a', '7', API],
        ['b', '7', API],
      ],
  );
  assert.equal(stream.lastEventId, '7');
});

test('retry changes the reconnection delay only for all-digit values', async () => {
  for (const [value, delay] of [['5000', 5000], ['5s', 3000], ['', 3000], ['-1', 3000], ]) {
    const {connection, timers, shell} = await open();
    const conn = connection(0);
    conn.send(SSE_HEAD);
    conn.send({type: 'data', text: `retry: ${value}\n\n`});
    conn.send({type: 'end'});
    timers.advance(delay - 1);
    await flush();
    assert.equal(shell.callsOf('desktop_api_stream').length, 1, value);
    timers.advance(1);
    await flush();
    assert.equal(shell.callsOf('desktop_api_stream').length, 2, value);
  }
});

test(
    'an end frame or a failed command reconnects; frames of the old connection are ignored',
    async () => {
      for (const ending of ['end', 'rejection']) {
        let reject;
        const {stream, log, connection, timers, shell} = await open({
          onStream: () => new Promise((_, r) => {
            reject = r;
          }),
        });
        const first = connection(0);
        first.send(SSE_HEAD);
        if (ending === 'end')
          first.send({type: 'end'});
        else
          reject('API stream failed');
        await flush();
        assert.equal(stream.readyState, CONNECTING, ending);
        assert.deepEqual(log.map((e) => e.type), ['open', 'error'], ending);
        timers.advance(3000);
        await flush();
        assert.equal(shell.callsOf('desktop_api_stream').length, 2, ending);
        first.send({type: 'data', text: 'data: stale\n\n'});
        const second = connection(1);
        second.send(SSE_HEAD);
        second.send({type: 'data', text: 'data: fresh\n\n'});
        assert.deepEqual(
            log.filter((e) => e.type === 'message').map((e) => e.data),
            ['fresh'],
            ending,
        );
      }
    });

test('closing cancels the current request and stops reconnecting', async () => {
  const {stream, connection, timers, shell} = await open();
  const first = connection(0);
  stream.close();
  await flush();
  assert.equal(stream.readyState, CLOSED);
  assert.deepEqual(shell.callsOf('desktop_api_cancel')[0].args, {id: first.request.id});
  first.send(SSE_HEAD);
  first.send({type: 'end'});
  timers.advance(10000);
  await flush();
  assert.equal(shell.callsOf('desktop_api_stream').length, 1);

  // Closing from an error handler during a reconnect ends it for good.
  const other = await open();
  other.stream.addEventListener('error', () => other.stream.close());
  other.connection(0).send({type: 'end'});
  other.timers.advance(10000);
  await flush();
  assert.equal(other.shell.callsOf('desktop_api_stream').length, 1);
  assert.equal(other.timers.pending.length, 0);
});

test('a handler that closes the stream stops the parse', async () => {
  const {stream, log, connection} = await open();
  stream.addEventListener('message', () => stream.close());
  const conn = connection(0);
  conn.send(SSE_HEAD);
  conn.send({type: 'data', text: 'data: 1\n\ndata: 2\n\n'});
  assert.deepEqual(log.filter((e) => e.type === 'message').map((e) => e.data), ['1']);
});

test('the on-handlers fire like the web view\'s own object', async () => {
  const {stream, connection} = await open();
  const seen = [];
  stream.onopen = () => seen.push('open');
  stream.onmessage = (e) => seen.push(`message:${e.data}`);
  const conn = connection(0);
  conn.send(SSE_HEAD);
  conn.send({type: 'data', text: 'data: z\n\n'});
  assert.deepEqual(seen, ['open', 'message:z']);
});

test('the factory picks the native stream only where the bridge serves', () => {
  class WebEventSource {
    constructor(url, options) {
      this.url = url;
      this.options = options;
    }
  }
  const cases = [
    {native: true, credentials: true, url: STREAM_URL, expectNative: true},
    {native: true, credentials: false, url: STREAM_URL, expectNative: false},
    {native: true, credentials: true, url: 'https://other.test/api/events/', expectNative: false},
    {native: true, credentials: true, url: `${API}/events/`, expectNative: false},
    {native: false, credentials: true, url: STREAM_URL, expectNative: false},
  ];
  for (const c of cases) {
    const shell = new FakeShell();
    const scope = c.native ? shell.scope(API) : {location: {href: 'http://app.local/'}};
    scope.EventSource = WebEventSource;
    const stream = createEventStream(c.url, {withCredentials: c.credentials}, scope);
    assert.equal(stream instanceof NativeEventStream, c.expectNative, JSON.stringify(c));
    if (stream instanceof NativeEventStream) stream.close();
  }
});
