// The page's side of the desktop-managed runner (the built-in agent): it
// writes the engine's configuration and model credential, bootstraps each
// workspace once per browsing session, enrols the project, starts the daemon,
// waits for the cloud to see the runner before a run, and signs it all out.
// Managed operations run one after another on a serial queue; a sign-out
// raises the generation so queued work notices it at its next check.

import {CLOUD_PATIENT_MS, CLOUD_READ_MS} from './api_client.js';
import {ApiError, CanceledError, cloudUnreachable, errorText, UNREACHABLE, unreachableText} from './errors.js';

export const REASON_TEXTS = {
  managed_runner_disabled: 'Korvel Agent is not enabled on this server.',
  byok_not_supported_on_desktop:
      'To run on this computer, select Amberlin in Settings → AI Assistant. Your own API key remains available for cloud runs.',
  llm_config_missing: 'Select an Amberlin model in Settings → AI Assistant to use Korvel Agent.',
  gateway_session_revoked: 'Sign in again to reconnect Korvel Agent.',
  desktop_session_required: 'Sign out and sign in through the desktop app to connect Korvel Agent.',
  desktop_not_connected:
      'Korvel Agent isn\'t connected. Open and sign in to the desktop app to connect it.',
  gateway_scopes_missing:
      'Sign out and sign in again to give Korvel Agent access to the model gateway.',
  gateway_unavailable:
      'The model gateway is temporarily unavailable. Korvel Agent will retry automatically.',
};

// The cloud's error codes the page's own calls can meet, each with what it
// means to the user.
export const ERROR_CODE_TEXTS = {
  workspace_not_found:
      'This workspace was not found on the server. Check its name, or ask to be added to it.',
  project_not_found: 'This project was not found in the workspace.',
  work_item_not_found: 'This work item was not found in the project.',
  not_found: 'The server does not know this item.',
  not_authenticated: 'You are signed out of the server. Sign in again.',
  csrf_failed: 'The server refused the request from this window. Reload the page and try again.',
  rate_limited: 'The server is busy. Wait a moment, then try again.',
  invalid_body: 'The server could not read the request.',
  invalid_request: 'The server could not read the request.',
};

// What the desktop's enrolment of its runner (`korvel enroll`) can be refused
// with, by the cloud's code at the end of its causes, in the user's words.
export const ENROLL_CODE_TEXTS = {
  runner_name_taken:
      'The server still holds this computer\'s Korvel Agent from an earlier sign-in, and could not free it. Sign out and sign in again.',
  project_not_found: ERROR_CODE_TEXTS.project_not_found,
  workspace_not_found: ERROR_CODE_TEXTS.workspace_not_found,
  dev_machine_mismatch:
      'The server gave this computer\'s Korvel Agent another machine\'s identity. Sign out and sign in again.',
  not_authenticated: ERROR_CODE_TEXTS.not_authenticated,
  invalid_body: ERROR_CODE_TEXTS.invalid_body,
  rate_limited: ERROR_CODE_TEXTS.rate_limited,
};

// The cloud's code that ended a desktop command's chain of causes (its reply
// `{"error":"<code>",...}` as the last cause), or ''.
export function lastCauseCode(text) {
  const found = [...String(text ?? '').matchAll(/"error"\s*:\s*"([a-z0-9_]+)"/g)];
  return found.length ? found[found.length - 1][1] : '';
}

// An enrolment refusal as a sentence when its code is known; else the text.
export function enrollFailure(error) {
  const text = errorText(error);
  const sentence = ENROLL_CODE_TEXTS[lastCauseCode(text)];
  if (!sentence) return error;
  const mapped = fail(sentence);
  mapped.code = lastCauseCode(text);
  return mapped;
}

export const MESSAGES = {
  signedOut: 'Korvel Agent is signed out.',
  repair: 'Korvel Agent needs repair. Reinstall the desktop app to restore its bundled engine.',
  expiredCredential: 'Korvel returned an expired model credential. Sign in again.',
  noProject: 'Create a project in this workspace before chatting with the built-in agent.',
  notConnected: 'Korvel Agent has not connected yet. Try Run again shortly.',
  couldNotConnect: 'Could not connect Korvel Agent.',
  enrollmentCleanup: 'Korvel Agent server enrollment cleanup failed; continuing local sign-out.',
  unreachable: `${UNREACHABLE.title}. ${UNREACHABLE.detail}`,
  slow: 'The server has not answered in 10 s. Still waiting for it…',
};

export const STORAGE_PREFIX = 'korvel-managed-workspaces:';
export const TOKEN_MARGIN_MS = 120000;
export const PREPARE_ATTEMPTS = 30;
export const PREPARE_INTERVAL_MS = 1000;

