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

  // The user's message is stored first, so it stays in the history when
  // preparing the runtime or the relay fails.
  async sendChatMessage(sessionId, content) {
    const account = this.account();
    const stored = await this.invoke('chat_append_event', {
      account,
      sessionId,
      event: {role: 'user', content},
    });
    const session = await this.getSession(account, sessionId);
    if (!session) throw new Error(`no local chat session ${sessionId}`);
    await this.bridge.ensureRuntime();
    await this.invoke('chat_send', {
      ...this.relayArgs(sessionId, session),
      messageId: this.uuid(),
      content,
    });
    return mapEvent(stored);
  }

  async warmChatSession(sessionId) {
    const account = this.account();
    const session = await this.getSession(account, sessionId);
    if (!session) throw new Error(`no local chat session ${sessionId}`);
    await this.bridge.ensureRuntime();
    await this.invoke('chat_warm', this.relayArgs(sessionId, session));
    return {ok: true};
  }

  async cancelChat(sessionId, reason) {
    await this.invoke(
        'chat_cancel', {workspace: this.workspace(), chatSessionId: sessionId, reason});
    return {ok: true};
  }

  async closeChat(sessionId) {
    const account = this.account();
    const before = await this.getSession(account, sessionId);
    await this.invoke('chat_close', {workspace: this.workspace(), chatSessionId: sessionId});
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
  // what they see was not kept.
  store(cmd, args) {
    let account;
    try {
      account = this.transport.account();
    } catch {
      return Promise.resolve();
    }
    return Promise.resolve()
        .then(() => this.transport.invoke(cmd, {account, sessionId: this.sessionId, ...args}))
        .catch((error) => {
          if (this.stopped) return;
          const text = typeof error === 'string' ? error : error?.message ?? '';
          this.onError?.(new Error(`${NOT_KEPT} ${text}`.trim()));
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
        if (content.trim() !== '')
          await this.store('chat_append_event', {event: {role: 'assistant', content}});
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
