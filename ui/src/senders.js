// Small schedulers shared by the components: the latest-request rule, a coalescing sender for
// controls that fire faster than the simulator answers, and a poll that keeps one request in
// flight and drops stale replies.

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
 * Runs `request()` now and then every `intervalMs`, with at most one request in flight: a tick
 * that finds one running is skipped, unless it has run for `staleAfterMs`, in which case a new one
 * starts and the old one's reply is dropped. Only the reply of the newest request reaches
 * `onReply`; failures go to `onError` and the next tick tries again. `timers` defaults to the
 * page's own. Returns a function that stops the poll.
 */
export function startPoll(request, onReply, {
  intervalMs, staleAfterMs = intervalMs * 4, onError = () => {}, immediate = true,
  timers = globalThis, now = () => performance.now(),
} = {}) {
  let sequence = 0;
  let busySince = null;
  function tick() {
    if (busySince !== null && now() - busySince < staleAfterMs) return;
    const mine = ++sequence;
    busySince = now();
    Promise.resolve()
      .then(request)
      .then(
        (reply) => { if (mine === sequence) onReply(reply); },
        (error) => { if (mine === sequence) onError(error); },
      )
      .finally(() => { if (mine === sequence) busySince = null; });
  }
  if (immediate) tick();
  const id = timers.setInterval(tick, intervalMs);
  return () => timers.clearInterval(id);
}