const PATHS = {
  agentProfile: '/api/users/me/ai-assistant/agent-profile/',
  agentToken: '/api/users/me/ai-assistant/agent-token/',
  desktopEnroll: '/api/v1/runner/dev-machines/desktop-enroll/',
  csrf: '/api/auth/get-csrf-token/',
};

export function reasonText(code) {
  return REASON_TEXTS[code] ?? ERROR_CODE_TEXTS[code] ?? code;
}

// How long a managed call waits: a read the page cannot go on without gives
// up at CLOUD_READ_MS unless the user asked to wait longer; a call that sends
// a body is not cut then, since the cloud may already be acting on it.
export function callLimit(method, {patient = false} = {}) {
  const sendsBody = method !== 'GET' && method !== 'HEAD';
  return patient || sendsBody ? CLOUD_PATIENT_MS : CLOUD_READ_MS;
}

const seg = encodeURIComponent;

export function projectPath(workspace, project) {
  return `/api/workspaces/${seg(workspace)}/projects/${seg(project)}/`;
}

export function projectsPath(workspace) {
  return `/api/workspaces/${seg(workspace)}/projects/`;
}

export function workItemPath(workspace, project, workItem) {
  return `/api/workspaces/${seg(workspace)}/projects/${seg(project)}/issues/${seg(workItem)}/`;
}

function managedOptionAvailable(project) {
  const options = project?.agent_executor_options;
  return Array.isArray(options) &&
      options.some((o) => o?.kind === 'managed_runner' && o?.available === true);
}

function fail(message) {
  return new Error(message);
}

export class ManagedAgentSession {
  // bridge: {invoke} of the desktop, or null outside it; api: an ApiClient on
  // the cloud API base URL; cloudUrl: that base URL; storage: session storage.
  // onSlow: told once a call has waited CLOUD_READ_MS and waits on.
  constructor({
    bridge,
    api,
    cloudUrl,
    storage,
    now = () => Date.now(),
    sleep,
    log = console,
    timers = globalThis,
    onSlow = () => {},
  }) {
    this.bridge = bridge;
    this.api = api;
    this.cloudUrl = cloudUrl;
    this.storage = storage ?? null;
    this.now = now;
    this.sleep = sleep ?? ((ms) => new Promise((resolve) => setTimeout(resolve, ms)));
    this.log = log;
    this.timers = timers;
    this.onSlow = onSlow;
    // Aborted by a sign-out: a call still waiting for the cloud then ends at
    // once, so the queue behind it drains.
    this.calls = new AbortController();
    this.account = '';
    this.signedOut = false;
    this.generation = 0;
    this.workspaces = new Set();
    // The project each bootstrapped workspace's chat was last enrolled for:
    // what a chat's ensure uses when the cloud does not answer.
    this.projects = new Map();
    this.hostLabel = '';
    this.tokenExpiresAt = 0;
    this.queue = Promise.resolve();
  }

  get inside() {
    return this.bridge !== null && this.bridge !== undefined;
  }

  // Each operation is chained after the previous one however that ended; its
  // own outcome goes only to its caller.
  enqueue(operation) {
    const run = this.queue.then(operation);
    this.queue = run.catch(() => {});
    return run;
  }

  invoke(cmd, args = {}) {
    return this.bridge.invoke(cmd, args);
  }

  stopped(generation) {
    return this.signedOut || this.generation !== generation;
  }

  // --- session storage -------------------------------------------------------

  storageKey() {
    return STORAGE_PREFIX + this.account;
  }

  loadStored() {
    const key = this.storageKey();
    let raw = null;
    try {
      raw = this.storage?.getItem(key) ?? null;
    } catch {
      return;
    }
    if (raw === null) return;
    let parsed;
    try {
      parsed = JSON.parse(raw);
      if (!parsed || typeof parsed !== 'object') throw new Error('not an object');
    } catch {
      this.removeStored();
      return;
    }
    if (typeof parsed.hostLabel === 'string') this.hostLabel = parsed.hostLabel;
    for (const slug of Array.isArray(parsed.workspaces) ? parsed.workspaces : []) {
      if (typeof slug === 'string') this.workspaces.add(slug);
    }
    const projects = parsed.projects && typeof parsed.projects === 'object' ? parsed.projects : {};
    for (const [slug, project] of Object.entries(projects)) {
      if (this.workspaces.has(slug) && typeof project === 'string' && project !== '')
        this.projects.set(slug, project);
    }
  }

