// Chats with the built-in agent inside the desktop: the chat pages' transport
// backed by the desktop's chat commands and its local history, and the
// translation of the desktop's "chat://frame" events into the chat pages'
// events.

export const BUILTIN_RUNNER =
    Object.freeze({id: 'korvel-builtin', name: 'Built-in agent', status: 'online'});

export const APPROVAL_MODES = ['ask', 'workspace', 'full_access'];
export const DEFAULT_APPROVAL_MODE = 'full_access';
export const NO_ACCOUNT = 'Local chat requires a signed-in account.';
export const NOT_KEPT = 'This was not saved in the chat history:';
export const NOT_SAVED = 'Sent to the agent, but not saved in the chat history:';
export const TURN_NOT_KEPT = 'Neither your message nor this answer was saved in the chat history:';
export const TURN_RUNNING =
    'The agent is still answering the last message. Send this one when it has finished.';
export const STOPPED_BEFORE = 'The message was stopped before the agent took it.';
export const CLOSED_BEFORE = 'The chat was closed before the agent took the message.';
export const NO_ANSWER = 'Korvel Agent did not answer.';
export const historySetAsideText = (name) =>
    `The chat history on this computer could not be read. It was kept as ${name}, and a new one was started.`;

// The codes a chat turn fails with, each with what it means to the user.
export const CHAT_FAILURE_TEXTS = {
  chat_turn_active: TURN_RUNNING,
  runner_busy:
      'Korvel Agent is busy with a run in this working copy. Send the message when the run has finished.',
  daemon_restart: 'Korvel Agent restarted before it answered. Send the message again.',
  runner_removed: 'Korvel Agent was removed from this computer before it answered.',
  agent_failed: 'The agent failed on this message.',
  agent_stdout_closed: 'The agent stopped before it answered.',
  approval_send_failed: 'The agent\'s approval request could not be shown.',
  internal: 'Korvel Agent failed on this message.',
};

export function chatFailureText(code, detail = '') {
  const text = CHAT_FAILURE_TEXTS[code];
  if (text) return text;
  const extra = typeof detail === 'string' && detail !== '' ? ` (${detail})` : '';
  return `The chat failed: ${code || 'unknown'}${extra}.`;
}

// The desktop's relay failures, by how they start, in the user's words.
const RELAY_TEXTS = [
  [
    'connecting to managed daemon',
    'Korvel Agent is not running on this computer yet. Try again in a moment.'
  ],
  ['managed daemon closed the chat stream', 'Korvel Agent stopped before it answered.'],
  ['chat request failed', 'Korvel Agent could not take the message.'],
];

export function relayErrorText(message) {
  const text = String(message ?? '');
  for (const [prefix, sentence] of RELAY_TEXTS)
    if (text.startsWith(prefix)) return sentence;
  return text || NO_ANSWER;
}

// A send that failed. delivered: the agent took the message (only its
// history record failed), so sending it again would send it twice.
export class SendFailure extends Error {
  constructor(message, {delivered = false} = {}) {
    super(message);
    this.name = 'SendFailure';
    this.delivered = delivered;
  }
}

function errorMessage(error, fallback) {
  if (typeof error === 'string') return error || fallback;
  return typeof error?.message === 'string' && error.message ? error.message : fallback;
}

const KEPT_ROLES = new Set(['assistant', 'tool', 'user']);

function iso(ms) {
  const date = new Date(ms);
  return Number.isFinite(date.getTime()) ? date.toISOString() : null;
}

export function mapSession(session, account) {
  return {
    id: session.id,
    title: session.title ?? '',
    workspace: session.workspace,
    runner: session.project,
    runner_detail: null,
    created_by: account,
    pod: '',
    status: 'open',
    agent_kind: 'managed_runner',
    local_thread_id: session.engine_thread_id ?? '',
    local_session_id: '',
    cwd: session.working_dir,
    model: '',
    active_turn_id: '',
    active_message_id: null,
    close_requested: false,
    last_message_at: session.updated_at > session.created_at ? iso(session.updated_at) : null,
    closed_at: null,
    error: '',
    created_at: iso(session.created_at),
    updated_at: iso(session.updated_at),
  };
}

export function mapEvent(event) {
  const at = iso(event.created_at);
  return {
    id: event.id,
    session: event.session_id,
    role: KEPT_ROLES.has(event.role) ? event.role : 'system',
    content: event.content,
    content_parts: [],
    status: 'completed',
    local_item_id: '',
    local_turn_id: '',
    seq: event.seq,
    created_at: at,
    completed_at: at,
  };
}

