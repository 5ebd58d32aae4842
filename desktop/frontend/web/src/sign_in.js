// Sign-in and sign-out as the page performs them. Inside the desktop the
// cloud's sign-in page opens in the user's browser, which comes back through
// the desktop's link scheme; the sign-out also signs the managed runner out
// and clears the web view's data.

import {CLOUD_PATIENT_MS, CLOUD_READ_MS} from './api_client.js';
import {cloudUnreachable, errorText} from './errors.js';

export const SIGN_IN_PATH = '/api/auth/sign-in/';
export const PUBLIC_PATHS = new Set([
  '/',
  '/home',
  '/docs',
  '/pricing',
  '/login',
  '/sign-in',
  '/signin',
  '/sign-up',
  '/accounts/sign-up',
  '/accounts/forgot-password',
  '/accounts/reset-password',
  '/accounts/set-password',
]);

export function isPublicPath(path) {
  const trimmed = path.length > 1 && path.endsWith('/') ? path.slice(0, -1) : path;
  return PUBLIC_PATHS.has(trimmed);
}

// Where the cloud sends the user back after signing in.
function returnTarget({target, location, desktop}) {
  let value = target;
  if (!value) value = isPublicPath(location.pathname) ? '/' : location.pathname + location.search;
  if (!desktop) return value;
  // The desktop's browser hand-off comes back through the link scheme to the
  // app's own origin, so only the path and query of the target mean anything.
  const parsed = new URL(value, location.href);
  return parsed.pathname + parsed.search || '/';
}

// card: true for the sign-in card, false for the sign-up page's option.
// Returns the URL it opened or navigated to, or null when it did nothing.
export async function startSignIn(
    {apiBase, target, card = true, location, bridge, navigate, log = console}) {
  let url;
  try {
    url = new URL(SIGN_IN_PATH, apiBase);
  } catch (error) {
    log.error?.('could not build sign-in URL from base', apiBase, errorText(error));
    return null;
  }
  const desktop = bridge !== null && bridge !== undefined;
  if (card) {
    url.searchParams.set('return_to', returnTarget({target, location, desktop}));
    const origin = new URL(location.href).origin;
    if (origin !== url.origin) url.searchParams.set('return_origin', origin);
  } else {
    url.searchParams.set('return_to', location.pathname + location.search);
  }
  if (!desktop) {
    navigate(url.href);
    return url.href;
  }
  url.searchParams.set('desktop', '1');
  try {
    await bridge.invoke('open_in_browser', {url: url.href});
  } catch (error) {
    log.error?.('desktop open_in_browser failed; cannot complete sign-in', errorText(error));
    return null;
  }
  return url.href;
}

// The signed-in user, or null when there is none (the cloud refused the
// session). A cloud that does not answer within CLOUD_READ_MS (CLOUD_PATIENT_MS
// when the user asked to try again), or cannot be reached at all, fails
// instead: that is not a signed-out user.
export async function currentUser(api, {patient = false} = {}) {
  try {
    const reply =
        await api.get('/api/users/me/', {timeout: patient ? CLOUD_PATIENT_MS : CLOUD_READ_MS});
    return reply.data && reply.data.id ? reply.data : null;
  } catch (error) {
    if (cloudUnreachable(error)) throw error;
    return null;
  }
}

// The text the sign-in card shows when the desktop sent the user back with an
// error, or null.
export function signInError(search) {
  const params = new URLSearchParams(search);
  const error = params.get('error');
  if (error === null) return null;
  const description = params.get('error_description');
  return {
    title: 'Sign-in didn\'t complete',
    detail: description !== null ? description : `Please try again. (${error})`,
  };
}

// The login page's query after a sign-out the cloud did not confirm.
export const SIGNED_OUT_PARAM = 'signed_out';
export const SIGNED_OUT_UNCONFIRMED = 'unconfirmed';
export const SIGN_OUT_UNCONFIRMED_TEXT =
    'You are signed out on this computer. The server did not confirm the sign-out, so your session there may still be open.';
// After a sign-out the desktop could not record on disk (a full or read-only
// disk): it cleared the sign-in at once, before the server could be told.
export const SIGNED_OUT_UNRECORDED = 'unrecorded';
export const SIGN_OUT_UNRECORDED_TEXT =
    'You are signed out on this computer. Korvel could not save the sign-out on this computer (is its disk full?), so it removed the sign-in at once without telling the server: your session there may still be open.';

// Whether the page is the login page a sign-out led to: it then asks the
// cloud nothing before it shows the sign-in card.
export function signedOutNotice(search) {
  const value = new URLSearchParams(search).get(SIGNED_OUT_PARAM);
  if (value === SIGNED_OUT_UNCONFIRMED) return SIGN_OUT_UNCONFIRMED_TEXT;
  return value === SIGNED_OUT_UNRECORDED ? SIGN_OUT_UNRECORDED_TEXT : null;
}

// The cloud's end of the sign-out: the CSRF token, then the sign-out post,
// each with the read time limit. True when the cloud confirmed it.
async function cloudSignOut(api, log) {
  try {
    const csrf = await api.get(
        '/api/auth/get-csrf-token/', {validateStatus: () => true, timeout: CLOUD_READ_MS});
    const token = csrf?.data?.csrf_token;
    if (!token) throw new Error('CSRF token not found');
    await api.post(
        '/api/auth/sign-out/', {}, {headers: {'X-CSRFTOKEN': token}, timeout: CLOUD_READ_MS});
    return true;
  } catch (error) {
    log.warn?.('the server did not confirm the sign-out', errorText(error));
    return false;
  }
}

// The user's sign-out: the desktop's record that it began, the managed runner
// (the web sign-out waits for it), then the cloud session, then the web
// view's data, then the login page.
// The local part holds whether or not the cloud answers: on a shared machine
// with the network down, a user who signs out and leaves is signed out here.
// Once the cloud has not answered one call, it is asked nothing more.
export async function webSignOut({managed, api, bridge, replace, log = console}) {
  // Before any wait: the desktop keeps that a sign-out has begun, so a quit
  // while the cloud or the managed runner keeps it waiting still ends with
  // the web data cleared.
  // A record the disk refused: the desktop has cleared the web data at once,
  // the session cookie with it, so the server cannot be asked any more.
  let unrecorded = false;
  if (bridge) {
    try {
      const begun = await bridge.invoke('desktop_begin_sign_out', {});
      unrecorded = begun?.recorded === false;
    } catch (error) {
      log.warn?.('desktop_begin_sign_out failed', errorText(error));
    }
  }
  let confirmed = false;
  try {
    const answered = managed ? await managed.signOut() : true;
    confirmed = answered !== false && !unrecorded && await cloudSignOut(api, log);
  } catch (error) {
    log.warn?.('sign-out', errorText(error));
  }
  if (bridge) {
    try {
      await bridge.invoke('desktop_clear_web_data', {});
    } catch (error) {
      log.warn?.('desktop_clear_web_data failed', errorText(error));
    }
  }
  const why = unrecorded ? SIGNED_OUT_UNRECORDED : SIGNED_OUT_UNCONFIRMED;
  replace(confirmed ? '/login' : `/login?${SIGNED_OUT_PARAM}=${why}`);
}