  saveStored() {
    try {
      this.storage?.setItem(
          this.storageKey(),
          JSON.stringify({
            hostLabel: this.hostLabel,
            workspaces: [...this.workspaces],
            projects: Object.fromEntries(this.projects),
          }),
      );
    } catch {
      // Session storage is a convenience: a workspace not remembered is
      // bootstrapped again.
    }
  }

  removeStored() {
    try {
      this.storage?.removeItem(this.storageKey());
    } catch {
      // As above.
    }
  }

  // --- managed API calls -----------------------------------------------------

  // Raises the generation and ends the cloud calls of the old one.
  stopCalls() {
    this.signedOut = true;
    this.generation += 1;
    this.calls.abort();
    this.calls = new AbortController();
  }

  localSignOut() {
    this.stopCalls();
    this.workspaces.clear();
    this.projects.clear();
    this.removeStored();
    this.tokenExpiresAt = 0;
  }

  // Every managed call has a time limit (callLimit): a cloud that hangs must
  // not hold the serial queue, and with it every later ensure and chat send,
  // for as long as it hangs.
  async call(method, path, data, options = {}) {
    const headers = {'Content-Type': 'application/json'};
    const timeout = callLimit(method, options);
    const slow =
        timeout > CLOUD_READ_MS ? this.timers.setTimeout(() => this.onSlow(), CLOUD_READ_MS) : null;
    try {
      if (method !== 'GET') {
        const csrf = await this.call('GET', PATHS.csrf, undefined, options);
        headers['X-CSRFTOKEN'] = csrf?.csrf_token;
      }
      const signal = this.calls.signal;
      const response = await this.api.request({method, url: path, data, headers, timeout, signal});
      return response.data;
    } catch (error) {
      throw await this.callError(error);
    } finally {
      if (slow !== null) this.timers.clearTimeout(slow);
    }
  }

  async callError(error) {
    if (!(error instanceof ApiError) || error.managed) return error;
    if (error instanceof CanceledError) {
      const mapped = fail(MESSAGES.signedOut);
      mapped.managed = true;
      return mapped;
    }
    const response = error.response;
    if (response?.status === 401) {
      this.localSignOut();
      try {
        await this.invoke('managed_sign_out');
      } catch (signOutError) {
        this.log.warn?.('managed_sign_out failed', errorText(signOutError));
      }
    }
    if (cloudUnreachable(error)) {
      const mapped = new ApiError(unreachableText(error), error.code, error.config, response);
      mapped.managed = true;
      mapped.unreachable = true;
      return mapped;
    }
    const body = response?.data && typeof response.data === 'object' ? response.data : {};
    let text = MESSAGES.couldNotConnect;
    if (body.error)
      text = reasonText(String(body.error));
    else if (body.detail)
      text = reasonText(String(body.detail));
    const mapped = new ApiError(text, error.code, error.config, response);
    mapped.managed = true;
    return mapped;
  }

  // --- steps -----------------------------------------------------------------

  async refreshCredential(options = {}, generation = this.generation) {
    const profile = await this.call('GET', PATHS.agentProfile, undefined, options);
    if (this.stopped(generation)) return;
    if (profile?.available !== true) {
      await this.invoke('managed_stop_daemon', {graceSeconds: 5});
      throw fail(reasonText(profile?.reason_code) || MESSAGES.couldNotConnect);
    }
    await this.invoke('managed_write_engine_config', {profile});
    if (this.tokenExpiresAt >= this.now() + TOKEN_MARGIN_MS) return;
    const reply = await this.call('POST', PATHS.agentToken, {}, options);
    if (this.stopped(generation)) return;
    const expires = Date.parse(reply?.expires_at);
    if (!reply?.token || !Number.isFinite(expires) || expires <= this.now()) {
      throw fail(MESSAGES.expiredCredential);
    }
    await this.invoke('managed_write_model_token', {token: reply.token});
    this.tokenExpiresAt = expires;
  }

