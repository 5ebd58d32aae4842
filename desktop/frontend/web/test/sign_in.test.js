import assert from 'node:assert/strict';
import {test} from 'node:test';

import {ApiClient, CLOUD_PATIENT_MS, CLOUD_READ_MS} from '../src/api_client.js';
import {ApiError, cloudUnreachable, timeoutError, UNREACHABLE, unreachableDetail, unreachableText} from '../src/errors.js';
import {currentUser, isPublicPath, SIGN_OUT_UNCONFIRMED_TEXT, SIGN_OUT_UNRECORDED_TEXT, SIGNED_OUT_PARAM, SIGNED_OUT_UNCONFIRMED, SIGNED_OUT_UNRECORDED, signedOutNotice, signInError, startSignIn, webSignOut} from '../src/sign_in.js';

import {FakeShell} from './fake_shell.js';

const API = 'https://api.example.test';
const loc = (href) => {
  const u = new URL(href);
  return {href: u.href, pathname: u.pathname, search: u.search};
};

test('the sign-in card sends the user back to a sensible place', async () => {
  const cases = [
    {name: 'public page', page: 'http://app.local/sign-in', desktop: true, returnTo: '/'},
    {
      name: 'public page, final slash',
      page: 'http://app.local/login/',
      desktop: false,
      returnTo: '/'
    },
    {
      name: 'private page keeps path and query',
      page: 'http://app.local/acme/projects/p1?tab=runs',
      desktop: false,
      returnTo: '/acme/projects/p1?tab=runs'
    },
    {
      name: 'desktop: a full target is cut to path and query',
      page: 'http://app.local/login',
      target: 'https://web.example.test/acme/projects/p1?x=1#h',
      desktop: true,
      returnTo: '/acme/projects/p1?x=1'
    },
    {
      name: 'browser: the target is sent whole',
      page: 'http://app.local/login',
      target: 'https://web.example.test/acme',
      desktop: false,
      returnTo: 'https://web.example.test/acme'
    },
  ];
  for (const c of cases) {
    const shell = new FakeShell();
    const navigated = [];
    const url = await startSignIn({
      apiBase: API,
      target: c.target,
      location: loc(c.page),
      bridge: c.desktop ? {invoke: (cmd, args) => shell.invoke(cmd, args)} : null,
      navigate: (u) => navigated.push(u),
    });
    const parsed = new URL(url);
    assert.equal(parsed.origin + parsed.pathname, `${API}/api/auth/sign-in/`, c.name);
    assert.equal(parsed.searchParams.get('return_to'), c.returnTo, c.name);
    assert.equal(parsed.searchParams.get('return_origin'), 'http://app.local', c.name);
    if (c.desktop) {
      assert.equal(parsed.searchParams.get('desktop'), '1', c.name);
      assert.deepEqual(shell.calls, [{cmd: 'open_in_browser', args: {url}}], c.name);
      assert.deepEqual(navigated, [], c.name);
    } else {
      assert.equal(parsed.searchParams.get('desktop'), null, c.name);
      assert.deepEqual(navigated, [url], c.name);
    }
  }
});

test('sign-in failures are logged and change nothing', async () => {
  const errors = [];
  const log = {error: (...a) => errors.push(a[0])};
  const navigated = [];
  const opened = await startSignIn({
    apiBase: API,
    location: loc('http://app.local/acme'),
    bridge: {invoke: () => Promise.reject('scheme not allowed: file')},
    navigate: (u) => navigated.push(u),
    log,
  });
  assert.equal(opened, null);
  const bad = await startSignIn({
    apiBase: 'not a url',
    location: loc('http://app.local/'),
    bridge: null,
    navigate: (u) => navigated.push(u),
    log
  });
  assert.equal(bad, null);
  assert.deepEqual(errors, [
    'desktop open_in_browser failed; cannot complete sign-in',
    'could not build sign-in URL from base'
  ]);
  assert.deepEqual(navigated, []);
});

test('the sign-up page\'s option returns to the current page and names no origin', async () => {
  const navigated = [];
  const url = await startSignIn({
    apiBase: API,
    card: false,
    location: loc('http://app.local/sign-up?plan=team'),
    bridge: null,
    navigate: (u) => navigated.push(u)
  });
  const parsed = new URL(url);
  assert.equal(parsed.searchParams.get('return_to'), '/sign-up?plan=team');
  assert.equal(parsed.searchParams.get('return_origin'), null);
});

