// The desktop's page: sign-in, the built-in agent's state for a workspace and
// project, and a chat with the built-in agent. Everything it draws comes from
// text nodes, never from markup built out of cloud or user data.

import {ApiClient, CLOUD_READ_MS} from './api_client.js';
import {APPROVAL_MODE_LABELS, ChatPage, lastActivityText, sessionLabel} from './chat_page.js';
import {listScrollTop} from './chat_scroll.js';
import {cloudUnreachable, errorText, UNREACHABLE, unreachableDetail, unreachableText, unreachableWords} from './errors.js';
import {createFetchTransport} from './fetch_transport.js';
import {BUILTIN_RUNNER, installLocalChat, LocalChatTransport} from './local_chat.js';
import {ManagedAgentSession, MESSAGES, projectPath} from './managed_agent.js';
import {createNativeHttpTransport} from './native_http.js';
import {route} from './routes.js';
import {desktopBridge, insideDesktop, nativeHttp} from './shell.js';
import {currentUser, signedOutNotice, signInError, startSignIn, webSignOut} from './sign_in.js';

const RESUME_MS = 60000;
const PROJECT_READ_MS = 5000;
const AVAILABILITY_MS = 300000;

// The cloud API base URL: the page's build setting when one is given, else
// the origin the desktop's bridge serves, else the page's own origin.
function apiBase() {
  const meta = document.querySelector('meta[name="korvel-api-base"]')?.content;
  if (meta) return meta;
  const native = nativeHttp();
  return native ? native.apiOrigin : location.origin;
}

function el(tag, props = {}, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(props)) {
    if (key === 'on') {
      for (const [type, handler] of Object.entries(value)) node.addEventListener(type, handler);
    } else if (key === 'class') {
      node.className = value;
    } else if (value !== undefined && value !== null && value !== false) {
      node.setAttribute(key, value === true ? '' : String(value));
    }
  }
  for (const child of children.flat()) {
    if (child === null || child === undefined || child === false) continue;
    node.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
  return node;
}

function workspaceHref(r, suffix = '') {
  const base = `/${encodeURIComponent(r.workspace)}`;
  const project = r.project ? `/projects/${encodeURIComponent(r.project)}` : '';
  return base + project + suffix;
}

class App {
  constructor() {
    this.base = apiBase();
    this.bridge = desktopBridge();
    this.inside = insideDesktop();
    const fetchTransport = createFetchTransport();
    const native = nativeHttp();
    const transport = native ?
        createNativeHttpTransport({native, fallback: fetchTransport, location}) :
        fetchTransport;
    this.api = new ApiClient({baseURL: this.base, transport});
    this.managed = new ManagedAgentSession({
      bridge: this.bridge,
      api: this.api,
      cloudUrl: this.base,
      storage: safeStorage('sessionStorage'),
      onSlow: () => this.notice(MESSAGES.slow),
    });
    this.chatRegistry = {transport: null, getRunnerDetail: async () => null};
    this.route = route(location.pathname);
    this.user = null;
    this.view = document.getElementById('view');
    this.noticeBox = document.getElementById('managed-notice');
    this.timers = [];
  }

  async start() {
    document.getElementById('sign-out').addEventListener('click', () => this.signOut());
    await this.open();
  }

  // Reads the signed-in user and draws the route; a cloud that does not
  // answer gets a notice with a retry instead of a blank page. The login page
  // a sign-out led to asks the cloud nothing: the user has just signed out.
  async open({patient = false} = {}) {
    const signedOut = signedOutNotice(location.search);
    if (signedOut) {
      this.renderSignIn(signedOut);
      return;
    }
    try {
      this.user = await currentUser(this.api, {patient});
    } catch (error) {
      this.renderUnreachable(error);
      return;
    }
    if (!this.user) {
      this.renderSignIn();
      return;
    }
    document.getElementById('user').textContent = this.user.email || this.user.id;
    document.getElementById('sign-out').hidden = false;
    if (this.inside) this.startManaged();
    if (this.route.name === 'home')
      this.renderHome();
    else if (this.route.name === 'workspace')
      this.renderWorkspace();
    else
      this.renderChat();
    // A sign-in link refused while a user is signed in: said where the user
    // landed, rather than lost.
    const failure = signInError(location.search);
    if (failure) {
      this.view.prepend(
          el('div', {class: 'card error', role: 'status'}, el('strong', {}, failure.title), ' ',
             failure.detail));
    }
  }

