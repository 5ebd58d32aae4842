import assert from 'node:assert/strict';
import {test} from 'node:test';

import {approvalPrompt, ChatPage, lastActivityText, MODE_KEY_PREFIX, PAGE_SIZE, sessionLabel, storedMode} from '../src/chat_page.js';
import {listScrollTop} from '../src/chat_scroll.js';

import {FakeTimers, flush} from './fake_shell.js';

// A transport that records what the page asks of it.
function fakeTransport({sessions = [], failSend, failCreate, failDecide, local = true} = {}) {
  const calls = [];
  let subscriber = null;
  const t = {
    calls,
    emit: (event) => subscriber?.onEvent(event),
    fail: (error) => subscriber?.onError(error),
    listChatSessions: async (...a) => (calls.push(['list', ...a]), sessions),
    listChatMessages: async (id) => (calls.push(['messages', id]), []),
    createChatSession: async (a) => {
      calls.push(['create', a]);
      if (failCreate) throw new Error('boom');
      return {id: `new-${calls.length}`, last_message_at: null};
    },
    warmChatSession: async (id) => (calls.push(['warm', id]), {ok: true}),
    sendChatMessage: async (id, content) => {
      calls.push(['send', id, content]);
      if (failSend) throw failSend;
      return {};
    },
    cancelChat: async (id, reason) => (calls.push(['cancel', id, reason]), {ok: true}),
    closeChat: async (id) => (calls.push(['close', id]), {}),
    subscribeChatEvents: (id, after, onEvent, onError) => {
      calls.push(['subscribe', id]);
      subscriber = {onEvent, onError};
      return () => calls.push(['unsubscribe', id]);
    },
    setApprovalMode: (id, mode) => calls.push(['mode', id, mode]),
  };
  if (local) {
    t.decideChatApproval = async (...a) => {
      calls.push(['decide', ...a]);
      if (failDecide) throw failDecide;
    };
  }
  return t;
}

class MemoryStorage {
  constructor(e = {}) {
    this.m = new Map(Object.entries(e));
  }
  getItem(k) {
    return this.m.has(k) ? this.m.get(k) : null;
  }
  setItem(k, v) {
    this.m.set(k, v);
  }
}

const runner = {
  id: 'korvel-builtin',
  status: 'online'
};
const page = (transport, extra = {}) => new ChatPage({
  transport,
  workspace: 'acme',
  runner,
  storage: new MemoryStorage(),
  timers: new FakeTimers(),
  ...extra
});

test(
    'the page shows the asked-for session, else the first with a message, else the first',
    async () => {
      const sessions = [
        {id: 'a', last_message_at: null},
        {id: 'b', last_message_at: '2026-12-16T03:00:00.000Z'},
        {id: 'c', last_message_at: null},
      ];
      for (const [asked, shown] of [['c', 'c'], ['', 'b'], ['gone', 'b']]) {
        const t = fakeTransport({sessions});
        const p = page(t, {sessionId: asked});
        await p.start();
        assert.equal(p.state.active, shown, asked);
        assert.deepEqual(t.calls[0], ['list', 'acme', 'korvel-builtin']);
      }
      const t = fakeTransport({sessions: [{id: 'only', last_message_at: null}]});
      const p = page(t);
      await p.start();
      assert.equal(p.state.active, 'only');
    });

test('an open session is warmed once, after its approval mode is set', async () => {
  const t = fakeTransport({sessions: [{id: 's1', last_message_at: null}]});
  const p = page(t, {storage: new MemoryStorage({[`${MODE_KEY_PREFIX}korvel-builtin`]: 'ask'})});
  await p.start();
  await p.select('s1');
  const relevant = t.calls.filter(([k]) => k === 'mode' || k === 'warm');
  assert.deepEqual(relevant, [
    ['mode', 's1', 'ask'],
    ['warm', 's1'],
  ]);

  const offline = fakeTransport({sessions: [{id: 's1', last_message_at: null}]});
  await page(offline, {runner: {id: 'r', status: 'offline'}}).start();
  assert.ok(!offline.calls.some(([k]) => k === 'warm'), 'an offline runner is not warmed');
});

