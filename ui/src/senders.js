// Small schedulers shared by the components: the latest-request rule, a coalescing sender for
// controls that fire faster than the simulator answers, tagged requests whose late replies are
// dropped, and the poll built on them that keeps one request in flight.

/**
 * Returns ask(): each call starts a new request and returns its check, a function that stays true
 * only while no later request has been started. A reply (or failure) is used only while its
 * request's check holds, so a slow older reply never replaces a newer one.
 */
export function latestRequest() {
  let newest = 0;
  return function ask() {
    newest += 1;
    const mine = newest;
    return () => mine === newest;
  };
}

/**
 * Returns push(fields): the fields are merged into a pending record (a later value of a field
 * replaces the earlier one) and sent with `send(fields)` one call at a time; whatever gathered
 * while a call was in flight goes out as one merged call after it. `onReply` and `onError` see
 * each outcome. push returns a promise that settles when everything pending has been sent.
 */
export function makeCoalescer(send, { onReply = () => {}, onError = () => {} } = {}) {
  let pending = null;
  let running = null;
  async function drain() {
    while (pending !== null) {
      const fields = pending;
      pending = null;
      try {
        onReply(await send(fields), fields);
      } catch (error) {
        onError(error, fields);
      }
    }
    running = null;
  }
  return function push(fields) {
    pending = { ...(pending ?? {}), ...fields };
    if (running === null) running = drain();
    return running;
  };
}

/**
 * Requests whose replies can arrive late: each is tagged with a sequence number and with the
 * epoch it was asked in, and its reply is dropped when a newer reply has been shown or when the
 * epoch moved on since (a scenario start or a restore in between makes every older reply stale).
 *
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

/**
 * Runs `request()` now and then every `intervalMs` through a tagged fetch: a tick that finds one
 * running is skipped, unless it has run for `staleAfterMs`, in which case a new one starts; a
 * reply never lands after a newer one. Failures go to `onError` and the next tick tries again.
 * `timers` defaults to the page's own. Returns a function that stops the poll.
 */
export function startPoll(request, onReply, {
  intervalMs, staleAfterMs = intervalMs * 4, onError = () => {}, immediate = true,
  timers = globalThis, now = () => performance.now(),
} = {}) {
  const fetch = makeTaggedFetch(request, onReply, { onError, staleAfterMs, clock: now });
  if (immediate) fetch.poll();
  const id = timers.setInterval(() => fetch.poll(), intervalMs);
  return () => timers.clearInterval(id);
}
