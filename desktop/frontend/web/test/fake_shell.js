// A stand-in for the desktop shell's page API: `core.invoke` answered by
// per-command handlers and recorded, `core.Channel`, and `event.listen` with
// an emit for tests.

export class FakeShell {
  constructor(handlers = {}) {
    this.handlers = {...handlers};
    this.calls = [];
    this.listeners = new Map();
    this.channels = [];
    this.nextId = 0;
    const shell = this;
    class Channel {
      constructor() {
        shell.nextId += 1;
        this.id = shell.nextId;
        this.onmessage = null;
        shell.channels.push(this);
      }
      send(message) {
        this.onmessage?.(message);
      }
      toJSON() {
        return `__CHANNEL__:${this.id}`;
      }
    }
    this.api = {
      core: {
        invoke: (cmd, args) => this.invoke(cmd, args),
        Channel,
      },
      event: {
        listen: (name, handler) => this.listen(name, handler),
      },
    };
  }

  invoke(cmd, args) {
    this.calls.push({cmd, args});
    const handler = this.handlers[cmd];
    if (!handler) return Promise.resolve(null);
    try {
      return Promise.resolve(handler(args, this));
    } catch (error) {
      return Promise.reject(error);
    }
  }

  on(cmd, handler) {
    this.handlers[cmd] = handler;
    return this;
  }

  commands() {
    return this.calls.map((c) => c.cmd);
  }

  callsOf(cmd) {
    return this.calls.filter((c) => c.cmd === cmd);
  }

  listen(name, handler) {
    this.nextId += 1;
    const id = this.nextId;
    if (!this.listeners.has(name)) this.listeners.set(name, new Map());
    this.listeners.get(name).set(id, handler);
    return Promise.resolve(() => {
      this.listeners.get(name)?.delete(id);
    });
  }

  emit(name, payload) {
    for (const handler of [...(this.listeners.get(name)?.values() ?? [])]) {
      handler({event: name, id: 0, payload});
    }
  }

  listenerCount(name) {
    return this.listeners.get(name)?.size ?? 0;
  }

  // A page global scope with the shell's object and, optionally, the bridge
  // origin.
  scope(apiOrigin) {
    const scope = {__KORVEL__: this.api, location: {href: 'http://app.local/'}};
    if (apiOrigin !== undefined) scope.__KORVEL_NATIVE_HTTP__ = apiOrigin;
    return scope;
  }
}

// Timers driven by the test: advance(ms) fires what is due, in order.
export class FakeTimers {
  constructor() {
    this.now = 0;
    this.pending = [];
    this.seq = 0;
  }
  setTimeout = (fn, ms) => {
    this.seq += 1;
    this.pending.push({id: this.seq, at: this.now + ms, fn});
    return this.seq;
  };
  clearTimeout = (id) => {
    this.pending = this.pending.filter((t) => t.id !== id);
  };
  advance(ms) {
    const until = this.now + ms;
    for (;;) {
      this.pending.sort((a, b) => a.at - b.at || a.id - b.id);
      const next = this.pending[0];
      if (!next || next.at > until) break;
      this.pending.shift();
      this.now = next.at;
      next.fn();
    }
    this.now = until;
  }
}

export function flush() {
  return new Promise((resolve) => setImmediate(resolve));
}
