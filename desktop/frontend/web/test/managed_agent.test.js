import assert from 'node:assert/strict';
import {test} from 'node:test';

import {ApiClient, CLOUD_PATIENT_MS, CLOUD_READ_MS} from '../src/api_client.js';
import {ApiError, timeoutError} from '../src/errors.js';
import {ENROLL_CODE_TEXTS, ERROR_CODE_TEXTS, ManagedAgentSession, MESSAGES, REASON_TEXTS, STORAGE_PREFIX} from '../src/managed_agent.js';

import {FakeShell, FakeTimers, flush} from './fake_shell.js';

const CLOUD = 'https://api.example.test';
const NOW = Date.parse('2026-12-16T04:00:00Z');

class MemoryStorage {
  constructor(entries = {}) {
    this.map = new Map(Object.entries(entries));
  }
  getItem(k) {
    return this.map.has(k) ? this.map.get(k) : null;
  }
  setItem(k, v) {
    this.map.set(k, String(v));
  }
  removeItem(k) {
    this.map.delete(k);
  }
}

// A cloud that answers "METHOD path" from handlers (a value, or a function of
// the request). A handler result {status, data} with status >= 400 is an
// error reply. Every request lands in `log`, interleaved with the desktop
// commands, so tests can check the order of the two.
function world({cloud = {}, commands = {}, storage, now = () => NOW, timers, onSlow} = {}) {
  const log = [];
  const routes = {
    'GET /api/auth/get-csrf-token/': {csrf_token: 'csrf-1'},
    'GET /api/users/me/ai-assistant/agent-profile/':
        {available: true, base_url: 'https://gw', model: 'm'},
    'POST /api/users/me/ai-assistant/agent-token/':
        {token: 'tok', expires_at: new Date(NOW + 3600e3).toISOString()},
    'POST /api/v1/runner/dev-machines/desktop-enroll/': {machine_token: 'mt', dev_machine_id: 'dm'},
    'DELETE /api/v1/runner/dev-machines/desktop-enroll/': {},
    'GET /api/workspaces/acme/projects/p1/': {identifier: 'ACM', agent_executor_options: []},
    'GET /api/workspaces/acme/projects/': [{name: 'no id'}, {identifier: 'ACM'}],
    ...cloud,
  };
  const transport = async (config) => {
    const key = `${config.method} ${new URL(config.url).pathname}`;
    log.push({http: key, headers: config.headers, data: config.data, timeout: config.timeout});
    let route = routes[key];
    if (typeof route === 'function') route = await route(config);
    if (route === undefined) route = {status: 404, data: {detail: 'not found'}};
    const reply = route && typeof route === 'object' && 'status' in route && 'data' in route ?
        route :
        {status: 200, data: route};
    const response = {
      data: JSON.stringify(reply.data),
      status: reply.status,
      statusText: '',
      headers: {},
      config
    };
    if (reply.status >= 400) {
      throw new ApiError(
          `Request failed with status code ${reply.status}`, 'ERR_BAD_REQUEST', config, response);
    }
    return response;
  };
  const shell = new FakeShell({
    managed_doctor: () => ({host_label: 'desktop-1', runner_present: true, engine_present: true}),
    ...commands,
  });
  const originalInvoke = shell.invoke.bind(shell);
  shell.invoke = (cmd, args) => {
    log.push({cmd, args});
    return originalInvoke(cmd, args);
  };
  const sleeps = [];
  const warnings = [];
  const session = new ManagedAgentSession({
    bridge: {invoke: (cmd, args) => shell.invoke(cmd, args)},
    api: new ApiClient({baseURL: CLOUD, transport}),
    cloudUrl: CLOUD,
    storage: storage ?? new MemoryStorage(),
    now,
    sleep: async (ms) => {
      sleeps.push(ms);
    },
    log: {warn: (...a) => warnings.push(a.join(' '))},
    ...(timers ? {timers} : {}),
    ...(onSlow ? {onSlow} : {}),
  });
  session.setAccount('user-1');
  const steps = () => log.map((e) => e.http ?? e.cmd);
  return {session, shell, log, steps, sleeps, warnings, routes};
}

