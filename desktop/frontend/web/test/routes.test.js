import assert from 'node:assert/strict';
import {test} from 'node:test';

import {route} from '../src/routes.js';

test('the start page and the reserved paths are home', () => {
  for (const path of ['/', '', '/index.html', '/index.html/', '/sign-in', '/home', '/login?x=1']) {
    assert.deepEqual(route(path.split('?')[0]), {name: 'home'}, path);
  }
});

test('workspaces, projects and chats', () => {
  const cases = [
    ['/acme', {name: 'workspace', workspace: 'acme', project: ''}],
    ['/acme/projects/ENG', {name: 'workspace', workspace: 'acme', project: 'ENG'}],
    ['/acme/index.html', {name: 'workspace', workspace: 'acme', project: ''}],
    ['/acme/projects/ENG/runners/chat/korvel-builtin',
     {name: 'chat', workspace: 'acme', project: 'ENG', runner: 'korvel-builtin'}],
    ['/a%20b', {name: 'workspace', workspace: 'a b', project: ''}],
  ];
  for (const [path, want] of cases) assert.deepEqual(route(path), want, path);
});