  // offline: for a chat's ensure, the workspace's project known from an
  // earlier ensure is used when the cloud does not answer, so that a message
  // still reaches the workspace's daemon (which holds its own credentials).
  // patient: the user asked to try again, so reads wait longer. The
  // generation is looked at again after every wait on the cloud: nothing is
  // provisioned for a session that has signed out meanwhile.
  async ensure(workspace, generation, projectIdentifier, {offline = false, patient = false} = {}) {
    const options = {patient};
    if (this.stopped(generation)) throw fail(MESSAGES.signedOut);
    const report = await this.invoke('managed_doctor');
    if (!report?.runner_present || !report?.engine_present) throw fail(MESSAGES.repair);
    if (this.hostLabel && this.hostLabel !== report.host_label) {
      this.workspaces.clear();
      this.projects.clear();
      this.removeStored();
    }
    this.hostLabel = report.host_label ?? '';
    // A sign-out whose clean-up the cloud did not confirm left this desktop's
    // enrolment there: it goes first, or the cloud refuses the new runner's
    // name as taken.
    if (report.enrollment_cleanup_owed) {
      await this.cleanUpEnrollment(options);
      if (this.stopped(generation)) return;
    }
    const known = offline && this.workspaces.has(workspace) ? this.projects.get(workspace) : null;
    const goOffline = (error) => {
      if (!known || !error?.unreachable) throw error;
      this.log.warn?.(`the cloud did not answer; using the known project ${known} of ${workspace}`);
      return known;
    };

    let project = null;
    try {
      await this.refreshCredential(options, generation);
    } catch (error) {
      project = goOffline(error);
    }
    if (this.stopped(generation)) return;

    if (!this.workspaces.has(workspace)) {
      await this.bootstrap(workspace, options);
      if (this.stopped(generation)) return;
    }

    if (project === null) {
      try {
        project = await projectIdentifier(options);
      } catch (error) {
        project = goOffline(error);
      }
    }
    if (this.stopped(generation)) return;
    if (offline && typeof project === 'string' && project !== '' &&
        this.projects.get(workspace) !== project) {
      this.projects.set(workspace, project);
      this.saveStored();
    }
    try {
      await this.invoke('managed_enroll', {workspace, project, hostLabel: this.hostLabel});
    } catch (error) {
      // The cloud still holds this desktop's runner (its own name) from
      // before: the stale enrolment is removed and this one made again, once.
      if (lastCauseCode(errorText(error)) !== 'runner_name_taken') throw enrollFailure(error);
      this.log.warn?.('the server still holds this desktop\'s runner; enrolling it afresh');
      await this.cleanUpEnrollment(options);
      if (this.stopped(generation)) return;
      await this.bootstrap(workspace, options);
      if (this.stopped(generation)) return;
      try {
        await this.invoke('managed_enroll', {workspace, project, hostLabel: this.hostLabel});
      } catch (again) {
        throw enrollFailure(again);
      }
    }
    if (this.stopped(generation)) return;
    await this.invoke('managed_start_daemon', {workspace});
  }

  // The cloud's side of a workspace for this desktop: a machine of its host
  // label, and the managed runner's folders for it.
  async bootstrap(workspace, options) {
    const enrolled = await this.call(
        'POST', PATHS.desktopEnroll, {
          workspace_slug: workspace,
          host_label: this.hostLabel,
        },
        options);
    await this.invoke('managed_bootstrap', {
      cloudUrl: this.cloudUrl,
      workspace,
      machineToken: enrolled?.machine_token,
      devMachineId: enrolled?.dev_machine_id,
    });
    this.workspaces.add(workspace);
    this.saveStored();
  }

  // Removes this desktop's enrolment at the cloud (its machines and runners
  // under the host label) and, once the cloud confirmed it, what the desktop
  // keeps of it: every workspace is then bootstrapped again.
  async cleanUpEnrollment(options) {
    await this.call('DELETE', PATHS.desktopEnroll, {host_label: this.hostLabel}, options);
    await this.invoke('managed_sign_out', {enrollmentCleanedUp: true});
    this.workspaces.clear();
    this.projects.clear();
    this.removeStored();
  }

  // --- operations ------------------------------------------------------------

  setAccount(id) {
    if (id && id !== this.account) {
      this.account = id;
      this.workspaces = new Set();
      this.projects = new Map();
      this.loadStored();
    }
    this.signedOut = false;
  }

  // The generation is taken when the ensure is asked for, so a sign-out while
  // it waits in the queue stops it.
  queueEnsure(workspace, projectIdentifier, options) {
    if (!this.inside) return Promise.resolve();
    const generation = this.generation;
    return this.enqueue(() => this.ensure(workspace, generation, projectIdentifier, options));
  }

  ensureForProject(workspace, project, {patient = false} = {}) {
    return this.queueEnsure(workspace, async (options) => {
      const record = await this.call('GET', projectPath(workspace, project), undefined, options);
      return record?.identifier;
    }, {patient});
  }

  ensureForWorkspace(workspace, {patient = false} = {}) {
    return this.queueEnsure(workspace, async (options) => {
      const reply = await this.call('GET', projectsPath(workspace), undefined, options);
      const list = Array.isArray(reply) ? reply :
          Array.isArray(reply?.results) ? reply.results :
                                          [];
      const first = list.find((p) => typeof p?.identifier === 'string' && p.identifier !== '');
      if (!first) throw fail(MESSAGES.noProject);
      return first.identifier;
    }, {offline: true, patient});
  }