test('a workspace and runner without sessions get one, created once and warmed', async () => {
  const t = fakeTransport();
  const p = page(t);
  await p.start();
  await p.start();
  assert.equal(t.calls.filter(([k]) => k === 'create').length, 1);
  assert.deepEqual(
      t.calls.find(([k]) => k === 'create'),
      ['create', {workspace: 'acme', runner: 'korvel-builtin'}]);
  assert.ok(t.calls.some(([k, id]) => k === 'warm' && id === p.state.active));
});

test('a message sent before the page has its first session goes to the one it makes', async () => {
  // A gate holds the named step until the test lets it go, so the send comes
  // while the page's start waits there.
  // When the page's attempt fails, the send that waited on it fails with it
  // and keeps its text; the next send makes the session.
  const cases = [
    {hold: 'create', failFirstCreate: false, creates: 1},
    {hold: 'list', failFirstCreate: false, creates: 1},
    {hold: 'create', failFirstCreate: true, creates: 2},
  ];
  for (const c of cases) {
    const t = fakeTransport();
    let release;
    const gate = new Promise((r) => (release = r));
    const list = t.listChatSessions, create = t.createChatSession;
    let creates = 0;
    if (c.hold === 'list') t.listChatSessions = async (...a) => (await gate, list(...a));
    t.createChatSession = async (a) => {
      creates += 1;
      if (c.hold === 'create' && creates === 1) await gate;
      if (c.failFirstCreate && creates === 1) throw new Error('boom');
      return create(a);
    };
    const p = page(t);
    const started = p.start();
    await flush();
    const sending = p.send('hi');
    await flush();
    release();
    await started;
    if (c.failFirstCreate) {
      assert.equal(await sending, 'hi', JSON.stringify(c));
      assert.deepEqual(p.shownOutgoing().map((m) => [m.status, m.text]), [['failed', 'boom']]);
      assert.equal(p.state.active, null);
      assert.equal(await p.send('hi'), '', JSON.stringify(c));
    } else {
      assert.equal(await sending, '', JSON.stringify(c));
    }
    assert.equal(creates, c.creates, JSON.stringify(c));
    const sends = t.calls.filter(([k]) => k === 'send');
    assert.deepEqual(sends, [['send', p.state.active, 'hi']], JSON.stringify(c));
    const subscribed = t.calls.filter(([k]) => k === 'subscribe').map(([, id]) => id);
    assert.deepEqual(subscribed, [p.state.active], JSON.stringify(c));
  }
});

test('sending trims, and a failure restores the typed text and says why on its row', async () => {
  const cases = [
    {typed: '   ', failSend: null, sent: null, left: '   '},
    {typed: '  hi  ', failSend: null, sent: 'hi', left: ''},
    {
      typed: 'hi',
      failSend:
          new Error('Create a project in this workspace before chatting with the built-in agent.'),
      sent: 'hi',
      left: 'hi',
      notice: 'Create a project in this workspace before chatting with the built-in agent.'
    },
    {typed: 'hi', failSend: {}, sent: 'hi', left: 'hi', notice: 'Unable to send message'},
  ];
  for (const c of cases) {
    const t = fakeTransport({sessions: [{id: 's1', last_message_at: null}], failSend: c.failSend});
    const p = page(t);
    await p.start();
    const left = await p.send(c.typed);
    assert.equal(left, c.left, JSON.stringify(c));
    const sends = t.calls.filter(([k]) => k === 'send');
    assert.deepEqual(sends, c.sent === null ? [] : [['send', 's1', c.sent]]);
    if (c.notice) {
      // Said once, on the message's row; the header repeats nothing.
      assert.deepEqual(p.shownOutgoing().map((m) => [m.status, m.text]), [['failed', c.notice]]);
      assert.equal(p.state.notice, null);
    }
  }
});

test('a chat that failed shows its notice until the next send starts', async () => {
  const t = fakeTransport({sessions: [{id: 's1', last_message_at: null}]});
  const p = page(t);
  await p.start();
  t.fail(new Error('daemon went away'));
  assert.deepEqual(p.state.notice, {title: 'Chat failed', text: 'daemon went away'});
  let noticeWhenSent;
  const send = t.sendChatMessage;
  t.sendChatMessage = async (...a) => {
    noticeWhenSent = p.state.notice;
    return send(...a);
  };
  assert.equal(await p.send('again'), '');
  assert.equal(noticeWhenSent, null);
  assert.equal(p.state.notice, null);
});