test(
    'the first ensure bootstraps the workspace, then enrols the project and starts the daemon',
    async () => {
      const w = world();
      await w.session.ensureForProject('acme', 'p1');
      assert.deepEqual(w.steps(), [
        'managed_doctor',
        'GET /api/users/me/ai-assistant/agent-profile/',
        'managed_write_engine_config',
        'GET /api/auth/get-csrf-token/',
        'POST /api/users/me/ai-assistant/agent-token/',
        'managed_write_model_token',
        'GET /api/auth/get-csrf-token/',
        'POST /api/v1/runner/dev-machines/desktop-enroll/',
        'managed_bootstrap',
        'GET /api/workspaces/acme/projects/p1/',
        'managed_enroll',
        'managed_start_daemon',
      ]);
      const byCmd = (cmd) => w.shell.callsOf(cmd)[0].args;
      assert.deepEqual(byCmd('managed_write_engine_config'), {
        profile: {available: true, base_url: 'https://gw', model: 'm'},
      });
      assert.deepEqual(byCmd('managed_write_model_token'), {token: 'tok'});
      assert.deepEqual(byCmd('managed_bootstrap'), {
        cloudUrl: CLOUD,
        workspace: 'acme',
        machineToken: 'mt',
        devMachineId: 'dm',
      });
      assert.deepEqual(
          byCmd('managed_enroll'), {workspace: 'acme', project: 'ACM', hostLabel: 'desktop-1'});
      assert.deepEqual(byCmd('managed_start_daemon'), {workspace: 'acme'});
      const enroll =
          w.log.find((e) => e.http === 'POST /api/v1/runner/dev-machines/desktop-enroll/');
      assert.deepEqual(JSON.parse(enroll.data), {workspace_slug: 'acme', host_label: 'desktop-1'});
      assert.equal(enroll.headers['X-CSRFTOKEN'], 'csrf-1');
      assert.equal(enroll.headers['Content-Type'], 'application/json');
      const profileRead =
          w.log.find((e) => e.http === 'GET /api/users/me/ai-assistant/agent-profile/');
      assert.equal(profileRead.headers['X-CSRFTOKEN'], undefined);
      assert.deepEqual(JSON.parse(w.session.storage.getItem(`${STORAGE_PREFIX}user-1`)), {
        hostLabel: 'desktop-1',
        workspaces: ['acme'],
        projects: {},
      });
    });

test(
    'a workspace already bootstrapped is enrolled and started without a new bootstrap',
    async () => {
      const storage = new MemoryStorage({
        [`${STORAGE_PREFIX}user-1`]: JSON.stringify({hostLabel: 'desktop-1', workspaces: ['acme']}),
      });
      const w = world({storage});
      await w.session.ensureForProject('acme', 'p1');
      assert.equal(w.shell.callsOf('managed_bootstrap').length, 0);
      assert.ok(!w.steps().includes('POST /api/v1/runner/dev-machines/desktop-enroll/'));
      assert.equal(w.shell.callsOf('managed_enroll').length, 1);
      assert.equal(w.shell.callsOf('managed_start_daemon').length, 1);
    });

test('a changed host label bootstraps the workspace again', async () => {
  const storage = new MemoryStorage({
    [`${STORAGE_PREFIX}user-1`]:
        JSON.stringify({hostLabel: 'desktop-old', workspaces: ['acme', 'other']}),
  });
  const w = world({storage});
  await w.session.ensureForProject('acme', 'p1');
  assert.equal(w.shell.callsOf('managed_bootstrap').length, 1);
  assert.deepEqual(JSON.parse(storage.getItem(`${STORAGE_PREFIX}user-1`)), {
    hostLabel: 'desktop-1',
    workspaces: ['acme'],
    projects: {},
  });
});

test('a stored list that cannot be parsed is removed', () => {
  for (const bad of ['{not json', '42', 'null']) {
    const storage = new MemoryStorage({[`${STORAGE_PREFIX}user-1`]: bad});
    const w = world({storage});
    assert.equal(storage.getItem(`${STORAGE_PREFIX}user-1`), null, bad);
    assert.equal(w.session.workspaces.size, 0, bad);
  }
});

test('the model credential is replaced only when it expires within 120 s', async () => {
  const cases = [
    {left: 119e3, replaced: true},
    {left: 121e3, replaced: false},
  ];
  for (const c of cases) {
    let clock = NOW;
    const w = world({now: () => clock});
    await w.session.ensureForProject('acme', 'p1');
    const first = w.session.tokenExpiresAt;
    clock = first - c.left;
    await w.session.ensureForProject('acme', 'p1');
    assert.equal(
        w.shell.callsOf('managed_write_model_token').length, c.replaced ? 2 : 1, JSON.stringify(c));
    assert.equal(
        w.shell.callsOf('managed_write_engine_config').length, 2,
        'the profile is written every time');
  }
});

