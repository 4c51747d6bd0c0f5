// A stand-in for the desktop shell's invoke bridge and the page's timers, for the pure modules
// under node: every call is recorded and answered by a handler, or held until the test settles it.

/**
 * Installs globalThis.invoke. `handlers` maps a command name to a function of the arguments whose
 * result (or thrown text) is the reply; a command without a handler is held: its call's
 * `resolve` and `reject` settle it later.
 */
export function installBridge(handlers = {}) {
  const calls = [];
  globalThis.invoke = (name, args) => new Promise((resolve, reject) => {
    const call = { name, args, resolve, reject };
    calls.push(call);
    const handler = handlers[name];
    if (handler) {
      try {
        resolve(handler(args));
      } catch (error) {
        reject(error);
      }
    }
  });
  return {
    calls,
    named: (name) => calls.filter((c) => c.name === name),
  };
}

/** Timers that run only when the test advances them. */
export function fakeTimers() {
  let now = 0;
  let nextId = 1;
  const pending = new Map();
  return {
    setTimeout(fn, ms) {
      const id = nextId;
      nextId += 1;
      pending.set(id, { at: now + ms, fn });
      return id;
    },
    clearTimeout(id) {
      pending.delete(id);
    },
    pendingCount: () => pending.size,
    /** Advances the clock by ms, running every timer that falls due, in order. */
    tick(ms) {
      const end = now + ms;
      for (;;) {
        let due = null;
        for (const [id, t] of pending) if (t.at <= end && (due === null || t.at < due[1].at)) due = [id, t];
        if (due === null) break;
        pending.delete(due[0]);
        now = due[1].at;
        due[1].fn();
      }
      now = end;
    },
  };
}

/** Lets every settled promise run its handlers. */
export function flush() {
  return new Promise((resolve) => { setImmediate(resolve); });
}
