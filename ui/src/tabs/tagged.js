// Requests whose replies can arrive late: each is tagged with a sequence number and with the
// epoch it was asked in, and its reply is dropped when a newer reply has been shown or when the
// epoch moved on since (a scenario start or a restore in between makes every older reply stale).

/**
 * Returns {poll, now, invalidate}:
 * - poll() asks unless an earlier poll is still unanswered (for less than `staleAfterMs`): at
 *   most one poll in flight;
 * - now() asks at once, whatever is in flight;
 * - invalidate() moves to a new epoch: replies of every request asked before are dropped.
 * A fresh reply goes to `apply`, a fresh failure to `onError`; either makes older ones stale.
 */
export function makeTaggedFetch(fetch, apply, { onError = () => {}, staleAfterMs = 4000, clock = () => performance.now() } = {}) {
  let sequence = 0;
  let newestShown = 0;
  let epoch = 0;
  let pollSequence = 0;
  let pollSince = null;

  function ask(isPoll) {
    const mine = ++sequence;
    const askedIn = epoch;
    if (isPoll) {
      pollSequence = mine;
      pollSince = clock();
    }
    const fresh = () => askedIn === epoch && mine > newestShown;
    Promise.resolve()
      .then(fetch)
      .then(
        (reply) => {
          if (!fresh()) return;
          newestShown = mine;
          apply(reply);
        },
        (error) => {
          if (!fresh()) return;
          newestShown = mine;
          onError(error);
        },
      )
      .finally(() => {
        if (isPoll && pollSequence === mine) pollSince = null;
      });
  }

  return {
    poll() {
      if (pollSince !== null && clock() - pollSince < staleAfterMs) return false;
      ask(true);
      return true;
    },
    now() {
      ask(false);
    },
    invalidate() {
      epoch += 1;
    },
  };
}
