// The page's cloud API client. A request is a config object:
//   { method, url, headers, data, responseType, timeout, signal, cancelToken,
//     validateStatus, withCredentials }
// and a response { data, status, statusText, headers, config }. The transport
// (the native bridge inside the desktop, fetch elsewhere) performs the call and
// applies the status validator; this client turns objects into JSON on the way
// out, parses JSON on the way back, and retries once after refreshing the
// session when the cloud answers 401.

import {ApiError} from './errors.js';

export const REFRESH_PATH = '/api/auth/refresh/';

// How long the page waits for the cloud's answer to a read it cannot go on
// without (the signed-in user, the built-in agent's preparation) before it
// says the cloud cannot be reached.
export const CLOUD_READ_MS = 10000;

// How long a call waits when waiting longer is what the user asked for ("Try
// again" after a time-out), or when the call already sends a body the cloud
// may be acting on (cut short, the page would never learn what the cloud did):
// the time limit the cloud calls of the desktop share.
export const CLOUD_PATIENT_MS = 60000;

export function defaultValidateStatus(status) {
  return status >= 200 && status < 300;
}

export function joinUrl(base, url) {
  if (/^[a-z][a-z0-9+.-]*:/i.test(url) || !base) return url;
  return `${base.replace(/\/+$/, '')}/${url.replace(/^\/+/, '')}`;
}

function isRawBody(data) {
  return (
      typeof data === 'string' || data instanceof ArrayBuffer || ArrayBuffer.isView(data) ||
      (typeof Blob !== 'undefined' && data instanceof Blob) ||
      (typeof FormData !== 'undefined' && data instanceof FormData) ||
      (typeof URLSearchParams !== 'undefined' && data instanceof URLSearchParams));
}

export function findHeader(headers, name) {
  const lower = name.toLowerCase();
  return Object.keys(headers ?? {}).find((key) => key.toLowerCase() === lower);
}

function transformRequest(config) {
  const headers = {...(config.headers ?? {})};
  let data = config.data;
  if (data !== undefined && data !== null && !isRawBody(data)) {
    data = JSON.stringify(data);
    if (!findHeader(headers, 'content-type')) headers['Content-Type'] = 'application/json';
  }
  return {...config, headers, data};
}

function parseJsonData(response) {
  const type = response.config?.responseType;
  if (typeof response.data !== 'string' || (type && type !== 'json')) return response;
  const text = response.data.trim();
  if (text === '') return response;
  try {
    return {...response, data: JSON.parse(text)};
  } catch {
    return response;
  }
}

export class ApiClient {
  // transport: (config) => Promise<response>; it sees absolute URLs.
  constructor({baseURL, transport}) {
    this.baseURL = baseURL;
    this.transport = transport;
    this.refreshing = null;
  }

  async request(config) {
    const prepared = transformRequest({
      method: 'GET',
      withCredentials: true,
      validateStatus: defaultValidateStatus,
      ...config,
      url: joinUrl(this.baseURL, config.url),
    });
    try {
      return parseJsonData(await this.transport(prepared));
    } catch (error) {
      if (error instanceof ApiError && error.response)
        error.response = parseJsonData(error.response);
      if (!this.shouldRefresh(prepared, error)) throw error;
      await this.refreshSession(error);
      return this.request({...config, _retry: true});
    }
  }

  shouldRefresh(config, error) {
    return (
        error instanceof ApiError && error.response?.status === 401 && !config._retry &&
        !String(config.url).includes(REFRESH_PATH));
  }

  // Concurrent 401s share one refresh. A refresh that is itself refused means
  // the session is gone: the caller gets its own first error. Any other
  // refresh failure says more than the 401 and is passed on.
  async refreshSession(firstError) {
    if (!this.refreshing) {
      const run = this.transport(
          transformRequest({
            method: 'POST',
            url: joinUrl(this.baseURL, REFRESH_PATH),
            withCredentials: true,
            validateStatus: defaultValidateStatus,
            headers: {},
          }),
      );
      this.refreshing = run.finally(() => {
        this.refreshing = null;
      });
    }
    try {
      await this.refreshing;
    } catch (error) {
      const status = error?.response?.status;
      if (status === 401 || status === 403) throw firstError;
      throw error;
    }
  }

  get(url, config = {}) {
    return this.request({...config, method: 'GET', url});
  }

  post(url, data, config = {}) {
    return this.request({...config, method: 'POST', url, data});
  }

  delete(url, config = {}) {
    return this.request({...config, method: 'DELETE', url});
  }
}