  // Before the cloud is asked to run an agent on a work item: a run on the
  // managed runner waits until the cloud reports that runner available, since
  // a started daemon has not necessarily connected yet.
  async prepareRun(workspace, project, workItem) {
    if (!this.inside) return;
    const [item, record] = await Promise.all([
      this.call('GET', workItemPath(workspace, project, workItem)),
      this.call('GET', projectPath(workspace, project)),
    ]);
    const executor = item?.agent_executor || record?.default_agent_executor || 'local_runner';
    if (executor !== 'managed_runner') return;
    await this.ensureForProject(workspace, project);
    for (let attempt = 1; attempt <= PREPARE_ATTEMPTS; attempt += 1) {
      if (this.signedOut) throw fail(MESSAGES.signedOut);
      const latest = await this.call('GET', projectPath(workspace, project));
      if (managedOptionAvailable(latest)) return;
      if (attempt < PREPARE_ATTEMPTS) await this.sleep(PREPARE_INTERVAL_MS);
    }
    throw fail(MESSAGES.notConnected);
  }

  async resume() {
    if (!this.inside || this.signedOut || this.workspaces.size === 0) return;
    return this.enqueue(async () => {
      if (!this.signedOut) {
        try {
          await this.refreshCredential();
        } catch (error) {
          if (this.tokenExpiresAt <= this.now())
            await this.invoke('managed_stop_daemon', {graceSeconds: 5});
          throw error;
        }
      }
      for (const workspace of [...this.workspaces]) {
        if (this.signedOut) return;
        await this.invoke('managed_start_daemon', {workspace});
      }
    });
  }

  // Resolves with whether the cloud answered (always true when it had
  // nothing to ask it). The cloud calls still in flight end at once; the
  // clean-up waits for the queue at most CLOUD_READ_MS (a desktop command
  // that is running cannot be ended), and its calls wait CLOUD_READ_MS each:
  // a sign-out must not hang on a cloud that does not answer.
  async signOut() {
    if (!this.inside) return true;
    this.stopCalls();
    this.removeStored();
    await this.invokeLogged('managed_sign_out');
    let answered = true;
    const cleanUp = async () => {
      // Kept as owed by the desktop until the cloud confirms it: the next
      // enrolment sends it again.
      let cleanedUp = false;
      if (this.hostLabel) {
        try {
          await this.signOutCall('DELETE', PATHS.desktopEnroll, {host_label: this.hostLabel});
          cleanedUp = true;
        } catch (error) {
          answered = !cloudUnreachable(error);
          this.log.warn?.(MESSAGES.enrollmentCleanup);
        }
      }
      await this.invokeLogged('managed_sign_out', cleanedUp ? {enrollmentCleanedUp: true} : {});
      this.workspaces.clear();
      this.projects.clear();
      this.removeStored();
      this.tokenExpiresAt = 0;
    };
    const queued = this.enqueue(cleanUp);
    let timer = null;
    const waited = await Promise.race([
      queued.then(() => true, () => true),
      new Promise((resolve) => {
        timer = this.timers.setTimeout(() => resolve(false), CLOUD_READ_MS);
      }),
    ]);
    this.timers.clearTimeout(timer);
    if (!waited) {
      this.log.warn?.(MESSAGES.enrollmentCleanup);
      return false;
    }
    return answered;
  }

  // A cloud call of the sign-out: the read limit for every step, the CSRF
  // token's read included; errors are the cloud's own.
  async signOutCall(method, path, data) {
    const csrf = await this.api.get(PATHS.csrf, {timeout: CLOUD_READ_MS});
    await this.api.request({
      method,
      url: path,
      data,
      headers: {'Content-Type': 'application/json', 'X-CSRFTOKEN': csrf?.data?.csrf_token},
      timeout: CLOUD_READ_MS,
    });
  }

  // A local sign-out step that fails must not keep the user signed in to the
  // cloud; it is logged and the sign-out carries on.
  async invokeLogged(cmd, args = {}) {
    try {
      await this.invoke(cmd, args);
    } catch (error) {
      this.log.warn?.(`${cmd} failed`, errorText(error));
    }
  }

  async availability() {
    if (!this.inside) return {available: false, reason: ''};
    try {
      const profile = await this.call('GET', PATHS.agentProfile);
      if (profile?.available) return {available: true, reason: ''};
      return {
        available: false,
        reason: reasonText(profile?.reason_code) || MESSAGES.couldNotConnect
      };
    } catch (error) {
      return {available: false, reason: errorText(error)};
    }
  }
}