test('stop cancels with user_cancelled; a failed new chat shows its notice', async () => {
  const t = fakeTransport({sessions: [{id: 's1', last_message_at: null}]});
  const p = page(t);
  await p.start();
  await p.stopTurn();
  assert.ok(t.calls.some((c) => c[0] === 'cancel' && c[1] === 's1' && c[2] === 'user_cancelled'));

  const f = fakeTransport({sessions: [{id: 's1', last_message_at: null}], failCreate: true});
  const q = page(f);
  await q.start();
  await q.newChat();
  assert.deepEqual(
      q.state.notice, {title: 'Unable to start chat', text: 'Could not create a new chat session'});
  assert.equal(q.state.active, 's1');
});

test('approval prompts are built from the event\'s payload', () => {
  const cases = [
    {
      payload: {approval_kind: 'command_execution', command: 'make', path: '/x'},
      text: 'The agent wants to run a command',
      subject: 'make',
      always: true
    },
    {
      payload: {approval_kind: 'file_change', path: 'src/a.c'},
      text: 'The agent wants to edit a file',
      subject: 'src/a.c',
      always: false
    },
    {
      payload: {approval_kind: 'network_access', host: 'example.test'},
      text: 'The agent wants to make a network call',
      subject: 'example.test',
      always: false
    },
    {
      payload: {destination: 'd'},
      text: 'The agent is requesting approval',
      subject: 'd',
      always: false,
      kind: 'other'
    },
  ];
  for (const c of cases) {
    const prompt = approvalPrompt({local_approval_id: 'ap', reason: 'why', ...c.payload});
    assert.equal(prompt.text, c.text);
    assert.equal(prompt.subject, c.subject);
    assert.equal(prompt.reason, 'why');
    assert.equal(prompt.decisions.some((d) => d.decision === 'accept_for_session'), c.always);
    if (c.kind) assert.equal(prompt.kind, c.kind);
  }
  assert.equal(
      approvalPrompt({approval_kind: 'command_execution'}), null,
      'no prompt without an approval id');
});

test(
    'a prompt closes at its expiry and at the end of the turn; a failed decision reopens it',
    async () => {
      const timers = new FakeTimers();
      const t = fakeTransport({
        sessions: [{id: 's1', last_message_at: null}],
        failDecide: 'daemon error 404: no such approval'
      });
      const p = page(t, {timers});
      await p.start();
      const expires = new Date(Date.now() + 5000).toISOString();
      t.emit({
        kind: 'chat_approval_request',
        seq: 1,
        payload: {local_approval_id: 'ap', approval_kind: 'command_execution', expires_at: expires}
      });
      assert.equal(p.state.prompt.id, 'ap');
      await p.decide('accept_for_session');
      assert.deepEqual(
          t.calls.find(([k]) => k === 'decide'), ['decide', 's1', 'ap', 'accept_for_session']);
      assert.equal(p.state.prompt.error, 'daemon error 404: no such approval');
      timers.advance(6000);
      assert.equal(p.state.prompt, null, 'expired');

      t.emit({kind: 'chat_approval_request', seq: 2, payload: {local_approval_id: 'ap2'}});
      assert.equal(p.state.prompt.id, 'ap2');
      t.emit({kind: 'turn_completed', seq: 3, payload: {}});
      assert.equal(p.state.prompt, null);
      await flush();
    });

test('without local approvals the page offers no prompt', async () => {
  const t = fakeTransport({sessions: [{id: 's1', last_message_at: null}], local: false});
  const p = page(t);
  await p.start();
  assert.equal(p.state.approvals, false);
  t.emit({kind: 'chat_approval_request', seq: 1, payload: {local_approval_id: 'ap'}});
  assert.equal(p.state.prompt, null);
});

test('deltas stream once each by seq, and turn events reload the chat', async () => {
  const t = fakeTransport({sessions: [{id: 's1', last_message_at: null}]});
  const p = page(t);
  await p.start();
  t.emit({kind: 'assistant_delta', seq: 1, message: 'm', payload: {delta: 'Hel'}});
  t.emit({kind: 'assistant_delta', seq: 1, message: 'm', payload: {delta: 'Hel'}});
  t.emit({kind: 'assistant_delta', seq: 2, message: 'm', payload: {delta: 'lo'}});
  assert.deepEqual(p.state.streaming, {message: 'm', text: 'Hello'});
  const before = t.calls.filter(([k]) => k === 'messages').length;
  t.emit({kind: 'turn_completed', seq: 3, payload: {}});
  await flush();
  assert.equal(t.calls.filter(([k]) => k === 'messages').length, before + 1);
  assert.equal(p.state.streaming, null);
  t.fail(new Error('managed daemon closed the chat stream before it completed'));
  assert.deepEqual(
      p.state.notice,
      {title: 'Chat failed', text: 'managed daemon closed the chat stream before it completed'});
});