export function deltaText(payload) {
  const source = payload?.params ?? payload;
  if (typeof source?.delta === 'string') return source.delta;
  if (typeof source?.delta?.text === 'string') return source.delta.text;
  if (typeof source?.text === 'string') return source.text;
  return '';
}

function randomUuid() {
  return globalThis.crypto.randomUUID();
}

export class LocalChatTransport {
  // bridge: {invoke, listen, getAccount, ensureRuntime, workspaceSlug}; listen
  // hands its handler the event's payload and resolves with a stop function.
  constructor(bridge, {now = () => Date.now(), uuid = randomUuid} = {}) {
    this.bridge = bridge;
    this.now = now;
    this.uuid = uuid;
    this.modes = new Map();
    // Sessions with a send under way, from its start until its turn ends: a
    // second send or a warm-up would replace the turn's relay, and with it
    // the turn's answer.
    this.turns = new Map();
    // Per session, the tail of its history writes: the user's message is
    // stored before the reply to it.
    this.storing = new Map();
    // Per session, the user's message whose write failed, until its reply's
    // write: that write stores it first, so an answer never stands in the
    // history without its question.
    this.unstoredQuestions = new Map();
  }

  // The user's message of a turn; a newer message replaces one that could
  // not be kept (that one's turn is over).
  async appendQuestion(account, sessionId, content) {
    this.unstoredQuestions.delete(sessionId);
    const args = {account, sessionId, event: {role: 'user', content}};
    try {
      return await this.invoke('chat_append_event', args);
    } catch (error) {
      this.unstoredQuestions.set(sessionId, args);
      throw error;
    }
  }

  // The reply of a turn, written by `write` once its question is kept: a
  // question whose own write failed is written again first, and when it still
  // cannot be kept the reply is not written either. Resolves with the
  // question's stored event when it was written here (null otherwise).
  async appendReply(sessionId, write) {
    const question = this.unstoredQuestions.get(sessionId);
    let stored = null;
    if (question) {
      this.unstoredQuestions.delete(sessionId);
      try {
        stored = await this.invoke('chat_append_event', question);
      } catch (error) {
        throw new Error(`${TURN_NOT_KEPT} ${errorMessage(error, '')}`.trim());
      }
    }
    await write();
    return stored;
  }

  inOrder(sessionId, step) {
    const before = this.storing.get(sessionId) ?? Promise.resolve();
    const run = before.then(step);
    this.storing.set(sessionId, run.catch(() => {}));
    return run;
  }

  // Follows the turn of message `messageId`: `outcome` resolves once the
  // agent has taken the message (its chat_message_started), with what
  // `onTaken` returned, and fails with a SendFailure when the turn ends before
  // that; the watch ends with the turn. `onTaken` runs in the frame's own
  // handler: frames can overtake the answer of chat_send, and the reply's
  // history write must come after what it queues.
  watchDelivery(sessionId, messageId, onTaken) {
    let resolveOutcome, rejectOutcome;
    const outcome = new Promise((resolve, reject) => {
      resolveOutcome = resolve;
      rejectOutcome = reject;
    });
    outcome.catch(() => {});
    let delivered = false;
    let done = false;
    const stops = [];
    const finish = () => {
      if (done) return;
      done = true;
      if (this.turns.get(sessionId) === watch) this.turns.delete(sessionId);
      for (const stop of stops.splice(0)) callQuietly(stop);
    };
    const refuse = (text) => {
      if (!delivered) rejectOutcome(new SendFailure(text));
      finish();
    };
    const accept = () => {
      if (delivered) return;
      delivered = true;
      const taken = onTaken();
      taken?.catch?.(() => {});
      resolveOutcome({taken});
    };
    const onFrame = (frame) => {
      const data = frame?.data ?? {};
      if (done || data.chat_session_id !== sessionId) return;
      if (frame.result === 'chat_message_started' && data.message_id === messageId) {
        accept();
      } else if (frame.result === 'chat_message_completed' && data.message_id === messageId) {
        if (!delivered && data.status === 'cancelled') {
          refuse(STOPPED_BEFORE);
          return;
        }
        accept();
        finish();
      } else if (frame.result === 'chat_failed') {
        refuse(chatFailureText(data.code, data.detail));
      } else if (frame.result === 'chat_closed') {
        refuse(CLOSED_BEFORE);
      }
    };
    const onError = (payload) => {
      if (done || payload?.chat_session_id !== sessionId) return;
      refuse(relayErrorText(payload.message));
    };
    const registered = Promise
                           .all([
                             this.bridge.listen('chat://frame', onFrame),
                             this.bridge.listen('chat://error', onError),
                           ])
                           .then((list) => {
                             for (const stop of list) done ? callQuietly(stop) : stops.push(stop);
                           });
    const watch = {registered, outcome, end: refuse};
    this.turns.set(sessionId, watch);
    return watch;
  }