  // "Try again" waits longer than the first read did.
  renderUnreachable(error) {
    const retry = el('button', {type: 'button'}, 'Try again');
    retry.addEventListener('click', () => {
      retry.disabled = true;
      this.open({patient: true});
    });
    this.view.replaceChildren(
        el('section', {class: 'card unreachable', role: 'alert'}, el('h1', {}, UNREACHABLE.title),
           el('p', {}, unreachableWords(error)), el('p', {class: 'role'}, unreachableDetail(error)),
           retry));
  }

  every(ms, fn) {
    this.timers.push(setInterval(fn, ms));
  }

  // The managed-agent notice: the account, local chat, resume every minute and
  // on focus, and on a project route the ensure and the project's state.
  startManaged() {
    this.managed.setAccount(this.user.id);
    const workspaceSlug = () => this.route.workspace ?? '';
    const transport = new LocalChatTransport({
      invoke: this.bridge.invoke,
      listen: this.bridge.listen,
      getAccount: () => this.managed.account,
      ensureRuntime: (options) => this.managed.ensureForWorkspace(workspaceSlug(), options),
      workspaceSlug,
    });
    installLocalChat(this.chatRegistry, transport);
    const resume = () => this.managed.resume().catch((e) => this.notice(errorText(e)));
    this.every(RESUME_MS, resume);
    window.addEventListener('focus', resume);
    if (this.route.project) this.watchProject();
  }

  watchProject() {
    const {workspace, project} = this.route;
    let reading = false;
    let ready = false;
    const read = async () => {
      if (!ready || reading) return;
      reading = true;
      try {
        const reply = await this.api.get(projectPath(workspace, project), {timeout: CLOUD_READ_MS});
        const options = reply.data?.agent_executor_options;
        const live = Array.isArray(options) &&
            options.some((o) => o?.kind === 'managed_runner' && o?.available === true);
        this.notice(
            live ?
                'Runs on this computer · Korvel uses its own working copy. Keep the app open while the agent runs.' :
                'Waiting for Korvel Agent to connect…');
      } catch (error) {
        this.notice(cloudUnreachable(error) ? unreachableText(error) : errorText(error));
      } finally {
        reading = false;
      }
    };
    // "Try again" on a cloud that did not answer waits longer. Only the
    // newest ensure speaks: an older one (the window's focus, a retry before
    // it) that fails after a newer one worked must not put its failure and
    // its "Try again" back up.
    let newest = 0;
    const ensure = async ({patient = false} = {}) => {
      const mine = ++newest;
      this.managed.setAccount(this.user.id);
      this.notice('Preparing Korvel Agent…');
      try {
        await this.managed.ensureForProject(workspace, project, {patient});
        ready = true;
        if (mine === newest) await read();
      } catch (error) {
        if (mine !== newest) return;
        this.notice(errorText(error), error?.unreachable ? () => ensure({patient: true}) : null);
      }
    };
    ensure();
    this.every(PROJECT_READ_MS, read);
    window.addEventListener('focus', () => ensure());
  }

  // retry: offered as "Try again" beside the text.
  notice(text, retry = null) {
    const shown = Boolean(this.route.project) && Boolean(text);
    this.noticeBox.hidden = !shown;
    this.noticeBox.replaceChildren();
    if (!shown) return;
    this.noticeBox.append(text);
    if (retry) {
      const button = el('button', {type: 'button'}, 'Try again');
      button.addEventListener('click', () => {
        button.disabled = true;
        retry();
      });
      this.noticeBox.append(' ', button);
    }
  }

  // Ends on the login page whatever the cloud does; what it could not confirm
  // is said there.
  async signOut() {
    const button = document.getElementById('sign-out');
    button.disabled = true;
    await webSignOut({
      managed: this.managed,
      api: this.api,
      bridge: this.bridge,
      replace: (path) => location.replace(path),
    });
  }

