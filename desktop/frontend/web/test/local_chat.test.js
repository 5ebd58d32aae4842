import assert from 'node:assert/strict';
import {test} from 'node:test';

import {BUILTIN_RUNNER, CHAT_FAILURE_TEXTS, installLocalChat, LocalChatTransport, mapSession, NO_ACCOUNT, NOT_SAVED, SendFailure, STOPPED_BEFORE, TURN_RUNNING} from '../src/local_chat.js';

import {FakeShell, flush} from './fake_shell.js';

const SID = '7d1f0c59-5f0e-4d61-9d8e-2d2b1f1a0001';
const OTHER = '7d1f0c59-5f0e-4d61-9d8e-2d2b1f1a0002';
const T0 = Date.parse('2026-12-16T03:00:00Z');

const storedSession = (extra = {}) => ({
  id: SID,
  title: '',
  workspace: 'acme',
  project: 'korvel-builtin',
  working_dir: '/chats/acme/korvel-builtin',
  engine_version: '',
  engine_thread_id: null,
  created_at: T0,
  updated_at: T0,
  ...extra,
});

function setup({account = 'user-1', commands = {}, ensureRuntime} = {}) {
  let seq = 0;
  const shell = new FakeShell({
    chat_get_session: () => storedSession(),
    chat_append_event: ({sessionId, event}) => {
      seq += 1;
      return {
        id: `e${seq}`,
        session_id: sessionId,
        seq,
        role: event.role,
        content: event.content,
        created_at: T0 + seq
      };
    },
    ...commands,
  });
  const order = [];
  const originalInvoke = shell.invoke.bind(shell);
  shell.invoke = (cmd, args) => {
    order.push(cmd);
    return originalInvoke(cmd, args);
  };
  const transport = new LocalChatTransport(
      {
        invoke: (cmd, args) => shell.invoke(cmd, args),
        listen: (name, handler) => shell.listen(name, (event) => handler(event.payload)),
        getAccount: () => account,
        ensureRuntime: async () => {
          order.push('ensureRuntime');
          if (ensureRuntime) await ensureRuntime();
        },
        workspaceSlug: () => 'acme',
      },
      {now: () => T0, uuid: () => '11111111-2222-4333-8444-555555555555'},
  );
  return {shell, transport, order};
}

test('without an account every history operation fails before invoking anything', async () => {
  const {shell, transport} = setup({account: ''});
  const operations = [
    () => transport.listChatSessions('acme', 'korvel-builtin'),
    () => transport.createChatSession({workspace: 'acme', runner: 'korvel-builtin'}),
    () => transport.listChatMessages(SID),
    () => transport.sendChatMessage(SID, 'hi'),
    () => transport.warmChatSession(SID),
    () => transport.closeChat(SID),
  ];
  for (const operation of operations) await assert.rejects(operation(), {message: NO_ACCOUNT});
  assert.equal(shell.calls.length, 0);
  assert.deepEqual(await transport.cancelChat(SID, 'user_cancelled'), {ok: true});
  await transport.decideChatApproval(SID, 'ap-1', 'decline');
  assert.deepEqual(shell.calls, [
    {cmd: 'chat_cancel', args: {workspace: 'acme', chatSessionId: SID, reason: 'user_cancelled'}},
    {
      cmd: 'chat_decide',
      args: {workspace: 'acme', chatSessionId: SID, localApprovalId: 'ap-1', decision: 'decline'}
    },
  ]);
});

const MESSAGE_ID = '11111111-2222-4333-8444-555555555555';
const started = (id = MESSAGE_ID) =>
    ({result: 'chat_message_started', data: {chat_session_id: SID, message_id: id, turn_id: 't'}});
const completed = (status = 'completed', id = MESSAGE_ID) => ({
  result: 'chat_message_completed',
  data: {chat_session_id: SID, message_id: id, status, assistant_message: 'Hi'}
});
// A chat_send the daemon answers with `frames` (or a relay error) for its message.
const answering = (...frames) => (args, shell) => {
  for (const f of frames) {
    if (f.error)
      shell.emit('chat://error', {chat_session_id: SID, message: f.error});
    else
      shell.emit('chat://frame', f);
  }
};