test('a token reply that is empty, unparsable or expired fails the refresh', async () => {
  for (const reply
           of [{token: '', expires_at: new Date(NOW + 3600e3).toISOString()},
               {token: 't', expires_at: 'soon'},
               {token: 't'},
               {token: 't', expires_at: new Date(NOW).toISOString()},
  ]) {
    const w = world({cloud: {'POST /api/users/me/ai-assistant/agent-token/': reply}});
    await assert.rejects(
        w.session.ensureForProject('acme', 'p1'), {message: MESSAGES.expiredCredential});
    assert.equal(w.shell.callsOf('managed_write_model_token').length, 0, JSON.stringify(reply));
    assert.equal(w.shell.callsOf('managed_start_daemon').length, 0);
  }
});

test('an unavailable profile stops the daemons and fails with its reason\'s text', async () => {
  const cases = [
    ...Object.entries(REASON_TEXTS).map(([code, text]) => ({code, text})),
    {code: 'something_new', text: 'something_new'},
  ];
  for (const c of cases) {
    const w = world({
      cloud: {
        'GET /api/users/me/ai-assistant/agent-profile/': {available: false, reason_code: c.code}
      },
    });
    await assert.rejects(w.session.ensureForProject('acme', 'p1'), {message: c.text});
    assert.deepEqual(w.shell.callsOf('managed_stop_daemon')[0].args, {graceSeconds: 5});
    assert.equal(w.shell.callsOf('managed_write_engine_config').length, 0);
  }
});

test('a doctor report without the bundled programs asks for a repair', async () => {
  for (const report
           of [{host_label: 'd', runner_present: false, engine_present: true},
               {host_label: 'd', runner_present: true, engine_present: false},
  ]) {
    const w = world({commands: {managed_doctor: () => report}});
    await assert.rejects(w.session.ensureForProject('acme', 'p1'), {message: MESSAGES.repair});
    assert.deepEqual(w.steps(), ['managed_doctor']);
  }
});

test('ensure for a workspace enrols its first project with an identifier', async () => {
  const cases = [
    {projects: [{name: 'x'}, {identifier: 'ACM'}], project: 'ACM'},
    {projects: {results: [{identifier: 'RES'}]}, project: 'RES'},
    {projects: [], error: MESSAGES.noProject},
    {projects: {results: [{identifier: ''}]}, error: MESSAGES.noProject},
  ];
  for (const c of cases) {
    const w = world({cloud: {'GET /api/workspaces/acme/projects/': c.projects}});
    const run = w.session.ensureForWorkspace('acme');
    if (c.error) {
      await assert.rejects(run, {message: c.error});
      assert.equal(w.shell.callsOf('managed_enroll').length, 0);
    } else {
      await run;
      assert.equal(w.shell.callsOf('managed_enroll')[0].args.project, c.project);
    }
  }
});

test('a sign-out while an ensure waits in the queue fails that ensure', async () => {
  let release;
  const w = world({
    commands: {
      managed_doctor: () => new Promise((resolve) => {
        release = () =>
            resolve({host_label: 'desktop-1', runner_present: true, engine_present: true});
      }),
    },
  });
  const first = w.session.ensureForProject('acme', 'p1');
  const queued = w.session.ensureForProject('acme', 'p1');
  await new Promise((r) => setImmediate(r));
  const signOut = w.session.signOut();
  release();
  await first;
  await assert.rejects(queued, {message: MESSAGES.signedOut});
  await signOut;
});

test(
    'a sign-out during the credential refresh ends the ensure without starting a daemon',
    async () => {
      let w;
      w = world({
        cloud: {
          'GET /api/users/me/ai-assistant/agent-profile/': () => {
            w.session.signOut();
            return {available: true};
          },
        },
      });
      await w.session.ensureForProject('acme', 'p1');
      assert.equal(w.shell.callsOf('managed_start_daemon').length, 0);
      assert.equal(w.shell.callsOf('managed_bootstrap').length, 0);
    });