  renderSignIn(signedOut = null) {
    const failure = signInError(location.search);
    const button = el('button', {type: 'button'}, 'Sign in');
    button.addEventListener('click', () => startSignIn({
                                       apiBase: this.base,
                                       location,
                                       bridge: this.bridge,
                                       navigate: (url) => location.assign(url),
                                     }));
    this.view.replaceChildren(
        el('section', {class: 'card'}, el('h1', {}, 'Sign in to Korvel'),
           signedOut && el('p', {class: 'notice-inline', role: 'status'}, signedOut),
           failure &&
               el('div', {class: 'error'}, el('strong', {}, failure.title),
                  el('p', {}, failure.detail)),
           el('p', {}, this.inside ? 'Sign-in continues in your browser.' : ''), button));
  }

  renderHome() {
    const input = el('input', {name: 'workspace', placeholder: 'workspace slug', required: true});
    const form =
        el('form', {class: 'card'}, el('h1', {}, 'Open a workspace'), input,
           el('button', {type: 'submit'}, 'Open'));
    form.addEventListener('submit', (event) => {
      event.preventDefault();
      const slug = input.value.trim();
      if (slug) location.assign(`/${encodeURIComponent(slug)}`);
    });
    this.view.replaceChildren(form);
  }

  renderWorkspace() {
    const r = this.route;
    const builtIn = el('div', {class: 'card'}, el('h2', {}, 'Built-in'));
    const projectForm =
        el('form', {},
           el('label', {}, 'Project id ', el('input', {name: 'project', value: r.project})),
           el('button', {type: 'submit'}, 'Open project'));
    projectForm.addEventListener('submit', (event) => {
      event.preventDefault();
      const id = new FormData(projectForm).get('project').toString().trim();
      if (id) location.assign(workspaceHref({workspace: r.workspace, project: id}));
    });
    this.view.replaceChildren(
        el('section', {class: 'card'}, el('h1', {}, r.workspace),
           r.project ? el('p', {}, `Project ${r.project}`) : null, projectForm),
        this.inside ? builtIn : el('p', {}, 'The built-in agent runs inside the desktop app.'));
    if (!this.inside) return;
    const draw = async () => {
      const state = await this.managed.availability();
      const entry = state.available ?
          el('a', {href: workspaceHref(r, `/runners/chat/${BUILTIN_RUNNER.id}`)},
             'Built-in agent') :
          el('span', {}, 'Built-in agent · ', state.reason);
      builtIn.replaceChildren(
          el('h2', {}, 'Built-in'), el('p', {}, entry, ' ', el('span', {class: 'role'}, 'Local')));
    };
    draw();
    this.every(AVAILABILITY_MS, draw);
  }

  async renderChat() {
    const r = this.route;
    const transport = this.chatRegistry.transport;
    if (!transport) {
      this.view.replaceChildren(el(
          'p', {class: 'card'}, 'Chat with the built-in agent is available in the desktop app.'));
      return;
    }
    const runner = (await this.chatRegistry.getRunnerDetail(r.runner).catch(() => null)) ??
        {id: r.runner, status: 'offline'};
    const page = new ChatPage({
      transport,
      workspace: r.workspace,
      runner,
      sessionId: new URLSearchParams(location.search).get('sessionId'),
      storage: safeStorage('localStorage'),
      onChange: (state) => this.drawChat(page, state),
    });
    this.chat = page;
    await page.start();
    this.drawChat(page, page.state);
  }