test(
    'sending prepares the runtime, starts the relay, and stores the message once the agent took it',
    async () => {
      const cases = [
        {
          name: 'no engine thread yet',
          session: storedSession(),
          mode: undefined,
          expectMode: 'full_access',
          thread: undefined
        },
        {
          name: 'with a thread and a mode',
          session: storedSession({engine_thread_id: 'th-9'}),
          mode: 'ask',
          expectMode: 'ask',
          thread: 'th-9'
        },
      ];
      for (const c of cases) {
        const {shell, transport, order} =
            setup({commands: {chat_get_session: () => c.session, chat_send: answering(started())}});
        if (c.mode) transport.setApprovalMode(SID, c.mode);
        let delivered = 0;
        const message =
            await transport.sendChatMessage(SID, 'hello', {onDelivered: () => (delivered += 1)});
        assert.equal(delivered, 1, c.name);
        assert.deepEqual(
            order, ['chat_get_session', 'ensureRuntime', 'chat_send', 'chat_append_event'], c.name);
        assert.deepEqual(shell.callsOf('chat_append_event')[0].args, {
          account: 'user-1',
          sessionId: SID,
          event: {role: 'user', content: 'hello'},
        });
        const send = shell.callsOf('chat_send')[0].args;
        const expected = {
          workspace: 'acme',
          chatSessionId: SID,
          messageId: MESSAGE_ID,
          content: 'hello',
          cwd: '/chats/acme/korvel-builtin',
          mode: c.expectMode,
        };
        if (c.thread) expected.localThreadId = c.thread;
        assert.deepEqual(send, expected, c.name);
        assert.equal(message.role, 'user');
        assert.equal(message.session, SID);
        assert.equal(message.status, 'completed');
      }
    });

test(
    'a send that fails before the agent took it stores nothing, and a retry stores one',
    async () => {
      const noProject =
          'Create a project in this workspace before chatting with the built-in agent.';
      const cases = [
        {
          name: 'runtime',
          ensureRuntime: () => {
            throw new Error(noProject);
          },
          text: noProject,
          sends: 0
        },
        {
          name: 'command refused',
          chat_send: () => Promise.reject('invalid workspace slug'),
          text: 'invalid workspace slug'
        },
        {
          name: 'daemon not running',
          chat_send:
              answering({error: 'connecting to managed daemon: connecting to runner IPC at /x'}),
          text: 'Korvel Agent is not running on this computer yet. Try again in a moment.'
        },
        {
          name: 'turn failed',
          chat_send: answering({
            result: 'chat_failed',
            data: {chat_session_id: SID, code: 'runner_busy', detail: 'runner has an active task'}
          }),
          text: CHAT_FAILURE_TEXTS.runner_busy
        },
        {
          name: 'unknown code',
          chat_send: answering(
              {result: 'chat_failed', data: {chat_session_id: SID, code: 'odd', detail: 'why'}}),
          text: 'The chat failed: odd (why).'
        },
        {name: 'stopped first', chat_send: answering(completed('cancelled')), text: STOPPED_BEFORE},
      ];
      for (const c of cases) {
        let attempt = 0;
        const {shell, transport} = setup({
          ensureRuntime: () => {
            if (attempt === 1 && c.ensureRuntime) c.ensureRuntime();
          },
          commands: {
            chat_send: (args, sh) => attempt === 1 && c.chat_send ? c.chat_send(args, sh) :
                                                                    answering(started())(args, sh),
          },
        });
        attempt = 1;
        await assert.rejects(
            transport.sendChatMessage(SID, 'hi'),
            (e) => e instanceof SendFailure && e.message === c.text && !e.delivered, c.name);
        assert.equal(shell.callsOf('chat_append_event').length, 0, c.name);
        assert.equal(shell.callsOf('chat_send').length, c.sends ?? 1, c.name);
        assert.equal(shell.listenerCount('chat://frame'), 0, `${c.name}: the watch ended`);
        attempt = 2;
        await transport.sendChatMessage(SID, 'hi', {patient: true});
        assert.equal(shell.callsOf('chat_append_event').length, 1, c.name);
      }
    });

test(
    'a message the agent took but the history could not keep is a failure that was delivered',
    async () => {
      const {transport} = setup({
        commands: {
          chat_send: answering(started()),
          chat_append_event: () => Promise.reject('chat history: database is locked'),
        },
      });
      await assert.rejects(
          transport.sendChatMessage(SID, 'hi'),
          (e) => e.delivered === true &&
              e.message === `${NOT_SAVED} chat history: database is locked`);
    });

