// Which view a path of the app's origin shows. The window starts on
// "/index.html", the page's own file: that is the home page, never a
// workspace of that name.

const RESERVED = new Set(['sign-in', 'login', 'signin', 'home']);
const HOME_FILES = new Set(['index.html']);

export function route(pathname) {
  const parts = pathname.split('/').filter(Boolean).map((p) => {
    try {
      return decodeURIComponent(p);
    } catch {
      return p;
    }
  });
  if (parts.length === 0 || RESERVED.has(parts[0])) return {name: 'home'};
  if (parts.length === 1 && HOME_FILES.has(parts[0])) return {name: 'home'};
  const workspace = parts[0];
  let rest = parts.slice(1);
  let project = '';
  if (rest[0] === 'projects' && rest[1]) {
    project = rest[1];
    rest = rest.slice(2);
  }
  if (rest[0] === 'runners' && rest[1] === 'chat' && rest[2]) {
    return {name: 'chat', workspace, project, runner: rest[2]};
  }
  return {name: 'workspace', workspace, project};
}
