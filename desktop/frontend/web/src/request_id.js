// Request ids of the native bridge: unique within the page; the desktop only
// uses them to find the request to cancel.

let counter = 0;

export function nextRequestId(now = Date.now(), random = Math.random()) {
  counter += 1;
  return `${now.toString(36)}-${counter.toString(36)}-${random.toString(36).slice(2)}`;
}