test(
    'while a turn runs, a second send and a warm-up are not sent; the turn\'s end frees the session',
    async () => {
      const {shell, transport} = setup({commands: {chat_send: answering(started())}});
      await transport.sendChatMessage(SID, 'one');
      await assert.rejects(transport.sendChatMessage(SID, 'two'), {message: TURN_RUNNING});
      assert.deepEqual(await transport.warmChatSession(SID), {ok: true});
      assert.equal(shell.callsOf('chat_send').length, 1);
      assert.equal(shell.callsOf('chat_warm').length, 0);
      shell.emit('chat://frame', completed());
      await transport.sendChatMessage(SID, 'two');
      assert.equal(shell.callsOf('chat_send').length, 2);
      // A close ends the watch too: the relay it removed says nothing more.
      await transport.closeChat(SID);
      await transport.warmChatSession(SID);
      assert.equal(shell.callsOf('chat_warm').length, 1);
    });

test('the user\'s message is stored before the reply to it', async () => {
  let release;
  const gate = new Promise((r) => (release = r));
  const appended = [];
  const {shell, transport} = setup({
    commands: {
      chat_send: answering(started()),
      chat_append_event: async ({event}) => {
        if (event.role === 'user') await gate;
        appended.push(event.role);
        return {
          id: event.role,
          session_id: SID,
          seq: appended.length,
          role: event.role,
          content: ''
        };
      },
    },
  });
  const stop = transport.subscribeChatEvents(SID, 0, () => {}, () => {});
  await flush();
  const sending = transport.sendChatMessage(SID, 'hello');
  await flush();
  shell.emit('chat://frame', completed());
  await flush();
  assert.deepEqual(appended, [], 'the reply waits for the user\'s message');
  release();
  await sending;
  await flush();
  assert.deepEqual(appended, ['user', 'assistant']);
  stop();
});

// The user's message whose write gave up (another program held the history
// past the wait) is written again before the reply to it; when it still
// cannot be kept, the reply is not kept either and the page is told so.
test('a reply is kept only after the question it answers', async () => {
  const cases = [
    {name: 'the question is kept on its second write', questionFailures: 1,
     kept: ['user:hello', 'assistant:Hi'], errors: [], saved: ['user']},
    {name: 'the question fails again', questionFailures: 2, kept: [],
     errors: ['Neither your message nor this answer was saved in the chat history: database is locked'],
     saved: []},
    {name: 'the question is kept at once', questionFailures: 0,
     kept: ['user:hello', 'assistant:Hi'], errors: [], saved: []},
  ];
  for (const c of cases) {
    let failures = c.questionFailures;
    const kept = [];
    const {shell, transport} = setup({
      commands: {
        chat_send: answering(started()),
        chat_append_event: ({event}) => {
          if (event.role === 'user' && failures > 0) {
            failures -= 1;
            return Promise.reject('database is locked');
          }
          kept.push(`${event.role}:${event.content}`);
          return {id: event.role, session_id: SID, seq: kept.length, role: event.role, content: event.content};
        },
      },
    });
    const errors = [];
    const saved = [];
    const stop = transport.subscribeChatEvents(SID, 0, (e) => {
      if (e.kind === 'message_saved') saved.push(e.payload.id);
    }, (e) => errors.push(e.message));
    await flush();
    const sent = await transport.sendChatMessage(SID, 'hello').then(() => 'kept', (e) => e.delivered);
    assert.equal(sent, c.questionFailures > 0 ? true : 'kept', c.name);
    shell.emit('chat://frame', completed());
    await flush();
    await flush();
    assert.deepEqual(kept, c.kept, c.name);
    assert.deepEqual(errors, c.errors, c.name);
    // The page hears of a question kept only with its answer.
    assert.deepEqual(saved, c.saved, c.name);
    stop();
  }
});

test('closing a session the desktop no longer holds fails after chat_close was sent', async () => {
  const {shell, transport} = setup({commands: {chat_get_session: () => null}});
  await assert.rejects(transport.closeChat(SID), {message: `no local chat session ${SID}`});
  assert.deepEqual(shell.commands(), ['chat_get_session', 'chat_close', 'chat_get_session']);

  const held = setup();
  const closed = await held.transport.closeChat(SID);
  assert.equal(closed.id, SID);
  assert.deepEqual(held.shell.commands(), ['chat_get_session', 'chat_close']);
});

