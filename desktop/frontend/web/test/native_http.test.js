import assert from 'node:assert/strict';
import {test} from 'node:test';

import {ApiClient} from '../src/api_client.js';
import {ApiError, CanceledError, CancelToken} from '../src/errors.js';
import {decodeFrame, encodeFrame} from '../src/frames.js';
import {createNativeHttpTransport} from '../src/native_http.js';
import {nativeHttp} from '../src/shell.js';

import {FakeShell, FakeTimers, flush} from './fake_shell.js';

const API = 'https://api.example.test';
const utf8 = new TextDecoder();

// Splits a request frame as the desktop reads it.
function readRequest(frame) {
  const view = new DataView(frame.buffer, frame.byteOffset, frame.byteLength);
  const n = view.getUint32(0, false);
  return {n, head: JSON.parse(utf8.decode(frame.subarray(4, 4 + n))), body: frame.subarray(4 + n)};
}

function reply(head, body = '') {
  const bytes = typeof body === 'string' ? new TextEncoder().encode(body) : body;
  return encodeFrame({statusText: '', headers: [], ...head}, bytes).buffer;
}

function setup({onRequest, timers} = {}) {
  const shell = new FakeShell();
  shell.on('desktop_api_request', onRequest ?? (() => reply({status: 200}, '{}')));
  const fallbackCalls = [];
  const transport = createNativeHttpTransport({
    native: nativeHttp(shell.scope(API)),
    fallback: async (config) => {
      fallbackCalls.push(config);
      return {data: 'web', status: 200, statusText: 'OK', headers: {}, config};
    },
    location: {href: 'http://app.local/projects'},
    timers: timers ?? globalThis,
  });
  return {shell, transport, fallbackCalls, client: new ApiClient({baseURL: API, transport})};
}

test('request frames carry the head length in bytes, then exactly the body', async () => {
  const form = new FormData();
  form.append('field', 'välue');
  const cases = [
    {name: 'no body', data: undefined, hasBody: false, body: ''},
    {name: 'empty text is a body', data: '', hasBody: true, body: ''},
    {name: 'text as UTF-8', data: 'grüße ✓', hasBody: true, body: 'grüße ✓'},
    {
      name: 'bytes unchanged',
      data: new Uint8Array([0, 255, 10]),
      hasBody: true,
      bytes: [0, 255, 10]
    },
    {name: 'url-encoded form', data: new URLSearchParams({a: 'b c'}), hasBody: true, body: 'a=b+c'},
    {name: 'multipart form', data: form, hasBody: true, multipart: true},
  ];
  for (const c of cases) {
    let seen;
    const {transport} = setup({
      onRequest: (frame) => {
        seen = readRequest(frame);
        return reply({status: 200});
      },
    });
    await transport({
      url: `${API}/api/things/ü`,
      method: 'post',
      headers: {'X-Name': 'ä', 'X-Num': 7, 'X-Null': null, 'X-False': false, 'X-Undef': undefined},
      data: c.data,
      validateStatus: () => true,
    });
    const headJson = JSON.stringify(seen.head);
    assert.equal(seen.n, new TextEncoder().encode(headJson).length, c.name);
    assert.equal(seen.head.hasBody, c.hasBody, c.name);
    assert.equal(seen.head.method, 'POST', c.name);
    assert.equal(seen.head.url, `${API}/api/things/%C3%BC`, c.name);
    assert.equal(seen.head.timeoutMs, null, c.name);
    assert.match(seen.head.id, /^[0-9a-z]+-[0-9a-z]+-[0-9a-z]*$/, c.name);
    const names = seen.head.headers.map(([n]) => n);
    assert.deepEqual(names.slice(0, 2), ['X-Name', 'X-Num'], c.name);
    assert.deepEqual(seen.head.headers.slice(0, 2), [['X-Name', 'ä'], ['X-Num', '7']], c.name);
    assert.ok(
        !names.includes('X-Null') && !names.includes('X-False') && !names.includes('X-Undef'),
        c.name);
    if (c.bytes) assert.deepEqual([...seen.body], c.bytes, c.name);
    if (c.body !== undefined) assert.equal(utf8.decode(seen.body), c.body, c.name);
    if (c.multipart) {
      const type = seen.head.headers.find(([n]) => n.toLowerCase() === 'content-type')[1];
      assert.match(type, /^multipart\/form-data; boundary=/, c.name);
      const boundary = type.split('boundary=')[1];
      assert.ok(utf8.decode(seen.body).includes(boundary), c.name);
      assert.ok(utf8.decode(seen.body).includes('välue'), c.name);
    }
  }
});