  account() {
    const account = this.bridge.getAccount();
    if (!account) throw new Error(NO_ACCOUNT);
    return account;
  }

  workspace() {
    return this.bridge.workspaceSlug();
  }

  invoke(cmd, args) {
    return this.bridge.invoke(cmd, args);
  }

  // The optional arguments the desktop takes for a session's relay.
  relayArgs(sessionId, session) {
    const args = {workspace: this.workspace(), chatSessionId: sessionId};
    args.cwd = session?.working_dir;
    args.mode = this.getApprovalMode(sessionId);
    if (session?.engine_thread_id) args.localThreadId = session.engine_thread_id;
    return args;
  }

  async listChatSessions(workspace, runner) {
    const account = this.account();
    const sessions = await this.invoke('chat_list_sessions', {account});
    return (Array.isArray(sessions) ? sessions : [])
        .filter(
            (s) => (workspace ? s.workspace === workspace : true) &&
                (runner ? s.project === runner : true))
        .map((s) => mapSession(s, account));
  }

  async createChatSession({workspace, runner}) {
    const account = this.account();
    const session = await this.invoke('chat_create_session', {
      account,
      session: {title: '', workspace, project: runner, engine_version: ''},
    });
    return mapSession(session, account);
  }

  // page: {beforeSeq, limit}, each optional: the `limit` newest events below
  // `beforeSeq`, in ascending order; without them every event.
  async listChatMessages(sessionId, page = {}) {
    const account = this.account();
    const args = {account, sessionId};
    if (Number.isInteger(page.beforeSeq)) args.beforeSeq = page.beforeSeq;
    if (Number.isInteger(page.limit)) args.limit = page.limit;
    const events = await this.invoke('chat_list_events', args);
    return (Array.isArray(events) ? events : []).map(mapEvent);
  }

  async getSession(account, sessionId) {
    return this.invoke('chat_get_session', {account, sessionId});
  }

  // The words for a damaged history the desktop set aside, once; else null.
  async takeHistoryNotice() {
    const note = await this.invoke('chat_take_history_notice', {account: this.account()});
    return typeof note?.set_aside === 'string' ? historySetAsideText(note.set_aside) : null;
  }

  // The user's message is stored as sent only once the agent has taken it
  // (the daemon's chat_message_started for it): a send that fails before
  // that (the runtime cannot be prepared, the relay or the daemon refuses)
  // stores nothing, so sending it again leaves one. It is stored before the
  // reply to it. patient: the user asked to try again, so the cloud's reads
  // wait longer.
  // onDelivered: told the message's id when the agent has taken the message.
  async sendChatMessage(sessionId, content, {patient = false, onDelivered = () => {}} = {}) {
    const account = this.account();
    if (this.turns.has(sessionId)) throw new SendFailure(TURN_RUNNING);
    const preparing = {end: () => {}};
    let storing = null;
    this.turns.set(sessionId, preparing);
    let watch = null;
    try {
      // The record only adds the session's folder and the agent's thread: a
      // history that cannot be read, or no longer holds the session, does
      // not stop the message (its writes then say it was not kept).
      const session = await this.getSession(account, sessionId).catch(() => null);
      await this.bridge.ensureRuntime({patient});
      const messageId = this.uuid();
      const storeUser =
          () => this.inOrder(sessionId, () => this.appendQuestion(account, sessionId, content));
      watch = this.watchDelivery(sessionId, messageId, storeUser);
      await watch.registered;
      await this.invoke('chat_send', {...this.relayArgs(sessionId, session), messageId, content});
      ({taken: storing} = await watch.outcome);
      onDelivered(messageId);
    } catch (error) {
      if (watch)
        watch.end(errorMessage(error, 'Unable to send message'));
      else if (this.turns.get(sessionId) === preparing)
        this.turns.delete(sessionId);
      if (error instanceof SendFailure) throw error;
      throw new SendFailure(errorMessage(error, 'Unable to send message'));
    }
    let stored;
    try {
      stored = await storing;
    } catch (error) {
      throw new SendFailure(`${NOT_SAVED} ${errorMessage(error, '')}`.trim(), {delivered: true});
    }
    return mapEvent(stored);
  }