test('the chosen mode is stored per runner and only known modes are read back', () => {
  const storage = new MemoryStorage();
  const t = fakeTransport();
  const p = page(t, {storage});
  p.chooseMode('workspace');
  assert.equal(storage.getItem(`${MODE_KEY_PREFIX}korvel-builtin`), 'workspace');
  p.chooseMode('root');
  assert.equal(p.state.mode, 'workspace');
  assert.equal(storedMode(new MemoryStorage({[`${MODE_KEY_PREFIX}unknown`]: 'ask'}), ''), 'ask');
  assert.equal(
      storedMode(new MemoryStorage({[`${MODE_KEY_PREFIX}r`]: 'everything'}), 'r'), 'full_access');
});

// A chat of `count` events that answers pages as the desktop does.
function pagedTransport(count) {
  const t = fakeTransport({sessions: [{id: 's', last_message_at: '2026-12-16T03:00:00.000Z'}]});
  const all = Array.from({length: count}, (_, i) => ({id: `e${i + 1}`, seq: i + 1, role: 'user'}));
  t.listChatMessages = async (id, page = {}) => {
    t.calls.push(['messages', id, page]);
    const below = all.filter((e) => page.beforeSeq === undefined || e.seq < page.beforeSeq);
    return page.limit === undefined ? below : below.slice(-page.limit);
  };
  t.add = (n) => {
    for (let i = 0; i < n; i++)
      all.push({id: `e${all.length + 1}`, seq: all.length + 1, role: 'user'});
  };
  return t;
}

test('a long chat opens at its newest page and reads older pages on request', async () => {
  const t = pagedTransport(PAGE_SIZE * 2 + 5);
  const p = page(t);
  await p.start();
  const seqs = () => p.state.messages.map((m) => m.seq);
  assert.equal(p.state.messages.length, PAGE_SIZE);
  assert.equal(seqs()[0], PAGE_SIZE + 6);
  assert.equal(seqs().at(-1), PAGE_SIZE * 2 + 5);
  assert.equal(p.state.hasOlder, true);
  await Promise.all([p.loadOlder(), p.loadOlder()]);  // once however often asked
  assert.equal(p.state.messages.length, PAGE_SIZE * 2);
  assert.equal(seqs()[0], 6);
  assert.equal(p.state.hasOlder, true);
  await p.loadOlder();
  assert.deepEqual(seqs(), Array.from({length: PAGE_SIZE * 2 + 5}, (_, i) => i + 1));
  assert.equal(p.state.hasOlder, false);
  await p.loadOlder();
  assert.deepEqual(t.calls.filter((c) => c[0] === 'messages').map((c) => c[2]), [
    {limit: PAGE_SIZE}, {beforeSeq: PAGE_SIZE + 6, limit: PAGE_SIZE},
    {beforeSeq: 6, limit: PAGE_SIZE}
  ]);
  // A new message reloads the newest page; the older ones read stay above it.
  t.add(3);
  await p.reloadMessages();
  assert.deepEqual(seqs(), Array.from({length: PAGE_SIZE * 2 + 8}, (_, i) => i + 1));
});

test('a short chat has nothing older to read', async () => {
  const t = pagedTransport(3);
  const p = page(t);
  await p.start();
  assert.deepEqual(p.state.messages.map((m) => m.seq), [1, 2, 3]);
  assert.equal(p.state.hasOlder, false);
  await p.loadOlder();
  assert.equal(t.calls.filter((c) => c[0] === 'messages').length, 1);
});

