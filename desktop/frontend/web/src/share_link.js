// Links copied for sharing point at the web client, not at the page's own
// origin: inside the desktop that origin is the app's and opens nothing
// anywhere else.

export function shareableLink(path, webBase) {
  if (!webBase) throw new Error('VITE_WEB_BASE_URL is required to create a shareable desktop link');
  let base;
  try {
    base = new URL(webBase);
  } catch {
    throw new Error('VITE_WEB_BASE_URL must use http or https');
  }
  if (base.protocol !== 'http:' && base.protocol !== 'https:') {
    throw new Error('VITE_WEB_BASE_URL must use http or https');
  }
  return new URL(path, base).href;
}
