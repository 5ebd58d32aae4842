import assert from 'node:assert/strict';
import {test} from 'node:test';

import {desktopBridge, desktopSignIn, insideDesktop, nativeHttp} from '../src/shell.js';

function flatShell(calls) {
  return {
    invoke: async (cmd, args) => (calls.push([cmd, args]), 'ok'),
    Channel: class {},
    listen: async (name, handler) => {
      handler({event: name, id: 1, payload: {n: 1}});
      return () => {};
    },
  };
}

test('the three desktop tests follow what the page global offers', () => {
  const calls = [];
  const flat = flatShell(calls);
  const grouped = {
    core: {invoke: flat.invoke, Channel: flat.Channel},
    event: {listen: flat.listen}
  };
  const cases = [
    {name: 'browser', scope: {}, inside: false, signIn: false, native: false},
    {
      name: 'bridge origin without the shell',
      scope: {__KORVEL_NATIVE_HTTP__: 'https://api.test'},
      inside: false,
      signIn: false,
      native: false
    },
    {
      name: 'flat shell, no bridge',
      scope: {__KORVEL__: flat},
      inside: true,
      signIn: true,
      native: false
    },
    {
      name: 'flat shell and bridge',
      scope: {__KORVEL__: flat, __KORVEL_NATIVE_HTTP__: 'https://api.test'},
      inside: true,
      signIn: true,
      native: true
    },
    {
      name: 'grouped shell and bridge',
      scope: {__KORVEL__: grouped, __KORVEL_NATIVE_HTTP__: 'https://api.test'},
      inside: true,
      signIn: true,
      native: true
    },
    {
      name: 'shell without invoke',
      scope: {__KORVEL__: {}, __KORVEL_NATIVE_HTTP__: 'https://api.test'},
      inside: true,
      signIn: false,
      native: false
    },
    {
      name: 'bridge origin not a string',
      scope: {__KORVEL__: flat, __KORVEL_NATIVE_HTTP__: {}},
      inside: true,
      signIn: true,
      native: false
    },
  ];
  for (const c of cases) {
    assert.equal(insideDesktop(c.scope), c.inside, c.name);
    assert.equal(desktopSignIn(c.scope), c.signIn, c.name);
    const native = nativeHttp(c.scope);
    assert.equal(native !== null, c.native, c.name);
    if (native) assert.equal(native.apiOrigin, 'https://api.test', c.name);
  }
});

test('the bridge invokes commands and hands listeners the event\'s payload', async () => {
  for (const shape of ['flat', 'grouped']) {
    const calls = [];
    const flat = flatShell(calls);
    const api =
        shape === 'flat' ? flat : {core: {invoke: flat.invoke}, event: {listen: flat.listen}};
    const bridge = desktopBridge({__KORVEL__: api});
    assert.equal(await bridge.invoke('managed_doctor', {}), 'ok');
    assert.deepEqual(calls, [['managed_doctor', {}]]);
    const seen = [];
    await bridge.listen('chat://frame', (payload) => seen.push(payload));
    assert.deepEqual(seen, [{n: 1}], shape);
  }
  const noEvents = desktopBridge({__KORVEL__: {invoke: async () => null}});
  await assert.rejects(noEvents.listen('chat://frame', () => {}));
  assert.equal(desktopBridge({}), null);
});