test('a chat is named by its title or its start, and its last message is shown apart', () => {
  const format = (d) => d.toISOString();
  const created = '2026-12-16T03:00:00.000Z';
  const later = '2026-12-16T05:00:00.000Z';
  const cases = [
    [
      {title: 'Release notes', created_at: created, last_message_at: later}, 'Release notes',
      `Last message ${later}`
    ],
    [
      {title: '  ', created_at: created, last_message_at: later}, `Chat of ${created}`,
      `Last message ${later}`
    ],
    [{created_at: created, last_message_at: null}, `Chat of ${created}`, 'No messages yet'],
    [{created_at: null, last_message_at: null}, 'Chat', 'No messages yet'],
  ];
  for (const [session, label, activity] of cases) {
    assert.equal(sessionLabel(session, format), label);
    assert.equal(lastActivityText(session, format), activity);
  }
  // New messages do not rename the chat.
  assert.equal(
      sessionLabel({title: '', created_at: created, last_message_at: later}, format),
      sessionLabel({title: '', created_at: created, last_message_at: null}, format));
});

test(
    'the message list opens at its end, follows new messages there, and stays when scrolled up',
    () => {
      const at = (scrollTop, extra = {}) => ({
        session: 's',
        firstSeq: 101,
        scrollTop,
        scrollHeight: 5000,
        clientHeight: 400,
        ...extra
      });
      const after = (extra = {}) =>
          ({session: 's', firstSeq: 101, scrollHeight: 5200, clientHeight: 400, ...extra});
      const cases = [
        ['first draw', null, after(), 4800],
        ['another chat', at(100), after({session: 't'}), 4800],
        ['at the end, a new message', at(4600), after(), 4800],
        ['near the end', at(4595), after(), 4800],
        ['scrolled up, a new message', at(1000), after(), 1000],
        [
          'scrolled up, older messages above', at(10), after({firstSeq: 1, scrollHeight: 9000}),
          4010
        ],
        ['scrolled up, the list got shorter', at(4000), after({scrollHeight: 3000}), 2600],
      ];
      for (const [name, before, next, top] of cases)
        assert.equal(listScrollTop(before, next), top, name);
    });

test('a message shows at once as sending, and is marked by how its send ended', async () => {
  const {SendFailure} = await import('../src/local_chat.js');
  const cases = [
    {name: 'sent', failure: null, left: '', rows: []},
    {
      name: 'not sent',
      failure: new SendFailure('Korvel Agent is not running on this computer yet.'),
      left: 'hi',
      rows: [['failed', 'Korvel Agent is not running on this computer yet.']]
    },
    {
      name: 'not saved',
      failure: new SendFailure(
          'Sent to the agent, but not saved in the chat history: locked', {delivered: true}),
      left: '',
      rows: [['unsaved', 'Sent to the agent, but not saved in the chat history: locked']]
    },
  ];
  for (const c of cases) {
    const t = fakeTransport({sessions: [{id: 's1', last_message_at: null}]});
    let release;
    const gate = new Promise((r) => (release = r));
    t.sendChatMessage = async (id, content, options) => {
      t.calls.push(['send', id, content, options]);
      await gate;
      if (c.failure) throw c.failure;
      return {id: 'stored-1'};
    };
    t.listChatMessages = async () => c.failure ? [] : [{id: 'stored-1', seq: 1}];
    const p = page(t);
    await p.start();
    const sending = p.send('hi');
    await flush();
    assert.deepEqual(
        p.shownOutgoing().map((m) => [m.status, m.content]), [['sending', 'hi']], c.name);
    release();
    assert.equal(await sending, c.left, c.name);
    assert.deepEqual(p.shownOutgoing().map((m) => [m.status, m.text]), c.rows, c.name);
    assert.equal(p.state.notice, null, c.name);
  }
});

test(
    '"Try again" replaces the failed message and waits longer; so does sending its text',
    async () => {
      const t = fakeTransport({sessions: [{id: 's1', last_message_at: null}]});
      let fail = true;
      t.sendChatMessage = async (id, content, options) => {
        t.calls.push(['send', content, options]);
        if (fail) throw new Error('The server has not answered.');
        return {id: `stored-${content}`};
      };
      const p = page(t);
      await p.start();
      await p.send('hi');
      await p.send('hi');
      assert.deepEqual(
          p.shownOutgoing().map((m) => m.status), ['failed'], 'the same text replaced it');
      fail = false;
      assert.equal(await p.retry(p.shownOutgoing()[0].key), '', 'sent: nothing is left to send');
      assert.deepEqual(p.shownOutgoing(), []);
      assert.deepEqual(
          t.calls.filter(([k]) => k === 'send').map(([, c, o]) => o.patient), [false, false, true]);
    });

