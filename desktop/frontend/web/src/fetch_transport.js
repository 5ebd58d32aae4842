// The web view's own transport: fetch with the page's cookies. It serves the
// page outside the desktop and every request the native bridge declines.

import {ApiError, CanceledError, timeoutError} from './errors.js';

export function createFetchTransport(fetchFn = globalThis.fetch?.bind(globalThis)) {
  return async function fetchTransport(config) {
    const controller = new AbortController();
    const onAbort = () => controller.abort();
    config.signal?.addEventListener?.('abort', onAbort);
    config.cancelToken?.subscribe?.(onAbort);
    let timedOut = false;
    const timer = config.timeout > 0 ? setTimeout(() => {
      timedOut = true;
      controller.abort();
    }, config.timeout) : null;
    try {
      const reply = await fetchFn(config.url, {
        method: config.method,
        headers: Object.fromEntries(
            Object.entries(config.headers ?? {})
                .filter(([, v]) => v !== null && v !== undefined && v !== false)
                .map(([k, v]) => [k, String(v)]),
            ),
        body: config.data ?? undefined,
        credentials: config.withCredentials === false ? 'same-origin' : 'include',
        signal: controller.signal,
      });
      const headers = {};
      reply.headers.forEach((value, name) => {
        headers[name.toLowerCase()] = value;
      });
      let data;
      if (config.responseType === 'arraybuffer')
        data = await reply.arrayBuffer();
      else if (config.responseType === 'blob')
        data = await reply.blob();
      else
        data = await reply.text();
      const response = {data, status: reply.status, statusText: reply.statusText, headers, config};
      const validate = config.validateStatus;
      if (validate && !validate(reply.status)) {
        const code = reply.status >= 500 ? 'ERR_BAD_RESPONSE' : 'ERR_BAD_REQUEST';
        throw new ApiError(
            `Request failed with status code ${reply.status}`, code, config, response);
      }
      return response;
    } catch (error) {
      if (error instanceof ApiError) throw error;
      if (timedOut) throw timeoutError(config, config.timeout);
      if (controller.signal.aborted) throw new CanceledError(undefined, config);
      throw new ApiError(error?.message || 'Network Error', 'ERR_NETWORK', config);
    } finally {
      if (timer) clearTimeout(timer);
      config.signal?.removeEventListener?.('abort', onAbort);
      config.cancelToken?.unsubscribe?.(onAbort);
    }
  };
}