test('a managed call answered 401 signs out locally before its error is reported', async () => {
  const cases = [
    {data: {error: 'gateway_session_revoked'}, text: REASON_TEXTS.gateway_session_revoked},
    {data: {detail: 'desktop_not_connected'}, text: REASON_TEXTS.desktop_not_connected},
    {data: {detail: 'Token expired.'}, text: 'Token expired.'},
    {data: {}, text: MESSAGES.couldNotConnect},
  ];
  for (const c of cases) {
    const storage = new MemoryStorage({
      [`${STORAGE_PREFIX}user-1`]: JSON.stringify({hostLabel: 'desktop-1', workspaces: ['acme']}),
    });
    const w = world({
      storage,
      cloud: {
        'GET /api/users/me/ai-assistant/agent-profile/': {status: 401, data: c.data},
        'POST /api/auth/refresh/': {status: 401, data: {}},
      },
    });
    const generation = w.session.generation;
    await assert.rejects(w.session.ensureForProject('acme', 'p1'), {message: c.text});
    assert.ok(w.steps().includes('managed_sign_out'));
    assert.deepEqual(w.shell.callsOf('managed_sign_out')[0].args, {});
    assert.equal(w.session.signedOut, true);
    assert.equal(w.session.generation, generation + 1);
    assert.equal(w.session.workspaces.size, 0);
    assert.equal(storage.getItem(`${STORAGE_PREFIX}user-1`), null);

    // Managed work starts again once the account is set again.
    w.session.setAccount('user-1');
    assert.equal(w.session.signedOut, false);
  }
});

test('other error replies fail with the reason text without signing out', async () => {
  const w = world({
    cloud: {
      'GET /api/workspaces/acme/projects/p1/': {status: 403, data: {error: 'llm_config_missing'}}
    }
  });
  await assert.rejects(
      w.session.ensureForProject('acme', 'p1'), {message: REASON_TEXTS.llm_config_missing});
  assert.equal(w.shell.callsOf('managed_sign_out').length, 0);
  assert.equal(w.session.signedOut, false);
});

test('prepareRun only waits for the managed runner when the run uses it', async () => {
  const cases = [
    {
      item: {agent_executor: 'local_runner'},
      project: {default_agent_executor: 'managed_runner'},
      managed: false
    },
    {item: {}, project: {}, managed: false},
    {item: {}, project: {default_agent_executor: 'cloud'}, managed: false},
    {item: {agent_executor: 'managed_runner'}, project: {}, managed: true},
    {item: {}, project: {default_agent_executor: 'managed_runner'}, managed: true},
  ];
  for (const c of cases) {
    const available = {
      ...c.project,
      identifier: 'ACM',
      agent_executor_options: [{kind: 'managed_runner', available: true}]
    };
    const w = world({
      cloud: {
        'GET /api/workspaces/acme/projects/p1/issues/i1/': c.item,
        'GET /api/workspaces/acme/projects/p1/': available,
      },
    });
    await w.session.prepareRun('acme', 'p1', 'i1');
    const managedCommands = w.shell.calls.filter((x) => x.cmd.startsWith('managed_'));
    assert.equal(managedCommands.length > 0, c.managed, JSON.stringify(c));
    assert.ok(w.steps().includes('GET /api/workspaces/acme/projects/p1/issues/i1/'));
  }
});

test('prepareRun polls the project until the cloud sees the managed runner', async () => {
  let reads = 0;
  const w = world({
    cloud: {
      'GET /api/workspaces/acme/projects/p1/issues/i1/': {agent_executor: 'managed_runner'},
      'GET /api/workspaces/acme/projects/p1/': () => {
        reads += 1;
        const available = reads >= 5;
        return {
          identifier: 'ACM',
          agent_executor_options: [
            {kind: 'local_runner', available: true},
            {kind: 'managed_runner', available},
          ],
        };
      },
    },
  });
  await w.session.prepareRun('acme', 'p1', 'i1');
  // One read with the work item, one for enrolment, then three polls that see
  // it unavailable before the fifth read sees it.
  assert.equal(reads, 5);
  assert.deepEqual(w.sleeps, [1000, 1000]);
});

test('prepareRun gives up after 30 reads', async () => {
  let polls = 0;
  const w = world({
    cloud: {
      'GET /api/workspaces/acme/projects/p1/issues/i1/': {agent_executor: 'managed_runner'},
      'GET /api/workspaces/acme/projects/p1/': () => {
        polls += 1;
        return {
          identifier: 'ACM',
          agent_executor_options: [{kind: 'managed_runner', available: false}]
        };
      },
    },
  });
  await assert.rejects(w.session.prepareRun('acme', 'p1', 'i1'), {message: MESSAGES.notConnected});
  assert.equal(polls, 2 + 30);
  assert.equal(w.sleeps.length, 29);
});