test('sessions are filtered by workspace and runner and mapped to chat sessions', async () => {
  const sessions = [
    storedSession(),
    storedSession({id: OTHER, workspace: 'beta', updated_at: T0 + 5000, engine_thread_id: 'th'}),
    storedSession({id: 's3', project: 'other-runner'}),
  ];
  const {transport} = setup({commands: {chat_list_sessions: () => sessions}});
  const ids = async (...args) => (await transport.listChatSessions(...args)).map((s) => s.id);
  assert.deepEqual(await ids('acme', 'korvel-builtin'), [SID]);
  assert.deepEqual(await ids('', 'korvel-builtin'), [SID, OTHER]);
  assert.deepEqual(await ids(undefined, undefined), [SID, OTHER, 's3']);

  const fresh = mapSession(sessions[0], 'user-1');
  assert.equal(fresh.last_message_at, null);
  assert.equal(fresh.local_thread_id, '');
  assert.equal(fresh.runner, 'korvel-builtin');
  assert.equal(fresh.created_by, 'user-1');
  assert.equal(fresh.created_at, '2026-12-16T03:00:00.000Z');
  const touched = mapSession(sessions[1], 'user-1');
  assert.equal(touched.last_message_at, '2026-12-16T03:00:05.000Z');
  assert.equal(touched.local_thread_id, 'th');
});

test('creating a session records the runner as its project', async () => {
  const {shell, transport} =
      setup({commands: {chat_create_session: ({session}) => storedSession(session)}});
  const created = await transport.createChatSession({workspace: 'acme', runner: 'korvel-builtin'});
  assert.deepEqual(shell.callsOf('chat_create_session')[0].args, {
    account: 'user-1',
    session: {title: '', workspace: 'acme', project: 'korvel-builtin', engine_version: ''},
  });
  assert.equal(created.runner, 'korvel-builtin');
});

test('events become chat messages with the roles the pages know', async () => {
  const events = ['assistant', 'tool', 'user', 'system', 'developer'].map((role, i) => ({
                                                                            id: `e${i}`,
                                                                            session_id: SID,
                                                                            seq: i + 1,
                                                                            role,
                                                                            content: `c${i}`,
                                                                            created_at: T0,
                                                                          }));
  const {transport} = setup({commands: {chat_list_events: () => events}});
  const messages = await transport.listChatMessages(SID);
  assert.deepEqual(
      messages.map((m) => m.role),
      ['assistant', 'tool', 'user', 'system', 'system'],
  );
  assert.equal(messages[0].completed_at, messages[0].created_at);
});

test('a page of events is asked for with its bounds, and without them every event', async () => {
  const {transport, shell} = setup({commands: {chat_list_events: () => []}});
  await transport.listChatMessages(SID);
  await transport.listChatMessages(SID, {limit: 100});
  await transport.listChatMessages(SID, {beforeSeq: 201, limit: 100});
  assert.deepEqual(shell.callsOf('chat_list_events').map((c) => c.args), [
    {account: 'user-1', sessionId: SID},
    {account: 'user-1', sessionId: SID, limit: 100},
    {account: 'user-1', sessionId: SID, beforeSeq: 201, limit: 100},
  ]);
});

// --- subscriptions ---------------------------------------------------------

const frame = (result, data = {}) => ({result, data: {chat_session_id: SID, ...data}});

async function subscribe(options) {
  const ctx = setup(options);
  const events = [];
  const errors = [];
  const stop = ctx.transport.subscribeChatEvents(
      SID, 0, (e) => events.push(e), (e) => errors.push(e.message));
  await flush();
  const emit = async (...frames) => {
    for (const f of frames) ctx.shell.emit('chat://frame', f);
    await flush();
  };
  return {...ctx, events, errors, stop, emit};
}

