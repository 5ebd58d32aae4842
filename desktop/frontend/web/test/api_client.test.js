import assert from 'node:assert/strict';
import {test} from 'node:test';

import {ApiClient} from '../src/api_client.js';
import {ApiError} from '../src/errors.js';

const BASE = 'https://api.example.test/';

// A transport answering by URL from a script of statuses, recording calls.
function scripted(script) {
  const calls = [];
  const transport = async (config) => {
    calls.push(config);
    const path = new URL(config.url).pathname;
    const next = script[path]?.shift();
    await new Promise((resolve) => setImmediate(resolve));
    const status = next ?? 200;
    const response =
        {data: JSON.stringify({path, status}), status, statusText: '', headers: {}, config};
    if (!config.validateStatus(status)) {
      throw new ApiError(
          `Request failed with status code ${status}`, 'ERR_BAD_REQUEST', config, response);
    }
    return response;
  };
  return {calls, transport};
}

const paths = (calls) => calls.map((c) => `${c.method} ${new URL(c.url).pathname}`);

test('a 401 refreshes the session once and repeats the request', async () => {
  const {calls, transport} = scripted({'/api/me/': [401, 200]});
  const client = new ApiClient({baseURL: BASE, transport});
  const response = await client.get('/api/me/');
  assert.deepEqual(response.data, {path: '/api/me/', status: 200});
  assert.deepEqual(paths(calls), ['GET /api/me/', 'POST /api/auth/refresh/', 'GET /api/me/']);
  const refresh = calls[1];
  assert.equal(refresh.data, undefined);
  assert.equal(refresh.withCredentials, true);
});

test('concurrent 401s share one refresh', async () => {
  const {calls, transport} = scripted({'/api/a/': [401], '/api/b/': [401], '/api/c/': [401]});
  const client = new ApiClient({baseURL: BASE, transport});
  await Promise.all([client.get('/api/a/'), client.get('/api/b/'), client.get('/api/c/')]);
  assert.equal(paths(calls).filter((p) => p.endsWith('/api/auth/refresh/')).length, 1);
});

test('refresh outcomes decide which error the caller gets', async () => {
  const cases = [
    {refresh: 401, expect: 'first'},
    {refresh: 403, expect: 'first'},
    {refresh: 500, expect: 'refresh'},
  ];
  for (const c of cases) {
    const {transport} = scripted({'/api/me/': [401], '/api/auth/refresh/': [c.refresh]});
    const client = new ApiClient({baseURL: BASE, transport});
    const error = await client.get('/api/me/')
                      .then(
                          () => assert.fail('resolved'),
                          (e) => e,
                      );
    const url = new URL(error.config.url).pathname;
    assert.equal(url, c.expect === 'first' ? '/api/me/' : '/api/auth/refresh/', JSON.stringify(c));
  }
});

test('a request is retried at most once and the refresh itself never', async () => {
  const twice = scripted({'/api/me/': [401, 401]});
  await assert.rejects(new ApiClient({baseURL: BASE, transport: twice.transport}).get('/api/me/'), {
    message: 'Request failed with status code 401',
  });
  assert.deepEqual(paths(twice.calls), ['GET /api/me/', 'POST /api/auth/refresh/', 'GET /api/me/']);

  const self = scripted({'/api/auth/refresh/': [401]});
  await assert.rejects(
      new ApiClient({baseURL: BASE, transport: self.transport}).post('/api/auth/refresh/'));
  assert.equal(self.calls.length, 1);
});

test('object bodies go out as JSON; text and forms unchanged', async () => {
  const {calls, transport} = scripted({});
  const client = new ApiClient({baseURL: BASE, transport});
  await client.post('/api/x/', {a: 1});
  await client.post('/api/x/', 'raw', {headers: {'content-type': 'text/plain'}});
  await client.post('/api/x/', {b: 2}, {headers: {'Content-Type': 'application/vnd.k+json'}});
  assert.equal(calls[0].data, '{"a":1}');
  assert.equal(calls[0].headers['Content-Type'], 'application/json');
  assert.equal(calls[1].data, 'raw');
  assert.deepEqual(calls[1].headers, {'content-type': 'text/plain'});
  assert.equal(calls[2].headers['Content-Type'], 'application/vnd.k+json');
  assert.equal(calls[0].url, 'https://api.example.test/api/x/');
});