test('resume restarts every bootstrapped workspace\'s daemon in order', async () => {
  const storage = new MemoryStorage({
    [`${STORAGE_PREFIX}user-1`]:
        JSON.stringify({hostLabel: 'desktop-1', workspaces: ['acme', 'beta']}),
  });
  const w = world({storage});
  await w.session.resume();
  assert.deepEqual(
      w.shell.callsOf('managed_start_daemon').map((c) => c.args.workspace),
      ['acme', 'beta'],
  );
  assert.equal(w.shell.callsOf('managed_write_model_token').length, 1);

  const empty = world();
  await empty.session.resume();
  assert.equal(empty.shell.calls.length, 0, 'nothing to resume without bootstrapped workspaces');
});

test('a failed resume stops the daemons only once the credential has expired', async () => {
  for (const expired of [true, false]) {
    let clock = NOW;
    let profileFails = false;
    const w = world({
      now: () => clock,
      cloud: {
        'GET /api/users/me/ai-assistant/agent-profile/': () =>
            profileFails ? {status: 500, data: {detail: 'gateway_unavailable'}} : {available: true},
      },
    });
    await w.session.ensureForProject('acme', 'p1');
    profileFails = true;
    clock = expired ? w.session.tokenExpiresAt : w.session.tokenExpiresAt - 60e3;
    await assert.rejects(w.session.resume(), {message: REASON_TEXTS.gateway_unavailable});
    assert.equal(
        w.shell.callsOf('managed_stop_daemon').length, expired ? 1 : 0, `expired=${expired}`);
    assert.equal(
        w.shell.callsOf('managed_start_daemon').length, 1, 'no restart after a failed refresh');
  }
});

test('sign-out signs the managed runner out twice and keeps the chat history', async () => {
  const w = world();
  await w.session.ensureForProject('acme', 'p1');
  w.log.length = 0;
  await w.session.signOut();
  assert.deepEqual(w.steps(), [
    'managed_sign_out',
    'GET /api/auth/get-csrf-token/',
    'DELETE /api/v1/runner/dev-machines/desktop-enroll/',
    'managed_sign_out',
  ]);
  for (const call of w.shell.callsOf('managed_sign_out'))
    assert.equal(call.args.clearChatHistory, undefined);
  const del = w.log.find((e) => e.http?.startsWith('DELETE'));
  assert.deepEqual(JSON.parse(del.data), {host_label: 'desktop-1'});
  assert.equal(w.session.workspaces.size, 0);
  assert.equal(w.session.tokenExpiresAt, 0);
  assert.equal(w.session.storage.getItem(`${STORAGE_PREFIX}user-1`), null);
  await assert.rejects(w.session.prepareRun('acme', 'p1', 'i1'));
});

test('a failed enrolment clean-up only warns and the local sign-out completes', async () => {
  const w = world(
      {cloud: {'DELETE /api/v1/runner/dev-machines/desktop-enroll/': {status: 500, data: {}}}});
  await w.session.ensureForProject('acme', 'p1');
  await w.session.signOut();
  assert.deepEqual(w.warnings, [MESSAGES.enrollmentCleanup]);
  assert.equal(w.shell.callsOf('managed_sign_out').length, 2);
});

