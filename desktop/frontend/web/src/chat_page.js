// The runner chat page without its drawing: which session it shows, warming,
// sending, stopping, closing, the approval mode and the approval prompt. The
// page draws `state` whenever `onChange` fires.

import {errorText} from './errors.js';
import {APPROVAL_MODES, chatFailureText, DEFAULT_APPROVAL_MODE, deltaText} from './local_chat.js';

export const MODE_KEY_PREFIX = 'korvel:chat-approval-mode:';

export const APPROVAL_MODE_LABELS = {
  ask: {
    label: 'Ask every time',
    description: 'Approve each command, edit, or network call before it runs.',
  },
  workspace: {
    label: 'Workspace',
    description: 'Run edits inside the working copy; ask before anything outside it.',
  },
  full_access: {
    label: 'Full access',
    description: 'Run everything without asking. Denylisted commands are still refused.',
  },
};

const KIND_WORDING = {
  command_execution: 'wants to run a command',
  file_change: 'wants to edit a file',
  network_access: 'wants to make a network call',
};

const RELOAD_KINDS =
    new Set(['turn_started', 'turn_completed', 'chat_failed', 'chat_closed', 'chat_warmed']);
const PROMPT_CLOSERS = new Set(['turn_completed', 'chat_failed', 'chat_closed']);

// The prompt for a "chat_approval_request" event's payload, or null.
export function approvalPrompt(payload) {
  const id = payload?.local_approval_id;
  if (!id) return null;
  const kind = payload.approval_kind || 'other';
  const subjectKey = ['command', 'path', 'url', 'destination', 'host'].find(
      (key) => payload[key] !== undefined && payload[key] !== null && payload[key] !== '');
  const decisions = [
    {decision: 'accept', label: 'Approve'},
    {decision: 'decline', label: 'Deny'},
  ];
  if (kind === 'command_execution') {
    decisions.push({decision: 'accept_for_session', label: 'Always allow this session'});
  }
  return {
    id,
    kind,
    text: `The agent ${KIND_WORDING[kind] ?? 'is requesting approval'}`,
    reason: payload.reason ?? '',
    subject: subjectKey ? String(payload[subjectKey]) : '',
    expiresAt: payload.expires_at ?? null,
    decisions,
    error: '',
  };
}

// Events the page reads at a time: the newest page when a chat opens, the
// next older one each time the reader scrolls to the top.
export const PAGE_SIZE = 100;

function shortTime(iso, format) {
  const date = new Date(iso ?? NaN);
  return Number.isFinite(date.getTime()) ? format(date) : '';
}

const localTime = (date) => date.toLocaleString();

// A chat's name in the picker: its title, else when it was started. It does
// not change as messages come in.
export function sessionLabel(session, format = localTime) {
  const title = typeof session.title === 'string' ? session.title.trim() : '';
  if (title) return title;
  const started = shortTime(session.created_at, format);
  return started ? `Chat of ${started}` : 'Chat';
}

// The chat's last activity, shown beside the picker.
export function lastActivityText(session, format = localTime) {
  const at = shortTime(session.last_message_at, format);
  return at ? `Last message ${at}` : 'No messages yet';
}

export function storedMode(storage, runnerId) {
  try {
    const value = storage?.getItem(MODE_KEY_PREFIX + (runnerId || 'unknown'));
    return APPROVAL_MODES.includes(value) ? value : DEFAULT_APPROVAL_MODE;
  } catch {
    return DEFAULT_APPROVAL_MODE;
  }
}

export class ChatPage {
  // runner: {id, status}; sessionId: the page's `sessionId` query parameter.
  constructor({
    transport,
    workspace,
    runner,
    sessionId,
    storage,
    timers = globalThis,
    onChange = () => {}
  }) {
    this.transport = transport;
    this.workspace = workspace;
    this.runner = runner;
    this.requestedSession = sessionId || '';
    this.storage = storage;
    this.timers = timers;
    this.onChange = onChange;
    this.state = {
      sessions: [],
      active: null,
      messages: [],
      // Whether the chat has events older than the first of `messages`.
      hasOlder: false,
      streaming: null,
      prompt: null,
      notice: null,
      mode: storedMode(storage, runner.id),
      approvals: typeof transport.decideChatApproval === 'function',
      // The messages the history does not hold (yet), each shown after the
      // stored message it followed (`after`, a seq): the user's {key,
      // session, role: 'user', content, status: 'sending' | 'delivered' |
      // 'failed' | 'unsaved' | 'sent', text, storedId, storedSeq,
      // messageId}, and the answers whose write failed {key, session, role:
      // 'assistant', content, status: 'unsaved', text, follows: its
      // question's row}, kept until the page is closed. A failed one offers
      // "Try again".
      outgoing: [],
    };
    this.outgoingKey = 0;
    this.warmed = new Set();
    this.creating = null;
    this.unsubscribe = null;
    this.seenSeq = new Set();
    this.promptTimer = null;
    this.loadingOlder = false;
  }