test('frames translate into chat events', async () => {
  const s = await subscribe();
  await s.emit(
      frame('chat_started', {local_thread_id: 'th-1'}),
      frame('chat_message_started', {message_id: 'm1'}),
      frame('chat_event', {kind: 'assistant_delta', payload: {delta: 'Hel'}}),
      frame('chat_event', {kind: 'tool_call', payload: {name: 'ls'}}),
      frame('chat_approval_request', {
        local_approval_id: 'ap-1',
        kind: 'command_execution',
        reason: 'frame reason',
        payload: {command: 'rm -rf build', reason: 'payload reason'},
      }),
      frame('chat_failed', {code: 'agent_crashed'}),
      frame('chat_closed'),
      frame('chat_unknown_kind'),
      frame('chat_message_completed', {message_id: 'm1', status: 'completed'}),
  );
  const view = s.events.map(({kind, message, payload, seq}) => ({kind, message, payload, seq}));
  assert.deepEqual(view, [
    {
      kind: 'turn_started',
      message: null,
      payload: {local_thread_id: 'th-1', local_session_id: ''},
      seq: 1
    },
    {kind: 'message_started', message: 'm1', payload: {turn_id: ''}, seq: 2},
    {kind: 'assistant_delta', message: 'm1', payload: {delta: 'Hel'}, seq: 3},
    {kind: 'tool_call', message: null, payload: {name: 'ls'}, seq: 4},
    {
      kind: 'chat_approval_request',
      message: null,
      payload: {
        local_approval_id: 'ap-1',
        approval_kind: 'command_execution',
        reason: 'payload reason',
        expires_at: null,
        command: 'rm -rf build',
      },
      seq: 5,
    },
    {kind: 'chat_failed', message: null, payload: {code: 'agent_crashed', detail: ''}, seq: 6},
    {kind: 'chat_closed', message: null, payload: {}, seq: 7},
    {
      kind: 'turn_completed',
      message: 'm1',
      payload: {status: 'completed', assistant_message: '', turn_id: ''},
      seq: 8
    },
  ]);
  for (const e of s.events) {
    assert.equal(e.session, SID);
    assert.equal(e.id, e.seq);
    assert.equal(e.created_at, '2026-12-16T03:00:00.000Z');
  }
  assert.deepEqual(s.shell.callsOf('chat_set_thread_id')[0].args, {
    account: 'user-1',
    sessionId: SID,
    engineThreadId: 'th-1',
  });
});

test('a warm-up\'s end stores the agent thread it names before it is handed on', async () => {
  const cases = [
    {name: 'a thread', payload: {already_warm: false, local_session_id: 'th-1'}, stored: 'th-1'},
    {name: 'no thread yet', payload: {already_warm: false, local_session_id: null}, stored: null},
    {name: 'an empty thread', payload: {already_warm: true, local_session_id: ''}, stored: null},
    {name: 'a failed warm-up', kind: 'chat_warm_failed', payload: {detail: 'x'}, stored: null},
  ];
  for (const c of cases) {
    let finishStore = () => {};
    const s = await subscribe({
      commands: {
        chat_set_thread_id: () => new Promise((resolve) => {
          finishStore = resolve;
        }),
      },
    });
    const kind = c.kind ?? 'chat_warmed';
    await s.emit(frame('chat_event', {kind, payload: c.payload}));
    const stores = s.shell.callsOf('chat_set_thread_id');
    if (c.stored === null) {
      assert.equal(stores.length, 0, c.name);
    } else {
      assert.deepEqual(
          stores.map((call) => call.args),
          [{account: 'user-1', sessionId: SID, engineThreadId: c.stored}], c.name);
      assert.deepEqual(s.events, [], `${c.name}: handed on only once stored`);
      finishStore();
      await flush();
    }
    assert.deepEqual(s.events.map((e) => [e.kind, e.payload]), [[kind, c.payload]], c.name);
  }
});

test('a completed turn stores the reply text it can find', async () => {
  const cases = [
    {name: 'the assistant message', deltas: ['ignored'], assistant: 'Final.', stored: 'Final.'},
    {
      name: 'blank message: the collected deltas',
      deltas: ['Hel', 'lo'],
      assistant: '   ',
      stored: 'Hello'
    },
    {
      name: 'delta shapes',
      deltaPayloads: [{params: {delta: 'a'}}, {delta: {text: 'b'}}, {text: 'c'}, {other: 1}],
      assistant: '',
      stored: 'abc'
    },
    {name: 'nothing to store', deltas: [], assistant: '', stored: null},
    {
      name: 'deltas of an earlier message are dropped',
      earlier: ['old'],
      deltas: ['new'],
      assistant: '',
      stored: 'new'
    },
  ];
  for (const c of cases) {
    const s = await subscribe();
    if (c.earlier) {
      await s.emit(frame('chat_message_started', {message_id: 'm0'}));
      for (const d of c.earlier)
        await s.emit(frame('chat_event', {kind: 'assistant_delta', payload: {delta: d}}));
    }
    await s.emit(frame('chat_message_started', {message_id: 'm1'}));
    const payloads = c.deltaPayloads ?? (c.deltas ?? []).map((d) => ({delta: d}));
    for (const payload of payloads)
      await s.emit(frame('chat_event', {kind: 'assistant_delta', payload}));
    await s.emit(
        frame('chat_message_completed', {message_id: 'm1', assistant_message: c.assistant}));
    const appended = s.shell.callsOf('chat_append_event');
    if (c.stored === null)
      assert.equal(appended.length, 0, c.name);
    else
      assert.deepEqual(
          appended.map((a) => a.args.event), [{role: 'assistant', content: c.stored}], c.name);
  }
});