  async warmChatSession(sessionId) {
    // A send under way warms the session itself; a warm-up now would replace
    // its relay.
    if (this.turns.has(sessionId)) return {ok: true};
    const account = this.account();
    const session = await this.getSession(account, sessionId);
    if (!session) throw new Error(`no local chat session ${sessionId}`);
    await this.bridge.ensureRuntime();
    await this.invoke('chat_warm', this.relayArgs(sessionId, session));
    return {ok: true};
  }

  // A daemon that does not answer the cancel leaves no send waiting for it.
  async cancelChat(sessionId, reason) {
    try {
      await this.invoke(
          'chat_cancel', {workspace: this.workspace(), chatSessionId: sessionId, reason});
    } catch (error) {
      this.turns.get(sessionId)?.end(NO_ANSWER);
      throw error;
    }
    return {ok: true};
  }

  // The close removes the session's relay: a send under way hears nothing more.
  async closeChat(sessionId) {
    const account = this.account();
    const before = await this.getSession(account, sessionId);
    try {
      await this.invoke('chat_close', {workspace: this.workspace(), chatSessionId: sessionId});
    } finally {
      this.turns.get(sessionId)?.end(CLOSED_BEFORE);
    }
    const session = before ?? (await this.getSession(account, sessionId));
    if (!session) throw new Error(`no local chat session ${sessionId}`);
    return mapSession(session, account);
  }

  decideChatApproval(sessionId, localApprovalId, decision) {
    return this.invoke('chat_decide', {
      workspace: this.workspace(),
      chatSessionId: sessionId,
      localApprovalId,
      decision,
    });
  }

  setApprovalMode(sessionId, mode) {
    if (APPROVAL_MODES.includes(mode)) this.modes.set(sessionId, mode);
  }

  getApprovalMode(sessionId) {
    return this.modes.get(sessionId) ?? DEFAULT_APPROVAL_MODE;
  }

  // `after` is not used: the desktop relays live frames only, and the history
  // comes from listChatMessages.
  subscribeChatEvents(sessionId, after, onEvent, onError) {
    const subscription = new FrameSubscription(this, sessionId, onEvent, onError);
    return subscription.start();
  }
}

// One subscription of a chat page to one session's frames. Frames are handled
// strictly in arrival order: a completed reply is stored before its event is
// handed on, and frames behind it wait, so the page never sees them out of
// order and a reload upon "turn_completed" finds the reply.
class FrameSubscription {
  constructor(transport, sessionId, onEvent, onError) {
    this.transport = transport;
    this.sessionId = sessionId;
    this.onEvent = onEvent;
    this.onError = onError;
    this.stopped = false;
    this.stops = [];
    this.counter = 0;
    this.collected = '';
    this.currentMessage = null;
    this.chain = Promise.resolve();
  }

  start() {
    this.register('chat://frame', (frame) => {
      if (frame?.data?.chat_session_id !== this.sessionId) return;
      this.chain = this.chain.then(() => this.handle(frame)).catch(() => {});
    });
    this.register('chat://error', (payload) => {
      if (payload?.chat_session_id !== this.sessionId) return;
      this.chain = this.chain.then(() => {
        if (!this.stopped) this.onError?.(new Error(String(payload.message ?? '')));
      });
    });
    return () => this.stop();
  }

  // Asked for at once, not on a later turn: a frame the desktop emits while the
  // registration's reply is on its way then already has its handler.
  register(name, handler) {
    let registration;
    try {
      registration = Promise.resolve(this.transport.bridge.listen(name, handler));
    } catch (error) {
      registration = Promise.reject(error);
    }
    registration.then(
        (stop) => {
          if (this.stopped)
            callQuietly(stop);
          else
            this.stops.push(stop);
        },
        (error) => {
          if (!this.stopped)
            this.onError?.(error instanceof Error ? error : new Error(String(error)));
        },
    );
  }

  stop() {
    if (this.stopped) return;
    this.stopped = true;
    for (const stop of this.stops.splice(0)) callQuietly(stop);
  }

  deliver(kind, message, payload) {
    if (this.stopped) return;
    this.counter += 1;
    this.onEvent?.({
      id: this.counter,
      session: this.sessionId,
      message,
      seq: this.counter,
      kind,
      payload,
      created_at: new Date(this.transport.now()).toISOString(),
    });
  }