test('method defaults to GET and a time-out of 0 is none', async () => {
  let head;
  const {transport} = setup({
    onRequest: (frame) => {
      head = readRequest(frame).head;
      return reply({status: 200});
    },
  });
  await transport({url: `${API}/api/x/`, timeout: 0});
  assert.equal(head.method, 'GET');
  assert.equal(head.timeoutMs, null);
  await transport({url: `${API}/api/x/`, timeout: 2500});
  assert.equal(head.timeoutMs, 2500);
});

test(
    'only credentialed requests to the API origin under /api/ or /auth/ use the bridge',
    async () => {
      const cases = [
        {url: `${API}/api/users/`, native: true},
        {url: `${API}/auth/session/`, native: true},
        {url: '/api/relative/', native: false, why: 'resolves against the app origin'},
        {url: `${API}/api`, native: false},
        {url: `${API}/auth`, native: false},
        {url: `${API}/apix/`, native: false},
        {url: 'https://api.example.test:8443/api/x/', native: false},
        {url: 'https://storage.example.test/api/x/', native: false},
        {url: `${API}/api/users/`, withCredentials: false, native: false},
      ];
      for (const c of cases) {
        const {shell, transport, fallbackCalls} = setup();
        await transport({url: c.url, withCredentials: c.withCredentials});
        assert.equal(shell.callsOf('desktop_api_request').length, c.native ? 1 : 0, c.url);
        assert.equal(fallbackCalls.length, c.native ? 0 : 1, c.url);
      }
    });

test('reply frames become responses', async () => {
  const cases = [
    {
      name: 'JSON body through the client, multi-byte head',
      head: {status: 201, statusText: 'Créé', headers: [['Content-Type', 'application/json']]},
      body: '{"name":"Zoë"}',
      check: (r) => {
        assert.equal(r.status, 201);
        assert.equal(r.statusText, 'Créé');
        assert.deepEqual(r.data, {name: 'Zoë'});
        assert.equal(r.headers['content-type'], 'application/json');
      },
    },
    {
      name: 'empty body',
      head: {status: 204},
      body: '',
      check: (r) => assert.equal(r.data, ''),
    },
    {
      name: 'a repeated header keeps the later value',
      head: {status: 200, headers: [['Set-Cookie', 'a=1'], ['set-cookie', 'b=2']]},
      body: 'ok',
      check: (r) => assert.equal(r.headers['set-cookie'], 'b=2'),
    },
    {
      name: 'array buffer is a copy of the body bytes',
      head: {status: 200},
      body: new Uint8Array([1, 2, 3, 250]),
      config: {responseType: 'arraybuffer'},
      check: (r) => {
        assert.ok(r.data instanceof ArrayBuffer);
        assert.deepEqual([...new Uint8Array(r.data)], [1, 2, 3, 250]);
      },
    },
    {
      name: 'blob typed by the reply\'s content type',
      head: {status: 200, headers: [['content-type', 'image/png']]},
      body: new Uint8Array([137, 80]),
      config: {responseType: 'blob'},
      check: async (r) => {
        assert.equal(r.data.type, 'image/png');
        assert.deepEqual([...new Uint8Array(await r.data.arrayBuffer())], [137, 80]);
      },
    },
  ];
  for (const c of cases) {
    const {client} = setup({onRequest: () => reply(c.head, c.body)});
    const response = await client.request({url: '/api/x/', ...(c.config ?? {})});
    await c.check(response);
  }
});

test('statuses the validator rejects fail with the response', async () => {
  for (const [status, code] of [
           [404, 'ERR_BAD_REQUEST'],
           [500, 'ERR_BAD_RESPONSE'],
           [503, 'ERR_BAD_RESPONSE'],
  ]) {
    const {client} = setup({onRequest: () => reply({status}, '{"detail":"x"}')});
    const error = await client.get('/api/x/').then(
        () => assert.fail('resolved'),
        (e) => e,
    );
    assert.ok(error instanceof ApiError);
    assert.equal(error.message, `Request failed with status code ${status}`);
    assert.equal(error.code, code);
    assert.equal(error.response.status, status);
    assert.deepEqual(error.response.data, {detail: 'x'});
  }
});

