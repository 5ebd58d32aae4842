// Inside the desktop, cloud API requests to the API origin travel through the
// desktop's native HTTP bridge (`desktop_api_request`), which holds the
// session cookies and checks every request. Anything else (other origins,
// paths outside /api/ and /auth/, requests without credentials) goes to the
// web view's own transport unchanged.

import {findHeader} from './api_client.js';
import {ApiError, CanceledError, timeoutError} from './errors.js';
import {decodeFrame, encodeFrame} from './frames.js';
import {nextRequestId} from './request_id.js';

const utf8 = new TextDecoder('utf-8');

export function eligibleUrl(url, apiOrigin) {
  return url.origin === apiOrigin &&
      (url.pathname.startsWith('/api/') || url.pathname.startsWith('/auth/'));
}

function headerPairs(headers) {
  const pairs = [];
  for (const [name, value] of Object.entries(headers ?? {})) {
    if (value === null || value === undefined || value === false) continue;
    pairs.push([name, String(value)]);
  }
  return pairs;
}

function responseHeaders(pairs) {
  const headers = {};
  for (const pair of Array.isArray(pairs) ? pairs : []) {
    if (!Array.isArray(pair) || pair.length < 2) continue;
    headers[String(pair[0]).toLowerCase()] = String(pair[1]);
  }
  return headers;
}

// The Fetch standard's body encoding: text as UTF-8, bytes unchanged, forms
// with their content types. A multipart body only parses with its boundary,
// so form data always sets its own Content-Type.
async function encodeBody(data, headers) {
  const encoded = new Response(data);
  const bytes = new Uint8Array(await encoded.arrayBuffer());
  const type = encoded.headers.get('content-type');
  const isForm = typeof FormData !== 'undefined' && data instanceof FormData;
  const existing = findHeader(headers, 'content-type');
  if (type && (isForm || !existing)) {
    if (existing) delete headers[existing];
    headers['Content-Type'] = type;
  }
  return bytes;
}

function throwIfCanceled(config) {
  if (config.signal?.aborted) throw new CanceledError(undefined, config);
  config.cancelToken?.throwIfRequested?.();
}

function rejectionError(error, config) {
  if (error instanceof ApiError) return error;
  const text = typeof error === 'string' ? error : error?.message ?? String(error);
  if (text === 'API request canceled') return new CanceledError(undefined, config);
  if (text === 'API request timed out') return timeoutError(config, config.timeout ?? 0);
  return new ApiError(text, 'ERR_NETWORK', config);
}

function responseData(body, headers, responseType) {
  if (responseType === 'arraybuffer') return body.slice().buffer;
  if (responseType === 'blob') return new Blob([body], {type: headers['content-type'] ?? ''});
  return utf8.decode(body);
}

// native: {apiOrigin, core} (shell.js nativeHttp); fallback: the web view's
// own transport; location: the page's location (for relative URLs).
export function createNativeHttpTransport({native, fallback, location, timers = globalThis}) {
  return async function nativeHttpTransport(config) {
    const url = new URL(config.url, location?.href);
    if (config.withCredentials === false || !eligibleUrl(url, native.apiOrigin))
      return fallback(config);

    throwIfCanceled(config);
    const headers = {...(config.headers ?? {})};
    const hasBody = config.data !== null && config.data !== undefined;
    const body = hasBody ? await encodeBody(config.data, headers) : null;
    throwIfCanceled(config);

    const id = nextRequestId();
    const head = {
      id,
      url: url.href,
      method: (config.method || 'GET').toUpperCase(),
      headers: headerPairs(headers),
      hasBody,
      timeoutMs: config.timeout > 0 ? config.timeout : null,
    };
    const frame = encodeFrame(head, body);

    return new Promise((resolve, reject) => {
      let settled = false;
      let timer = null;
      const finish = () => {
        settled = true;
        if (timer !== null) timers.clearTimeout(timer);
        config.signal?.removeEventListener?.('abort', onAbort);
        config.cancelToken?.unsubscribe?.(onCancel);
      };
      // The page settles at once; the desktop's later outcome is ignored.
      const abandon = (error) => {
        if (settled) return;
        finish();
        Promise.resolve()
            .then(() => native.core.invoke('desktop_api_cancel', {id}))
            .catch(() => {});
        reject(error);
      };
      const onAbort = () => abandon(new CanceledError(undefined, config));
      const onCancel = (reason) => abandon(reason ?? new CanceledError(undefined, config));
      config.signal?.addEventListener?.('abort', onAbort);
      config.cancelToken?.subscribe?.(onCancel);
      if (config.timeout > 0) {
        timer =
            timers.setTimeout(() => abandon(timeoutError(config, config.timeout)), config.timeout);
      }

      Promise.resolve()
          .then(() => native.core.invoke('desktop_api_request', frame))
          .then(
              (reply) => {
                if (settled) return;
                finish();
                let decoded;
                try {
                  decoded = decodeFrame(reply);
                } catch (error) {
                  reject(new ApiError(error.message, 'ERR_BAD_RESPONSE', config));
                  return;
                }
                const replyHeaders = responseHeaders(decoded.head.headers);
                const response = {
                  data: responseData(decoded.body, replyHeaders, config.responseType),
                  status: decoded.head.status,
                  statusText: String(decoded.head.statusText ?? ''),
                  headers: replyHeaders,
                  config,
                };
                const validate = config.validateStatus;
                if (validate && !validate(response.status)) {
                  const code = response.status >= 500 ? 'ERR_BAD_RESPONSE' : 'ERR_BAD_REQUEST';
                  reject(new ApiError(
                      `Request failed with status code ${response.status}`, code, config,
                      response));
                  return;
                }
                resolve(response);
              },
              (error) => {
                if (settled) return;
                finish();
                reject(rejectionError(error, config));
              },
          );
    });
  };
}