  changed() {
    this.onChange(this.state);
  }

  runnerLive() {
    return this.runner.status === 'online' || this.runner.status === 'busy';
  }

  async start() {
    await this.reloadSessions();
    // A history the desktop found damaged and set aside is told once.
    const setAside = await Promise.resolve(this.transport.takeHistoryNotice?.()).catch(() => null);
    if (setAside) this.notify('Chat history', setAside);
    // A message sent while the list loaded has chosen its session already.
    if (this.state.active || this.creating) return;
    const s = this.state.sessions;
    const chosen = s.find((x) => x.id === this.requestedSession) ??
        s.find((x) => x.last_message_at) ?? s[0] ?? null;
    if (chosen) {
      await this.select(chosen.id);
    } else if (this.runnerLive()) {
      try {
        await this.firstSession();
      } catch {
        // The page still works: the first send creates a session.
      }
    }
  }

  // The page's first session, made once however many ask for it at once: a
  // message sent while the page's start still makes it goes to that session,
  // not to a second one the page would then leave. A failed attempt is not
  // kept, so the next send tries again.
  firstSession() {
    if (!this.creating) {
      this.creating = (async () => {
        const session = await this.transport.createChatSession(
            {workspace: this.workspace, runner: this.runner.id});
        this.state.sessions = [session, ...this.state.sessions];
        await this.select(session.id);
        return session.id;
      })();
      this.creating.catch(() => {
        this.creating = null;
      });
    }
    return this.creating;
  }

  async reloadSessions() {
    this.state.sessions = await this.transport.listChatSessions(this.workspace, this.runner.id);
    this.changed();
  }

  // The newest page; older pages the reader has loaded stay above it.
  async reloadMessages() {
    const id = this.state.active;
    if (!id) return;
    const newest = await this.transport.listChatMessages(id, {limit: PAGE_SIZE});
    if (this.state.active !== id) return;
    const first = newest[0]?.seq;
    const full = newest.length >= PAGE_SIZE && first !== undefined;
    const kept = full ? this.state.messages.filter((m) => m.seq < first) : [];
    this.state.messages = [...kept, ...newest];
    if (kept.length === 0) this.state.hasOlder = full;
    this.state.streaming = null;
    this.changed();
  }

  // The page before the first shown message, once at a time.
  async loadOlder() {
    const id = this.state.active;
    const first = this.state.messages[0]?.seq;
    if (!id || !this.state.hasOlder || this.loadingOlder || first === undefined) return;
    this.loadingOlder = true;
    try {
      const older = await this.transport.listChatMessages(id, {beforeSeq: first, limit: PAGE_SIZE});
      if (this.state.active !== id || this.state.messages[0]?.seq !== first) return;
      this.state.messages = [...older, ...this.state.messages];
      this.state.hasOlder = older.length >= PAGE_SIZE;
      this.changed();
    } catch (error) {
      this.notify('Chat failed', errorText(error, 'Unable to load older messages'));
    } finally {
      this.loadingOlder = false;
    }
  }

  async reload() {
    try {
      await Promise.all([this.reloadSessions(), this.reloadMessages()]);
    } catch (error) {
      this.notify('Chat failed', errorText(error, 'Unable to load the chat'));
    }
  }

  async select(id) {
    this.stop();
    this.state.active = id;
    this.state.messages = [];
    this.state.hasOlder = false;
    this.state.streaming = null;
    this.closePrompt();
    this.seenSeq.clear();
    this.unsubscribe = this.transport.subscribeChatEvents(
        id, 0, (event) => this.onEvent(event), (error) => this.onError(error));
    this.changed();
    await this.reloadMessages().catch(() => {});
    await this.warm(id);
  }

