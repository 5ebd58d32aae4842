// Where the chat's message list is scrolled after the page draws it again.
// A chat opens at its newest message and follows new ones while the reader
// is at the end; a reader who scrolled up stays where they were, also when
// older messages are put in above them.

// Within this many pixels of the end counts as being at the end.
export const END_SLACK_PX = 8;

// before: the list as it was ({session, firstSeq, scrollTop, scrollHeight,
// clientHeight}), or null on its first draw; after: the new list's
// {session, firstSeq, scrollHeight, clientHeight}. Returns its scrollTop.
export function listScrollTop(before, after) {
  const end = Math.max(0, after.scrollHeight - after.clientHeight);
  if (!before || before.session !== after.session) return end;
  const fromEnd = before.scrollHeight - before.scrollTop - before.clientHeight;
  if (fromEnd <= END_SLACK_PX) return end;
  const olderAbove =
      before.firstSeq !== null && after.firstSeq !== null && after.firstSeq < before.firstSeq;
  // Older messages above: the same message stays in view, so the distance
  // from the end is kept.
  if (olderAbove) return Math.max(0, after.scrollHeight - before.scrollHeight + before.scrollTop);
  return Math.min(before.scrollTop, end);
}