test('a turn that fails says why in words', async () => {
  const {CHAT_FAILURE_TEXTS} = await import('../src/local_chat.js');
  const t = fakeTransport({sessions: [{id: 's1', last_message_at: null}]});
  const p = page(t);
  await p.start();
  t.emit({
    kind: 'chat_failed',
    payload: {code: 'daemon_restart', detail: 'daemon shutdown requested'}
  });
  assert.deepEqual(p.state.notice, {title: 'Chat failed', text: CHAT_FAILURE_TEXTS.daemon_restart});
});

test('a message shown as not saved that was kept with its answer leaves the outgoing list', async () => {
  const {SendFailure} = await import('../src/local_chat.js');
  const t = fakeTransport({
    sessions: [{id: 's1', last_message_at: null}],
    failSend: new SendFailure('Sent to the agent, but not saved in the chat history: locked',
                              {delivered: true}),
  });
  const p = page(t);
  await p.start();
  await p.send('hi');
  assert.deepEqual(p.shownOutgoing().map((m) => m.status), ['unsaved']);
  // Another message's "saved" changes nothing.
  t.emit({kind: 'message_saved', payload: {id: 'other', content: 'not this one'}});
  assert.deepEqual(p.shownOutgoing().map((m) => m.status), ['unsaved']);
  t.emit({kind: 'message_saved', payload: {id: 'q1', content: 'hi'}});
  t.listChatMessages = async () => [{id: 'q1', seq: 1, role: 'user', content: 'hi'}];
  await p.reload();
  assert.deepEqual(p.shownOutgoing(), []);
});

test(
    'an answer the history could not keep stays after its question, and both keep their place once later turns are stored',
    async () => {
      const {SendFailure} = await import('../src/local_chat.js');
      const t = fakeTransport({sessions: [{id: 's1', last_message_at: '2024-01-01T00:00:00Z'}]});
      let history = [{id: 'e1', seq: 1, role: 'user', content: 'first'},
                     {id: 'e2', seq: 2, role: 'assistant', content: 'one'}];
      t.listChatMessages = async () => history;
      let turn = 0;
      t.sendChatMessage = async (id, content, {onDelivered}) => {
        turn += 1;
        onDelivered(`m${turn}`);
        if (turn === 1)
          throw new SendFailure('Sent to the agent, but not saved: refused', {delivered: true});
        history = [...history, {id: 'e3', seq: 3, role: 'user', content}];
        return {id: 'e3', seq: 3};
      };
      const p = page(t);
      await p.start();
      const shown = () => p.shownList().map(
          ({stored, outgoing}) => stored ? `${stored.role} ${stored.content}` :
                                           `${outgoing.role} ${outgoing.status} ${outgoing.content}`);
      await p.send('lost');
      // Another turn's answer changes nothing of this one.
      t.emit({kind: 'message_unsaved', message: 'm1', session: 's1',
              payload: {role: 'assistant', content: 'lost answer', text: 'Neither was saved'}});
      t.emit({kind: 'turn_completed', message: 'm1', session: 's1', payload: {}});
      await flush();
      assert.deepEqual(shown(), ['user first', 'assistant one', 'user unsaved lost',
                                 'assistant unsaved lost answer']);
      assert.equal(p.shownOutgoing().at(-1).text, 'Neither was saved');
      // The next turn is stored; the reload shows it after the two that were not.
      await p.send('kept');
      history = [...history, {id: 'e4', seq: 4, role: 'assistant', content: 'two'}];
      await p.reload();
      assert.deepEqual(shown(), ['user first', 'assistant one', 'user unsaved lost',
                                 'assistant unsaved lost answer', 'user kept', 'assistant two']);
      // An answer whose question was stored goes after that question, even
      // before the reload brings the question.
      t.sendChatMessage = async (id, content, {onDelivered}) => {
        onDelivered('m3');
        t.emit({kind: 'message_unsaved', message: 'm3', session: 's1',
                payload: {role: 'assistant', content: 'answer three', text: 'not kept'}});
        history = [...history, {id: 'e5', seq: 5, role: 'user', content}];
        return {id: 'e5', seq: 5};
      };
      await p.send('three');
      history = [...history, {id: 'e6', seq: 6, role: 'user', content: 'four'}];
      await p.reload();
      assert.deepEqual(shown().slice(-3),
                       ['user three', 'assistant unsaved answer three', 'user four']);
    });