  // A failed write must not stop the live chat, but the reader is told that
  // what they see was not kept. Resolves with {failed: text} then.
  store(cmd, args) {
    let account;
    try {
      account = this.transport.account();
    } catch {
      return Promise.resolve();
    }
    const write = () => this.transport.invoke(cmd, {account, sessionId: this.sessionId, ...args});
    const reply = () => this.transport.appendReply(this.sessionId, write);
    return Promise.resolve()
        .then(
            () => cmd === 'chat_append_event' ? this.transport.inOrder(this.sessionId, reply) :
                                                write())
        .catch((error) => {
          const text = typeof error === 'string' ? error : error?.message ?? '';
          const failed = text.startsWith(TURN_NOT_KEPT) ? text : `${NOT_KEPT} ${text}`.trim();
          if (!this.stopped) this.onError?.(new Error(failed));
          return {failed};
        });
  }

  async handle(frame) {
    const data = frame.data ?? {};
    switch (frame.result) {
      case 'chat_started':
        if (data.local_thread_id)
          this.store('chat_set_thread_id', {engineThreadId: data.local_thread_id});
        this.deliver('turn_started', null, {
          local_thread_id: data.local_thread_id,
          local_session_id: data.local_session_id ?? '',
        });
        return;
      case 'chat_message_started':
        this.collected = '';
        this.currentMessage = data.message_id;
        this.deliver('message_started', data.message_id, {turn_id: data.turn_id ?? ''});
        return;
      case 'chat_event':
        if (data.kind === 'assistant_delta') this.collected += deltaText(data.payload);
        // A warm-up's end names the agent's thread too: its chat_started is
        // posted in the background and may come after the warm-up's exchange
        // has ended, so it can be missing. Stored before the event is handed
        // on, so the reload upon "chat_warmed" finds it.
        if (data.kind === 'chat_warmed' && typeof data.payload?.local_session_id === 'string' &&
            data.payload.local_session_id !== '')
          await this.store('chat_set_thread_id', {engineThreadId: data.payload.local_session_id});
        this.deliver(
            data.kind, data.kind === 'assistant_delta' ? this.currentMessage : null, data.payload);
        return;
      case 'chat_approval_request':
        this.deliver('chat_approval_request', null, {
          local_approval_id: data.local_approval_id,
          approval_kind: data.kind,
          reason: data.reason ?? '',
          expires_at: data.expires_at ?? null,
          ...(data.payload && typeof data.payload === 'object' ? data.payload : {}),
        });
        return;
      case 'chat_message_completed': {
        const assistant = typeof data.assistant_message === 'string' ? data.assistant_message : '';
        const content = assistant.trim() !== '' ? assistant : this.collected;
        this.collected = '';
        this.currentMessage = null;
        if (content.trim() !== '') {
          const kept = await this.store('chat_append_event', {event: {role: 'assistant', content}});
          if (kept?.failed !== undefined) {
            // The history will not show this answer: the page keeps it.
            this.deliver('message_unsaved', data.message_id, {role: 'assistant', content, text: kept.failed});
          } else if (kept) {
            // The page showed the question as not saved; now it is.
            this.deliver('message_saved', data.message_id, {id: kept.id, content: kept.content});
          }
        }
        this.deliver('turn_completed', data.message_id, {
          status: data.status ?? '',
          assistant_message: data.assistant_message ?? '',
          turn_id: data.turn_id ?? '',
        });
        return;
      }
      case 'chat_failed':
        this.deliver('chat_failed', null, {code: data.code, detail: data.detail ?? ''});
        return;
      case 'chat_closed':
        this.deliver('chat_closed', null, {});
        return;
      default:
        return;
    }
  }
}

function callQuietly(fn) {
  try {
    const result = typeof fn === 'function' ? fn() : undefined;
    if (result && typeof result.catch === 'function') result.catch(() => {});
  } catch {
    // A listener that cannot be stopped is dropped with the page.
  }
}

// Inside the desktop, once per page load: local chat serves every runner chat,
// and the built-in runner is known without asking the cloud.
export function installLocalChat(registry, transport) {
  if (registry.localInstalled) return;
  registry.localInstalled = true;
  registry.transport = transport;
  const lookup = registry.getRunnerDetail;
  registry.getRunnerDetail = (id, ...rest) =>
      id === BUILTIN_RUNNER.id ? Promise.resolve({...BUILTIN_RUNNER}) : lookup(id, ...rest);
}
