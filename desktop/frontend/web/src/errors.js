// The errors every cloud API client of the page fails with: a message, a code
// and, when the cloud answered, the response.

export class ApiError extends Error {
  constructor(message, code, config, response) {
    super(message);
    this.name = 'ApiError';
    this.code = code;
    this.config = config;
    this.response = response;
  }
}

// A request that the caller abandoned (abort signal, cancel token) or that the
// desktop reports as canceled.
export class CanceledError extends ApiError {
  constructor(message, config) {
    super(message ?? 'canceled', 'ERR_CANCELED', config);
    this.name = 'CanceledError';
  }
}

export function isCancel(error) {
  return error instanceof CanceledError;
}

export function timeoutError(config, ms) {
  return new ApiError(`timeout of ${ms}ms exceeded`, 'ECONNABORTED', config);
}

// A one-shot cancellation handle for callers that cannot hold an abort signal.
export class CancelToken {
  constructor(executor) {
    this.reason = undefined;
    this.listeners = [];
    this.promise = new Promise((resolve) => {
      this.resolvePromise = resolve;
    });
    executor((message) => {
      if (this.reason) return;
      this.reason = new CanceledError(message);
      for (const listener of this.listeners.splice(0)) listener(this.reason);
      this.resolvePromise(this.reason);
    });
  }

  static source() {
    let cancel;
    const token = new CancelToken((c) => {
      cancel = c;
    });
    return {token, cancel};
  }

  throwIfRequested() {
    if (this.reason) throw this.reason;
  }

  subscribe(listener) {
    if (this.reason) {
      listener(this.reason);
      return;
    }
    this.listeners.push(listener);
  }

  unsubscribe(listener) {
    const at = this.listeners.indexOf(listener);
    if (at >= 0) this.listeners.splice(at, 1);
  }
}

// The text of a failure as the page shows it: desktop commands reject with a
// bare string, everything else with an Error.
export function errorText(error, fallback = '') {
  if (typeof error === 'string') return error || fallback;
  if (error && typeof error.message === 'string' && error.message) return error.message;
  return fallback;
}

// A cloud call that got no answer worth reading: no response at all (the
// time limit passed, the connection failed) or a gateway's word that the
// server behind it did not answer. The page then says the cloud cannot be
// reached and offers to try again, instead of treating it as a refusal.
export function cloudUnreachable(error) {
  if (!(error instanceof ApiError) || error instanceof CanceledError) return false;
  const status = error.response?.status;
  if (status === undefined) return true;
  return status === 502 || status === 503 || status === 504;
}

// The line under the cannot-reach notice: what happened, in words, never the
// HTTP client's own message.
export function unreachableDetail(error) {
  const status = error?.response?.status;
  if (status !== undefined) return `The server answered ${status}.`;
  if (error?.code === 'ECONNABORTED') {
    const ms = Number(error.config?.timeout);
    return Number.isFinite(ms) && ms > 0 ? `No answer in ${Math.round(ms / 1000)} s.` :
                                           'No answer in time.';
  }
  return 'The connection to the server failed.';
}

export const UNREACHABLE = {
  title: 'Korvel can\'t reach the server',
  detail: 'The server did not answer. Check your connection, then try again.',
  // A gateway's 502, 503 or 504: something answered, with an error.
  answered: 'The server answered with an error. Try again in a moment.',
};

// The cannot-reach line for `error`: whether anything answered at all.
export function unreachableWords(error) {
  return error?.response?.status !== undefined ? UNREACHABLE.answered : UNREACHABLE.detail;
}

// The cannot-reach notice in one line.
export function unreachableText(error) {
  return `${UNREACHABLE.title}. ${unreachableWords(error)}`;
}