// The clean-up a sign-out owes the cloud: confirmed, the desktop forgets it;
// not confirmed, the desktop keeps it, and the next ensure sends it before it
// enrols anything (a cloud holding the old runner refuses its name).
test('an enrolment clean-up the cloud did not confirm is sent before the next enrolment', async () => {
  const cases = [
    {name: 'confirmed', status: 204, cleanedUp: true},
    {name: 'refused', status: 503, cleanedUp: undefined},
  ];
  for (const c of cases) {
    const w = world({
      cloud: {'DELETE /api/v1/runner/dev-machines/desktop-enroll/': {status: c.status, data: {}}},
    });
    await w.session.ensureForProject('acme', 'p1');
    await w.session.signOut();
    const calls = w.shell.callsOf('managed_sign_out');
    assert.equal(calls.length, 2, c.name);
    assert.equal(calls[0].args.enrollmentCleanedUp, undefined, c.name);
    assert.equal(calls[1].args.enrollmentCleanedUp, c.cleanedUp, c.name);
  }

  const w = world({
    commands: {
      managed_doctor: () => ({
        host_label: 'desktop-1', runner_present: true, engine_present: true,
        enrollment_cleanup_owed: true,
      }),
    },
  });
  await w.session.ensureForWorkspace('acme');
  const steps = w.steps();
  const at = (step) => steps.indexOf(step);
  assert.ok(at('DELETE /api/v1/runner/dev-machines/desktop-enroll/') > at('managed_doctor'), steps);
  assert.ok(at('managed_sign_out') > at('DELETE /api/v1/runner/dev-machines/desktop-enroll/'), steps);
  assert.ok(at('POST /api/v1/runner/dev-machines/desktop-enroll/') > at('managed_sign_out'), steps);
  assert.deepEqual(w.shell.callsOf('managed_sign_out')[0].args, {enrollmentCleanedUp: true});
  assert.equal(w.shell.callsOf('managed_start_daemon').length, 1);
});

// `korvel enroll` refused because the cloud still holds this desktop's runner
// (its own name): the stale enrolment is removed and made again, once; a
// second refusal, and every refusal with a known code, reads as a sentence.
test('a runner name the cloud still holds for this desktop is freed and enrolled again once', async () => {
  const taken =
      'korvel enroll failed: Error: registering the managed runner with Korvel: server: HTTP 409: {"error":"runner_name_taken","detail":"a runner named x already exists"}';
  const cases = [
    {name: 'freed', refusals: 1, ends: null, enrolls: 2, deletes: 1},
    {name: 'still taken', refusals: 2, ends: ENROLL_CODE_TEXTS.runner_name_taken, enrolls: 2, deletes: 1},
    {
      name: 'another code',
      refusals: 1,
      error: 'korvel enroll failed: Error: registering: server: HTTP 404: {"error":"project_not_found"}',
      ends: ENROLL_CODE_TEXTS.project_not_found,
      enrolls: 1,
      deletes: 0,
    },
    {name: 'an unknown text', refusals: 1, error: 'korvel enroll failed: broken', ends: 'korvel enroll failed: broken', enrolls: 1, deletes: 0},
  ];
  for (const c of cases) {
    let refusals = c.refusals;
    const w = world({
      commands: {
        managed_enroll: () => (refusals-- > 0 ? Promise.reject(c.error ?? taken) : null),
      },
    });
    const ensured = w.session.ensureForProject('acme', 'p1');
    if (c.ends === null)
      await ensured;
    else
      await assert.rejects(ensured, (e) => (e?.message ?? e) === c.ends, c.name);
    const steps = w.steps();
    assert.equal(steps.filter((x) => x === 'managed_enroll').length, c.enrolls, c.name);
    assert.equal(
        steps.filter((x) => x === 'DELETE /api/v1/runner/dev-machines/desktop-enroll/').length,
        c.deletes, c.name);
    assert.equal(w.shell.callsOf('managed_start_daemon').length, c.ends === null ? 1 : 0, c.name);
    if (c.deletes) {
      // Freed, then bootstrapped again before the second enrolment.
      const last = steps.lastIndexOf('managed_enroll');
      assert.ok(steps.lastIndexOf('managed_bootstrap') < last, c.name);
      assert.ok(steps.lastIndexOf('DELETE /api/v1/runner/dev-machines/desktop-enroll/') <
                steps.lastIndexOf('managed_bootstrap'), c.name);
    }
  }
});

test('one failed operation does not stop the queue', async () => {
  let doctorCalls = 0;
  const w = world({
    commands: {
      managed_doctor: () => {
        doctorCalls += 1;
        if (doctorCalls === 1) return Promise.reject('device identity unreadable');
        return {host_label: 'desktop-1', runner_present: true, engine_present: true};
      },
    },
  });
  const results = await Promise.allSettled(
      [w.session.ensureForProject('acme', 'p1'), w.session.ensureForProject('acme', 'p1')]);
  assert.equal(results[0].status, 'rejected');
  assert.equal(results[0].reason, 'device identity unreadable');
  assert.equal(results[1].status, 'fulfilled');
});