test('public paths and sign-in errors', () => {
  for (const [path, expected] of [
           ['/', true], ['/docs/', true], ['/accounts/set-password', true], ['/acme', false],
           ['/login/x', false]]) {
    assert.equal(isPublicPath(path), expected, path);
  }
  assert.equal(signInError('?code=1'), null);
  assert.deepEqual(
      signInError('?error=access_denied'),
      {title: 'Sign-in didn\'t complete', detail: 'Please try again. (access_denied)'});
  assert.deepEqual(
      signInError('?error=x&error_description=You%20cancelled'),
      {title: 'Sign-in didn\'t complete', detail: 'You cancelled'});
});

test('the web sign-out runs in order and ignores a failed web-data reset', async () => {
  const order = [];
  const api = {
    get: async (url, config) => {
      order.push(`GET ${url} ${config.timeout}`);
      assert.equal(config.validateStatus(403), true, 'any status is accepted');
      return {data: {csrf_token: 'c1'}};
    },
    post: async (url, data, config) => {
      order.push(`POST ${url} ${config.headers['X-CSRFTOKEN']} ${config.timeout}`);
    },
  };
  const managed = {signOut: async () => (order.push('managed sign-out'), true)};
  const bridge = {
    invoke: async (cmd) => {
      order.push(cmd);
      throw 'no main webview window';
    }
  };
  const log = {warn: () => {}};
  await webSignOut({managed, api, bridge, log, replace: (p) => order.push(`replace ${p}`)});
  // The desktop hears that the sign-out began before anything is waited for;
  // its refusal stops nothing.
  assert.deepEqual(order, [
    'desktop_begin_sign_out', 'managed sign-out', `GET /api/auth/get-csrf-token/ ${CLOUD_READ_MS}`,
    `POST /api/auth/sign-out/ c1 ${CLOUD_READ_MS}`, 'desktop_clear_web_data', 'replace /login'
  ]);
});

test(
    'a sign-out the cloud does not confirm still clears the web data and lands on the login page with its notice',
    async () => {
      const unconfirmed = `/login?${SIGNED_OUT_PARAM}=${SIGNED_OUT_UNCONFIRMED}`;
      const ok = {data: {csrf_token: 'c1'}};
      const cases = [
        {name: 'no token', get: async () => ({data: {}}), posts: 0},
        {
          name: 'csrf read times out',
          get: async (u, c) => Promise.reject(timeoutError(c, c.timeout)),
          posts: 0
        },
        {
          name: 'csrf answered 503',
          get: async () => ({status: 503, data: 'unavailable'}),
          posts: 0
        },
        {
          name: 'post refused',
          get: async () => ok,
          post: async () => Promise.reject(
              new ApiError('Request failed with status code 503', 'ERR_BAD_RESPONSE')),
          posts: 1
        },
        {
          name: 'managed clean-up got no answer',
          managedAnswered: false,
          get: async () => ok,
          posts: 0,
          gets: 0
        },
        {
          name: 'managed sign-out threw',
          managedThrows: true,
          get: async () => ok,
          posts: 0,
          gets: 0
        },
      ];
      for (const c of cases) {
        const calls = [];
        const api = {
          get: async (...a) => (calls.push('get'), c.get(...a)),
          post: async (...a) => (calls.push('post'), c.post ? c.post(...a) : {}),
        };
        const managed = {
          signOut: async () => {
            if (c.managedThrows) throw new Error('boom');
            return c.managedAnswered ?? true;
          }
        };
        const invoked = [];
        const bridge = {invoke: async (cmd) => invoked.push(cmd)};
        let landed = null;
        await webSignOut(
            {managed, api, bridge, log: {warn: () => {}}, replace: (p) => (landed = p)});
        assert.equal(landed, unconfirmed, c.name);
        assert.deepEqual(invoked, ['desktop_begin_sign_out', 'desktop_clear_web_data'], c.name);
        assert.equal(calls.filter((k) => k === 'post').length, c.posts, c.name);
        if (c.gets !== undefined)
          assert.equal(calls.filter((k) => k === 'get').length, c.gets, c.name);
      }
      assert.equal(
          signedOutNotice(`?${SIGNED_OUT_PARAM}=${SIGNED_OUT_UNCONFIRMED}`),
          SIGN_OUT_UNCONFIRMED_TEXT);
      assert.equal(signedOutNotice(''), null);
      assert.equal(signedOutNotice(`?${SIGNED_OUT_PARAM}=other`), null);
    });