  drawChat(page, state) {
    const composer = this.composer ?? el('textarea', {placeholder: 'Message the agent'});
    this.composer = composer;
    const sessions = el(
        'select', {},
        state.sessions.map(
            (s) => el('option', {value: s.id, selected: s.id === state.active}, sessionLabel(s))));
    sessions.addEventListener('change', () => page.select(sessions.value));
    const shown = state.sessions.find((s) => s.id === state.active);
    const activity = shown ? el('span', {class: 'role activity'}, lastActivityText(shown)) : null;
    const mode =
        el('select', {title: APPROVAL_MODE_LABELS[state.mode].description},
           Object.entries(APPROVAL_MODE_LABELS)
               .map(([value,
                      {label}]) => el('option', {value, selected: value === state.mode}, label)));
    mode.addEventListener('change', () => page.chooseMode(mode.value));
    const send = el('button', {type: 'submit'}, 'Send');
    const form = el('form', {class: 'composer'}, composer, send);
    form.addEventListener('submit', async (event) => {
      event.preventDefault();
      const typed = composer.value;
      composer.value = '';
      const left = await page.send(typed);
      // What the user typed meanwhile stays.
      if (composer.value === '') composer.value = left;
    });
    const before = this.messageList;
    const messages =
        el('ul', {class: 'messages'},
           page.shownList().map(
               ({stored: m, outgoing}) => m ?
                   el('li', {class: m.role}, el('span', {class: 'role'}, m.role), m.content) :
                   outgoingItem(page, outgoing, (content) => {
                     // The failed text went back to the composer: sent now by
                     // "Try again", one more Send would send it twice.
                     if (composer.value.trim() === content) composer.value = '';
                   })),
           state.streaming ? el('li', {class: 'assistant'},
                                el('span', {class: 'role'}, 'assistant'), state.streaming.text) :
                             null);
    const prompt = state.prompt &&
        el('div', {class: 'card prompt'}, el('strong', {}, state.prompt.text),
           state.prompt.subject && el('pre', {}, state.prompt.subject),
           state.prompt.reason && el('p', {}, state.prompt.reason),
           state.prompt.error && el('p', {class: 'error'}, state.prompt.error),
           state.prompt.decisions.map(
               ({decision, label}) => el(
                   'button', {type: 'button', on: {click: () => page.decide(decision)}}, label)));
    const notice = state.notice &&
        el('div', {class: 'error'}, el('strong', {}, state.notice.title), ' ', state.notice.text);
    const list = {
      session: state.active,
      firstSeq: state.messages[0]?.seq ?? null,
    };
    const old = before && before.node.isConnected ? {
      ...before.list,
      scrollTop: before.node.scrollTop,
      scrollHeight: before.node.scrollHeight,
      clientHeight: before.node.clientHeight,
    } :
                                                    null;
    messages.addEventListener('scroll', () => {
      // Near the top: the next older page, if the chat has one.
      if (messages.scrollTop < 48) page.loadOlder();
    });
    this.messageList = {node: messages, list};
    this.view.replaceChildren(
        el('section', {class: 'card'}, el('h1', {}, BUILTIN_RUNNER.name),
           el('div', {class: 'composer'}, sessions, activity,
              el('button', {type: 'button', on: {click: () => page.newChat()}}, 'New chat'),
              el('button', {type: 'button', on: {click: () => page.stopTurn()}}, 'Stop'),
              el('button', {type: 'button', on: {click: () => page.closeChat()}}, 'Close'),
              state.approvals ? mode : null),
           notice, messages, prompt, form));
    messages.scrollTop = listScrollTop(old, {
      ...list,
      scrollHeight: messages.scrollHeight,
      clientHeight: messages.clientHeight,
    });
  }
}

// What a message of the user's shows beside it until the history holds it;
// one the agent has taken shows as sent. An answer the history could not keep
// shows as not saved.
const OUTGOING_LABELS = {
  sending: 'Sending…',
  failed: 'Not sent',
  unsaved: 'Sent, not saved',
};
const ANSWER_LABELS = {unsaved: 'Not saved'};

// A message that the history does not hold (yet). onResent: told the
// message's text once "Try again" has sent it.
function outgoingItem(page, m, onResent) {
  const again = async () => {
    if (await page.retry(m.key) === '') onResent(m.content);
  };
  const retry =
      m.status === 'failed' && el('button', {type: 'button', on: {click: again}}, 'Try again');
  const role = m.role ?? 'user';
  const label = (role === 'user' ? OUTGOING_LABELS : ANSWER_LABELS)[m.status];
  return el(
      'li', {class: `${role} outgoing ${m.status}`}, el('span', {class: 'role'}, role), m.content,
      label && el('span', {class: 'status'}, ' · ', label, m.text ? `: ${m.text}` : ''),
      retry ? ' ' : null, retry);
}

function safeStorage(name) {
  try {
    return window[name];
  } catch {
    return null;
  }
}

if (typeof document !== 'undefined') {
  new App().start();
}
