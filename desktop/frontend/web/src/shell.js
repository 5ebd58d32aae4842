// The one place that reads the desktop shell's page API. The shell's page
// script defines `__KORVEL__` on every page of the main window with the invoke
// function, the channel type and event listening, either flat or grouped as
// `core` (invoke, Channel) and `event` (listen). In a plain browser none of it
// exists and every desktop feature stays off.

export const SHELL_GLOBAL = '__KORVEL__';
export const NATIVE_HTTP_GLOBAL = '__KORVEL_NATIVE_HTTP__';

function pageGlobal(scope) {
  return scope ?? globalThis;
}

export function shellApi(scope) {
  const api = pageGlobal(scope)[SHELL_GLOBAL];
  return api && typeof api === 'object' ? api : null;
}

// Inside the desktop: the managed runner, local chat, the built-in agent and
// clearing web data at sign-out.
export function insideDesktop(scope) {
  return shellApi(scope) !== null;
}

// {invoke, Channel} of the shell, or null when it cannot carry commands.
function coreOf(scope) {
  const api = shellApi(scope);
  const core = api?.core ?? api;
  return core && typeof core.invoke === 'function' ? core : null;
}

function listenOf(scope) {
  const api = shellApi(scope);
  const events = api?.event ?? api;
  return events && typeof events.listen === 'function' ? events.listen.bind(events) : null;
}

// The sign-in buttons hand over to the user's browser only when the shell can
// carry a command.
export function desktopSignIn(scope) {
  return coreOf(scope) !== null;
}

// The native HTTP bridge serves the page when the shell announced its API
// origin and can carry commands. Made when a transport or stream is created,
// so a client created before the global exists keeps the web view's transport.
export function nativeHttp(scope) {
  const origin = pageGlobal(scope)[NATIVE_HTTP_GLOBAL];
  const core = coreOf(scope);
  if (typeof origin !== 'string' || core === null) return null;
  return {apiOrigin: origin, core};
}

// The bridge object that desktop features use: invoke a desktop command, and
// listen to a desktop event with a handler that gets the event's payload.
export function desktopBridge(scope) {
  const core = coreOf(scope);
  if (core === null) return null;
  const listen = listenOf(scope);
  return {
    invoke: (cmd, args) => core.invoke(cmd, args),
    listen: (name, handler) => {
      if (listen === null) {
        return Promise.reject(new Error('the desktop shell offers no event listening'));
      }
      return listen(name, (event) => handler(event?.payload));
    },
  };
}