test(
    'a sign-out the desktop could not record asks the server nothing and says the session there may stay open',
    async () => {
      const calls = [];
      const api = {
        get: async () => (calls.push('get'), {data: {csrf_token: 'c1'}}),
        post: async () => (calls.push('post'), {}),
      };
      const managed = {signOut: async () => (calls.push('managed sign-out'), true)};
      const bridge = {
        invoke: async (cmd) => (calls.push(cmd), cmd === 'desktop_begin_sign_out' ? {recorded: false} : null)
      };
      let landed = null;
      await webSignOut({managed, api, bridge, log: {warn: () => {}}, replace: (p) => (landed = p)});
      assert.deepEqual(
          calls, ['desktop_begin_sign_out', 'managed sign-out', 'desktop_clear_web_data']);
      assert.equal(landed, `/login?${SIGNED_OUT_PARAM}=${SIGNED_OUT_UNRECORDED}`);
      assert.equal(signedOutNotice(`?${SIGNED_OUT_PARAM}=${SIGNED_OUT_UNRECORDED}`),
                   SIGN_OUT_UNRECORDED_TEXT);
      // A recorded sign-out goes on to the server as before.
      calls.length = 0;
      bridge.invoke = async (cmd) => (calls.push(cmd), cmd === 'desktop_begin_sign_out' ? {recorded: true} : null);
      await webSignOut({managed, api, bridge, log: {warn: () => {}}, replace: (p) => (landed = p)});
      assert.deepEqual(calls, [
        'desktop_begin_sign_out', 'managed sign-out', 'get', 'post', 'desktop_clear_web_data'
      ]);
      assert.equal(landed, '/login');
    });

test(
    'the signed-in user: a refusal is no user, a cloud that does not answer is a failure',
    async () => {
      const reply = (status, data) => (config) => {
        const response = {data: JSON.stringify(data), status, statusText: '', headers: {}, config};
        if (status >= 400)
          throw new ApiError(`status ${status}`, 'ERR_BAD_REQUEST', config, response);
        return response;
      };
      const cases = [
        {
          name: 'signed in',
          answer: reply(200, {id: 'u1', email: 'a@b'}),
          user: {id: 'u1', email: 'a@b'}
        },
        {name: 'signed out', answer: reply(401, {detail: 'no'}), user: null},
        {name: 'refused', answer: reply(403, {detail: 'no'}), user: null},
        {name: 'no id', answer: reply(200, {}), user: null},
        {
          name: 'time limit',
          answer: (config) => Promise.reject(timeoutError(config, config.timeout)),
          unreachable: true
        },
        {
          name: 'no connection',
          answer: (config) => Promise.reject(new ApiError('Network Error', 'ERR_NETWORK', config)),
          unreachable: true
        },
        {name: 'gateway', answer: reply(504, 'upstream timed out'), unreachable: true},
      ];
      for (const c of cases) {
        const timeouts = [];
        const api = new ApiClient({
          baseURL: API,
          transport: async (config) => {
            if (config.url.endsWith('/api/auth/refresh/')) return reply(401, {})(config);
            timeouts.push(config.timeout);
            return c.answer(config);
          },
        });
        if (c.unreachable) {
          await assert.rejects(currentUser(api), (error) => cloudUnreachable(error), c.name);
        } else {
          assert.deepEqual(await currentUser(api), c.user, c.name);
        }
        assert.equal(timeouts[0], CLOUD_READ_MS, c.name);
      }
    });

test(
    '"Try again" reads the user with the longer limit; the notice says what happened in words',
    async () => {
      const limits = [];
      const api = {get: async (url, config) => (limits.push(config.timeout), {data: {id: 'u'}})};
      await currentUser(api);
      await currentUser(api, {patient: true});
      assert.deepEqual(limits, [CLOUD_READ_MS, CLOUD_PATIENT_MS]);
      const config = {timeout: CLOUD_READ_MS};
      assert.equal(unreachableDetail(timeoutError(config, CLOUD_READ_MS)), 'No answer in 10 s.');
      assert.equal(
          unreachableDetail(new ApiError(
              'Request failed with status code 503', 'ERR_BAD_RESPONSE', config, {status: 503})),
          'The server answered 503.');
      assert.equal(
          unreachableDetail(new ApiError('API request failed', 'ERR_NETWORK', config)),
          'The connection to the server failed.');
      // A gateway's error is an answer: the notice never says none came.
      for (const status of [502, 503, 504]) {
        const text = unreachableText(
            new ApiError('Request failed', 'ERR_BAD_RESPONSE', config, {status}));
        assert.equal(text, `${UNREACHABLE.title}. ${UNREACHABLE.answered}`, `${status}`);
        assert.doesNotMatch(text, /did not answer/, `${status}`);
      }
      assert.equal(unreachableText(timeoutError(config, CLOUD_READ_MS)),
                   `${UNREACHABLE.title}. ${UNREACHABLE.detail}`);
    });