test('availability reports the profile\'s state and its reason', async () => {
  const cases = [
    {profile: {available: true}, expect: {available: true, reason: ''}},
    {
      profile: {available: false, reason_code: 'managed_runner_disabled'},
      expect: {available: false, reason: REASON_TEXTS.managed_runner_disabled},
    },
    {
      profile: {status: 500, data: {error: 'gateway_unavailable'}},
      expect: {available: false, reason: REASON_TEXTS.gateway_unavailable}
    },
  ];
  for (const c of cases) {
    const w = world({cloud: {'GET /api/users/me/ai-assistant/agent-profile/': c.profile}});
    assert.deepEqual(await w.session.availability(), c.expect);
  }
  const outside = new ManagedAgentSession({bridge: null, api: null, cloudUrl: CLOUD});
  assert.equal((await outside.availability()).available, false);
  await outside.ensureForProject('acme', 'p1');
  await outside.signOut();
});

// A cloud that does not answer: each read ends at its time limit.
const hung = (config) => Promise.reject(timeoutError(config, config.timeout));

test(
    'every managed call has the time limit, and a hung cloud says it cannot be reached',
    async () => {
      const w = world({cloud: {'GET /api/workspaces/acme/projects/p1/': hung}});
      await assert.rejects(
          w.session.ensureForProject('acme', 'p1'), {message: MESSAGES.unreachable});
      assert.equal(w.shell.callsOf('managed_enroll').length, 0);
      const timed = w.log.filter((e) => e.http);
      assert.ok(timed.length > 0);
      for (const e of timed) {
        assert.equal(
            e.timeout, e.http.startsWith('GET') ? CLOUD_READ_MS : CLOUD_PATIENT_MS, e.http);
      }
      // A call that sends a body is not cut at the read limit; the user's
      // "Try again" (patient) gives every read the longer one too.
      for (const patient of [false, true]) {
        const fresh = world();
        await fresh.session.ensureForProject('acme', 'p1', {patient});
        const limits = fresh.log.filter((e) => e.http).map((e) => [e.http, e.timeout]);
        assert.ok(limits.some(([k]) => k.startsWith('POST')));
        for (const [k, ms] of limits) {
          const want = patient || !k.startsWith('GET') ? CLOUD_PATIENT_MS : CLOUD_READ_MS;
          assert.equal(ms, want, `${k} patient=${patient}`);
        }
      }
      // The queue goes on: the next operation is not held up by the hung one.
      w.routes['GET /api/workspaces/acme/projects/p1/'] = {identifier: 'ACM'};
      await w.session.ensureForProject('acme', 'p1');
      assert.equal(w.shell.callsOf('managed_start_daemon').length, 1);
    });

test(
    'a chat\'s ensure uses the workspace\'s known project when the cloud does not answer',
    async () => {
      const storage = new MemoryStorage();
      const first = world({storage});
      await first.session.ensureForWorkspace('acme');
      assert.deepEqual(
          JSON.parse(storage.getItem(`${STORAGE_PREFIX}user-1`)).projects, {acme: 'ACM'});

      const cases = [
        {name: 'profile read hangs', hang: ['GET /api/users/me/ai-assistant/agent-profile/']},
        {name: 'project list hangs', hang: ['GET /api/workspaces/acme/projects/']},
        {
          name: 'everything hangs',
          hang: [
            'GET /api/users/me/ai-assistant/agent-profile/', 'GET /api/workspaces/acme/projects/',
            'GET /api/auth/get-csrf-token/'
          ]
        },
      ];
      for (const c of cases) {
        const w = world({storage, cloud: Object.fromEntries(c.hang.map((k) => [k, hung]))});
        await w.session.ensureForWorkspace('acme');
        assert.deepEqual(
            w.shell.callsOf('managed_enroll').map((e) => e.args),
            [{workspace: 'acme', project: 'ACM', hostLabel: 'desktop-1'}], c.name);
        assert.deepEqual(
            w.shell.callsOf('managed_start_daemon').map((e) => e.args), [{workspace: 'acme'}]);
        // One time limit is waited out, not one per step.
        assert.equal(w.log.filter((e) => c.hang.includes(e.http)).length, 1, c.name);
        assert.equal(w.warnings.length, 1, c.name);
      }

      // Without a known project (a workspace not prepared in this session), or
      // for a project route, a hung cloud fails the ensure with its notice.
      const fresh = world({cloud: {'GET /api/users/me/ai-assistant/agent-profile/': hung}});
      await assert.rejects(
          fresh.session.ensureForWorkspace('acme'), {message: MESSAGES.unreachable});
      const project =
          world({storage, cloud: {'GET /api/users/me/ai-assistant/agent-profile/': hung}});
      await assert.rejects(
          project.session.ensureForProject('acme', 'p1'), {message: MESSAGES.unreachable});
      assert.equal(
          fresh.shell.callsOf('managed_enroll').length +
              project.shell.callsOf('managed_enroll').length,
          0);
      // A refusal is not a silence: it fails even with a known project.
      const refused = world({
        storage,
        cloud:
            {'GET /api/users/me/ai-assistant/agent-profile/': {status: 403, data: {detail: 'no'}}},
      });
      await assert.rejects(refused.session.ensureForWorkspace('acme'), {message: 'no'});
    });