test('the reply is stored before turn_completed, and later frames wait behind it', async () => {
  let finishStore;
  const s = await subscribe({
    commands: {
      chat_append_event: () => new Promise((resolve) => {
        finishStore = resolve;
      }),
    },
  });
  await s.emit(
      frame('chat_message_completed', {message_id: 'm1', assistant_message: 'Done.'}),
      frame('chat_started', {local_thread_id: ''}),
  );
  assert.deepEqual(s.events, [], 'nothing is handed on while the reply is being stored');
  finishStore({});
  await flush();
  assert.deepEqual(
      s.events.map((e) => e.kind),
      ['turn_completed', 'turn_started'],
  );
  assert.equal(s.shell.callsOf('chat_set_thread_id').length, 0, 'an empty thread id is not stored');
});

test('a failed store still hands the event on and tells the page it was not kept', async () => {
  const s = await subscribe({
    commands: {
      chat_append_event: () => Promise.reject('database is locked'),
      chat_set_thread_id: () => Promise.reject('database is locked'),
    },
  });
  await s.emit(
      frame('chat_started', {local_thread_id: 'th'}),
      frame('chat_message_completed', {message_id: 'm', assistant_message: 'x'}));
  // The answer the history will not show goes to the page before the turn's end.
  assert.deepEqual(
      s.events.map((e) => e.kind),
      ['turn_started', 'message_unsaved', 'turn_completed'],
  );
  assert.equal(s.events[1].message, 'm');
  assert.deepEqual(s.events[1].payload, {
    role: 'assistant',
    content: 'x',
    text: 'This was not saved in the chat history: database is locked'
  });
  await flush();
  assert.deepEqual(s.errors, [
    'This was not saved in the chat history: database is locked',
    'This was not saved in the chat history: database is locked',
  ]);
});

test(
    'frames and errors of other sessions are ignored; a relay error reaches the error handler',
    async () => {
      const s = await subscribe();
      await s.emit({result: 'chat_closed', data: {chat_session_id: OTHER}});
      s.shell.emit('chat://error', {chat_session_id: OTHER, message: 'not mine'});
      s.shell.emit('chat://error', {
        chat_session_id: SID,
        message: 'managed daemon closed the chat stream before it completed'
      });
      await flush();
      assert.deepEqual(s.events, []);
      assert.deepEqual(s.errors, ['managed daemon closed the chat stream before it completed']);
    });

test('ending a subscription stops both listeners and every later delivery', async () => {
  const s = await subscribe();
  assert.equal(s.shell.listenerCount('chat://frame'), 1);
  assert.equal(s.shell.listenerCount('chat://error'), 1);
  s.stop();
  assert.equal(s.shell.listenerCount('chat://frame'), 0);
  assert.equal(s.shell.listenerCount('chat://error'), 0);
  await s.emit(frame('chat_closed'));
  assert.deepEqual(s.events, []);
});

test('frames emitted while the listeners\' registration is in flight are handled', async () => {
  // The shell takes the handler when listen is called and answers later.
  const ctx = setup();
  const answers = [];
  const shellListen = ctx.shell.listen.bind(ctx.shell);
  ctx.transport.bridge.listen = (name, handler) => {
    const registered = shellListen(name, (event) => handler(event.payload));
    return new Promise((resolve) => answers.push(() => resolve(registered)));
  };
  const events = [];
  const errors = [];
  ctx.transport.subscribeChatEvents(SID, 0, (e) => events.push(e), (e) => errors.push(e.message));
  ctx.shell.emit('chat://frame', frame('chat_started', {local_thread_id: 'th-1'}));
  ctx.shell.emit('chat://error', {chat_session_id: SID, message: 'daemon gone'});
  await flush();
  assert.equal(answers.length, 2);
  assert.deepEqual(events.map((e) => e.kind), ['turn_started']);
  assert.deepEqual(errors, ['daemon gone']);
  for (const answer of answers) answer();
  await flush();
  ctx.shell.emit('chat://frame', frame('chat_closed'));
  await flush();
  assert.deepEqual(events.map((e) => e.kind), ['turn_started', 'chat_closed']);
});