  async warm(id) {
    if (!this.runnerLive() || this.warmed.has(id)) return;
    this.warmed.add(id);
    try {
      this.transport.setApprovalMode?.(id, this.state.mode);
      await this.transport.warmChatSession(id);
    } catch {
      // A cold session is warmed by its first send.
    }
  }

  // Returns the text the composer should hold afterwards. The message shows
  // at once as sending; it is marked failed when it did not reach the agent
  // (its text goes back to the composer, and "Try again" or sending the same
  // text replaces it), or marked not saved when only its history record
  // failed. retryOf: the key of the failed message this one replaces; a
  // retry waits longer for the cloud.
  async send(typed, {retryOf = null} = {}) {
    const content = typed.trim();
    if (content === '') return typed;
    // A new send is a new try: the last failure's notice no longer holds.
    this.state.notice = null;
    const session = this.state.active;
    const replaced = (m) => m.key === retryOf ||
        (m.status === 'failed' && m.content === content && m.session === session);
    const row = {
      key: ++this.outgoingKey,
      session,
      role: 'user',
      content,
      status: 'sending',
      text: '',
      after: this.lastSeq(),
    };
    this.state.outgoing = [...this.state.outgoing.filter((m) => !replaced(m)), row];
    this.changed();
    let stored;
    try {
      const id = this.state.active ?? await this.firstSession();
      row.session = id;
      this.transport.setApprovalMode?.(id, this.state.mode);
      const onDelivered = (messageId) => {
        row.status = 'delivered';
        row.messageId = messageId;
        this.changed();
      };
      stored = await this.transport.sendChatMessage(
          id, content, {patient: retryOf !== null, onDelivered});
    } catch (error) {
      row.status = error?.delivered ? 'unsaved' : 'failed';
      // The message's own row says why; the header would only repeat it.
      row.text = errorText(error, 'Unable to send message');
      this.changed();
      return error?.delivered ? '' : typed;
    }
    // Shown until the reload brings the stored message.
    row.status = 'sent';
    row.storedId = stored?.id ?? null;
    row.storedSeq = stored?.seq;
    await this.reload();
    this.state.outgoing = this.state.outgoing.filter((m) => m !== row);
    this.changed();
    return '';
  }

  // "Try again" on a message that did not reach the agent.
  retry(key) {
    const row = this.state.outgoing.find((m) => m.key === key && m.status === 'failed');
    if (!row) return Promise.resolve();
    return this.send(row.content, {retryOf: key});
  }

  // The outgoing messages of the shown session that its history does not
  // show yet.
  shownOutgoing() {
    const ids = new Set(this.state.messages.map((m) => m.id));
    return this.state.outgoing.filter(
        (m) => (m.session === this.state.active || m.session === null) &&
            !(m.storedId && ids.has(m.storedId)));
  }

  // The seq of the newest stored message shown (0 for none).
  lastSeq() {
    return this.state.messages.at(-1)?.seq ?? 0;
  }

  // What the list shows, in time order: the stored messages, with each
  // outgoing one after the stored message it followed ({stored} or
  // {outgoing} items). A message the history could not keep stays where it
  // was said, also once later turns are stored.
  shownList() {
    // An answer follows its question: where the question was stored, once
    // it is known, else where the question's row stands.
    const anchor = (m) => m.follows ? m.follows.storedSeq ?? m.follows.after : m.after ?? Infinity;
    const rows = this.shownOutgoing().sort((a, b) => anchor(a) - anchor(b) || a.key - b.key);
    const out = [];
    let r = 0;
    for (const stored of this.state.messages) {
      while (r < rows.length && anchor(rows[r]) < stored.seq) out.push({outgoing: rows[r++]});
      out.push({stored});
    }
    while (r < rows.length) out.push({outgoing: rows[r++]});
    return out;
  }

  async stopTurn() {
    if (!this.state.active) return;
    try {
      await this.transport.cancelChat(this.state.active, 'user_cancelled');
    } catch (error) {
      this.notify('Chat failed', errorText(error, 'Unable to stop the chat'));
    }
  }

