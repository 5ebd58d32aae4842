import assert from 'node:assert/strict';
import {test} from 'node:test';

import {shareableLink} from '../src/share_link.js';

test('shared links are absolute on the web client\'s base', () => {
  assert.equal(
      shareableLink('/acme/browse/ACM-12/', 'https://web.example.test'),
      'https://web.example.test/acme/browse/ACM-12/');
  assert.equal(shareableLink('/acme/', 'http://localhost:3000/'), 'http://localhost:3000/acme/');
  for (const [base, message] of [
           ['', 'VITE_WEB_BASE_URL is required to create a shareable desktop link'],
           [undefined, 'VITE_WEB_BASE_URL is required to create a shareable desktop link'],
           ['korvel://app', 'VITE_WEB_BASE_URL must use http or https'],
           ['ftp://files.example.test', 'VITE_WEB_BASE_URL must use http or https'],
           ['not a url', 'VITE_WEB_BASE_URL must use http or https'],
  ]) {
    assert.throws(() => shareableLink('/acme/', base), {message}, String(base));
  }
});