test('a call that waits past the read limit raises the slow notice once and goes on', async () => {
  const timers = new FakeTimers();
  const slow = [];
  let answer;
  const w = world({
    timers,
    onSlow: () => slow.push(timers.now),
    cloud: {
      'POST /api/v1/runner/dev-machines/desktop-enroll/': () =>
          new Promise((resolve) => (answer = resolve)),
    },
  });
  const ensured = w.session.ensureForProject('acme', 'p1');
  for (let i = 0; i < 20 && !answer; i++) await flush();
  timers.advance(CLOUD_READ_MS - 1);
  assert.deepEqual(slow, []);
  timers.advance(1);
  assert.deepEqual(slow, [CLOUD_READ_MS]);
  answer({machine_token: 'mt', dev_machine_id: 'dm'});
  await ensured;
  timers.advance(CLOUD_PATIENT_MS);
  assert.deepEqual(slow, [CLOUD_READ_MS], 'raised once');
  assert.equal(w.shell.callsOf('managed_bootstrap').length, 1);
});

test('the cloud\'s error codes read as sentences', async () => {
  const w = world({
    cloud: {
      'POST /api/v1/runner/dev-machines/desktop-enroll/':
          {status: 404, data: {error: 'workspace_not_found'}}
    }
  });
  await assert.rejects(
      w.session.ensureForWorkspace('acme'), {message: ERROR_CODE_TEXTS.workspace_not_found});
});

test('a sign-out ends the cloud calls in flight, and nothing is provisioned after it', async () => {
  let aborted = null;
  const w = world({
    cloud: {
      'POST /api/v1/runner/dev-machines/desktop-enroll/': (config) => new Promise((_, reject) => {
        config.signal.addEventListener('abort', () => {
          aborted = true;
          reject(new (class extends ApiError {})('canceled', 'ERR_CANCELED', config));
        });
      }),
    },
  });
  const ensured = w.session.ensureForProject('acme', 'p1');
  for (let i = 0; i < 20 && !w.log.some((e) => e.http?.startsWith('POST /api/v1')); i++)
    await flush();
  const answered = await w.session.signOut();
  assert.equal(aborted, true);
  await assert.rejects(ensured);
  assert.equal(answered, true);
  for (const cmd of ['managed_bootstrap', 'managed_enroll', 'managed_start_daemon'])
    assert.equal(w.shell.callsOf(cmd).length, 0, cmd);
});

test(
    'a sign-out says when the cloud did not answer, and waits for a held queue at most the read limit',
    async () => {
      const hungCloud = world({
        cloud: {
          'GET /api/auth/get-csrf-token/': (config) =>
              Promise.reject(timeoutError(config, config.timeout)),
        },
      });
      hungCloud.session.hostLabel = 'desktop-1';
      assert.equal(await hungCloud.session.signOut(), false);
      assert.deepEqual(
          hungCloud.steps(),
          ['managed_sign_out', 'GET /api/auth/get-csrf-token/', 'managed_sign_out']);
      assert.equal(hungCloud.log.find((e) => e.http).timeout, CLOUD_READ_MS);

      // A desktop command that never ends holds the queue: the sign-out goes on
      // once the read limit has passed.
      const timers = new FakeTimers();
      const held = world({timers, commands: {managed_doctor: () => new Promise(() => {})}});
      held.session.ensureForProject('acme', 'p1').catch(() => {});
      await flush();
      const signingOut = held.session.signOut();
      await flush();
      timers.advance(CLOUD_READ_MS);
      assert.equal(await signingOut, false);
      assert.deepEqual(held.warnings, [MESSAGES.enrollmentCleanup]);
      assert.equal(held.shell.callsOf('managed_sign_out').length, 1);
    });