test('desktop error texts become the client\'s errors', async () => {
  const own = new ApiError('own', 'ERR_OWN');
  const cases = [
    {rejection: 'API request canceled', check: (e) => assert.ok(e instanceof CanceledError)},
    {
      rejection: 'API request timed out',
      timeout: 900,
      check: (e) => {
        assert.equal(e.message, 'timeout of 900ms exceeded');
        assert.equal(e.code, 'ECONNABORTED');
      },
    },
    {
      rejection: 'API URL is not allowed',
      check: (e) => {
        assert.equal(e.message, 'API URL is not allowed');
        assert.equal(e.code, 'ERR_NETWORK');
      },
    },
    {rejection: own, check: (e) => assert.equal(e, own)},
  ];
  for (const c of cases) {
    const timers = new FakeTimers();
    const {transport} = setup({onRequest: () => Promise.reject(c.rejection), timers});
    const error = await transport({url: `${API}/api/x/`, timeout: c.timeout})
                      .then(
                          () => assert.fail('resolved'),
                          (e) => e,
                      );
    c.check(error);
    assert.equal(timers.pending.length, 0, 'the page\'s timer is cleared');
  }
});

test('reply frames arrive in every form a shell can carry bytes in', async () => {
  const frame = new Uint8Array(reply({status: 200, headers: [['x-k', 'v']]}, 'body ✓'));
  const forms = {
    arrayBuffer: frame.buffer,
    uint8Array: frame,
    byteArray: [...frame],
    binaryObject: {bytes: [...frame], subtype: null},
    base64: btoa(String.fromCharCode(...frame)),
  };
  for (const [name, value] of Object.entries(forms)) {
    const {transport} = setup({onRequest: () => value});
    const response = await transport({url: `${API}/api/x/`});
    assert.equal(response.data, 'body ✓', name);
    assert.equal(response.headers['x-k'], 'v', name);
  }
});

test('a reply that is no frame fails the request', async () => {
  for (const bad
           of [new Uint8Array([0, 0]), new Uint8Array([0, 0, 0, 9, 123]), 'not base64!', null,
               {}]) {
    const {transport} = setup({onRequest: () => bad});
    await assert.rejects(
        transport({url: `${API}/api/x/`}), {message: 'invalid API response frame'});
  }
});

test('an abort while the bridge works settles at once and cancels once', async () => {
  const controller = new AbortController();
  let finish;
  const {shell, transport} = setup({
    onRequest: () => new Promise((resolve) => {
      finish = () => resolve(reply({status: 200}, 'late'));
    }),
  });
  const pending = transport({url: `${API}/api/slow/`, signal: controller.signal});
  await flush();
  controller.abort();
  await assert.rejects(pending, (e) => e instanceof CanceledError);
  finish();
  await flush();
  const cancels = shell.callsOf('desktop_api_cancel');
  assert.equal(cancels.length, 1);
  const id = readRequest(shell.callsOf('desktop_api_request')[0].args).head.id;
  assert.deepEqual(cancels[0].args, {id});
});

test('a cancel token used mid-flight cancels the desktop request', async () => {
  const source = CancelToken.source();
  const {shell, transport} = setup({onRequest: () => new Promise(() => {})});
  const pending = transport({url: `${API}/api/slow/`, cancelToken: source.token});
  await flush();
  source.cancel('user left');
  await assert.rejects(pending, (e) => e instanceof CanceledError && e.message === 'user left');
  await flush();
  assert.equal(shell.callsOf('desktop_api_cancel').length, 1);
});

test('a request already cancelled invokes no command', async () => {
  const controller = new AbortController();
  controller.abort();
  const source = CancelToken.source();
  source.cancel('gone');
  for (const config of [{signal: controller.signal}, {cancelToken: source.token}]) {
    const {shell, transport} = setup();
    await assert.rejects(transport({url: `${API}/api/x/`, data: 'body', ...config}), CanceledError);
    assert.equal(shell.calls.length, 0);
  }
});

test('the page\'s own time-out fails the request and cancels it on the desktop', async () => {
  const timers = new FakeTimers();
  const {shell, transport} = setup({onRequest: () => new Promise(() => {}), timers});
  const pending = transport({url: `${API}/api/slow/`, timeout: 50});
  await flush();
  timers.advance(49);
  assert.equal(shell.callsOf('desktop_api_cancel').length, 0);
  timers.advance(1);
  await assert.rejects(pending, {message: 'timeout of 50ms exceeded', code: 'ECONNABORTED'});
  await flush();
  assert.equal(shell.callsOf('desktop_api_cancel').length, 1);
});

test('decodeFrame reads the body after the announced head', () => {
  const frame =
      encodeFrame({status: 200, statusText: 'ü', headers: []}, new TextEncoder().encode('tail'));
  const {head, body} = decodeFrame(frame);
  assert.equal(head.statusText, 'ü');
  assert.equal(utf8.decode(body), 'tail');
});