  async closeChat() {
    if (!this.state.active) return;
    try {
      await this.transport.closeChat(this.state.active);
    } catch (error) {
      this.notify('Chat failed', errorText(error, 'Unable to close the chat'));
    }
    await this.reload();
  }

  async newChat() {
    let session;
    try {
      session = await this.transport.createChatSession(
          {workspace: this.workspace, runner: this.runner.id});
    } catch {
      this.notify('Unable to start chat', 'Could not create a new chat session');
      return;
    }
    this.state.sessions = [session, ...this.state.sessions];
    await this.select(session.id);
  }

  chooseMode(mode) {
    if (!APPROVAL_MODES.includes(mode)) return;
    this.state.mode = mode;
    try {
      this.storage?.setItem(MODE_KEY_PREFIX + (this.runner.id || 'unknown'), mode);
    } catch {
      // The choice still applies to this page.
    }
    if (this.state.active) this.transport.setApprovalMode?.(this.state.active, mode);
    this.changed();
  }

  async decide(decision) {
    const prompt = this.state.prompt;
    if (!prompt || !this.state.active) return;
    this.closePrompt();
    this.changed();
    try {
      await this.transport.decideChatApproval(this.state.active, prompt.id, decision);
    } catch (error) {
      this.openPrompt({...prompt, error: errorText(error, 'Could not send the approval decision')});
    }
  }

  openPrompt(prompt) {
    this.closePrompt();
    this.state.prompt = prompt;
    const at = prompt.expiresAt ? Date.parse(prompt.expiresAt) : NaN;
    if (Number.isFinite(at)) {
      this.promptTimer = this.timers.setTimeout(() => {
        this.promptTimer = null;
        if (this.state.prompt === prompt) {
          this.state.prompt = null;
          this.changed();
        }
      }, Math.max(0, at - Date.now()));
    }
    this.changed();
  }

  closePrompt() {
    if (this.promptTimer !== null) this.timers.clearTimeout(this.promptTimer);
    this.promptTimer = null;
    this.state.prompt = null;
  }

  onEvent(event) {
    if (event.kind === 'assistant_delta') {
      if (this.seenSeq.has(event.seq)) return;
      this.seenSeq.add(event.seq);
      const text = deltaText(event.payload);
      const streaming = this.state.streaming;
      this.state.streaming = streaming && streaming.message === event.message ?
          {message: event.message, text: streaming.text + text} :
          {message: event.message, text};
      this.changed();
      return;
    }
    if (event.kind === 'chat_approval_request') {
      if (!this.state.approvals) return;
      const prompt = approvalPrompt(event.payload);
      if (prompt) this.openPrompt(prompt);
      return;
    }
    if (event.kind === 'message_unsaved') {
      // An answer the history could not keep: shown after its question.
      const question = this.state.outgoing.find(
          (m) => m.role === 'user' && m.messageId !== undefined && m.messageId === event.message);
      this.state.outgoing = [...this.state.outgoing, {
        key: ++this.outgoingKey,
        session: event.session ?? this.state.active,
        role: event.payload?.role ?? 'assistant',
        content: event.payload?.content ?? '',
        status: 'unsaved',
        text: event.payload?.text ?? '',
        after: this.lastSeq(),
        follows: question ?? null,
      }];
      this.changed();
      return;
    }
    if (event.kind === 'message_saved') {
      // A question shown as not saved was kept with its answer after all.
      for (const m of this.state.outgoing) {
        if (m.status === 'unsaved' && m.content === event.payload?.content) {
          m.status = 'sent';
          m.storedId = event.payload.id;
        }
      }
      this.changed();
      return;
    }
    if (event.kind === 'chat_failed')
      this.notify('Chat failed', chatFailureText(event.payload?.code, event.payload?.detail));
    if (PROMPT_CLOSERS.has(event.kind) && this.state.prompt) {
      this.closePrompt();
      this.changed();
    }
    if (RELOAD_KINDS.has(event.kind)) this.reload();
  }

  onError(error) {
    this.notify('Chat failed', errorText(error, 'The chat stopped'));
    this.reload();
  }

  notify(title, text) {
    this.state.notice = {title, text};
    this.changed();
  }

  stop() {
    if (this.unsubscribe) this.unsubscribe();
    this.unsubscribe = null;
  }
}