test('a listener registered after the subscription ended is stopped at once', async () => {
  const ctx = setup();
  const pending = [];
  const stopped = [];
  ctx.transport.bridge.listen = (name) => new Promise((resolve) => {
    pending.push(() => resolve(() => stopped.push(name)));
  });
  const stop = ctx.transport.subscribeChatEvents(SID, 0, () => {}, () => {});
  await flush();
  assert.equal(pending.length, 2);
  stop();
  assert.deepEqual(stopped, [], 'nothing registered yet');
  for (const complete of pending) complete();
  await flush();
  assert.deepEqual(stopped.sort(), ['chat://error', 'chat://frame']);
});

test(
    'a stop that arrives while a reply is stored drops the event but keeps the reply', async () => {
      let finishStore;
      const s = await subscribe({
        commands: {
          chat_append_event: () => new Promise((resolve) => {
            finishStore = resolve;
          }),
        },
      });
      await s.emit(frame('chat_message_completed', {message_id: 'm1', assistant_message: 'kept'}));
      s.stop();
      finishStore({});
      await flush();
      assert.deepEqual(s.events, []);
      assert.equal(s.shell.callsOf('chat_append_event')[0].args.event.content, 'kept');
    });

test('installing local chat serves the built-in runner without the cloud', async () => {
  const looked = [];
  const registry = {
    transport: 'cloud',
    getRunnerDetail: async (id) => {
      looked.push(id);
      return {id, name: 'cloud runner'};
    },
  };
  const {transport} = setup();
  installLocalChat(registry, transport);
  installLocalChat(registry, transport);
  assert.equal(registry.transport, transport);
  assert.deepEqual(await registry.getRunnerDetail('korvel-builtin'), {...BUILTIN_RUNNER});
  assert.deepEqual(await registry.getRunnerDetail('r-2'), {id: 'r-2', name: 'cloud runner'});
  assert.deepEqual(looked, ['r-2'], 'wrapped once, so other ids are looked up once');
});

test('the user\'s message is stored first also when the turn\'s frames overtake chat_send\'s answer', async () => {
  const appended = [];
  const {transport} = setup({
    commands: {
      chat_send: (args, sh) => {
        answering(started(), completed())(args, sh);
        return new Promise((resolve) => setTimeout(resolve, 20));
      },
      chat_append_event: async ({event}) => {
        appended.push(event.role);
        return {id: event.role, session_id: SID, seq: appended.length, role: event.role, content: ''};
      },
    },
  });
  const stop = transport.subscribeChatEvents(SID, 0, () => {}, () => {});
  await flush();
  await transport.sendChatMessage(SID, 'hello');
  await flush();
  assert.deepEqual(appended, ['user', 'assistant']);
  stop();
});

// The session's record only adds its folder and the agent's thread: a history
// that cannot be read (or no longer holds the session) does not stop a send.
test('a send goes to the agent whatever the history makes of the session\'s record', async () => {
  for (const [name, read] of [
           ['unreadable', () => Promise.reject('chat history: file is not a database')],
           ['gone', () => null],
  ]) {
    const sent = [];
    const {transport} = setup({
      commands: {
        chat_get_session: read,
        chat_send: (args, shell) => (sent.push(args), answering(started())(args, shell)),
      },
    });
    const stored = await transport.sendChatMessage(SID, 'hello');
    assert.equal(stored.content, 'hello', name);
    assert.equal(sent.length, 1, name);
    assert.equal(sent[0].content, 'hello', name);
    assert.equal(sent[0].cwd, undefined, name);
  }
});

test('a history the desktop set aside is named to the page once', async () => {
  let note = {set_aside: 'history.db.damaged-1'};
  const {transport} = setup({commands: {chat_take_history_notice: () => note}});
  assert.match(await transport.takeHistoryNotice(), /could not be read\. It was kept as history\.db\.damaged-1/);
  note = null;
  assert.equal(await transport.takeHistoryNotice(), null);
});
