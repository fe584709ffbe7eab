// Drives the shell from inside the page: reports what it sees through the test back end's
// "report" command and acts on "test-action" events sent by the test harness.
'use strict';

const report = (what, detail) => window.pelnix.invoke('report', Object.assign({ what }, detail));
const outcome = (promise) => promise.then(
  (value) => ({ ok: value }),
  (error) => ({ error: typeof error === 'string' || (error && typeof error === 'object') ? error : String(error) }));
const loadToken = Math.random().toString(36).slice(2);

const actions = {
  async 'round-trip'() {
    const bytes = new Uint8Array([0, 1, 2, 250, 255]);
    report('round-trip', {
      ping: await outcome(window.pelnix.invoke('ping')),
      echo: await outcome(window.pelnix.invoke('echo', { text: 'grüße "quoted"', n: 3, skipped: undefined })),
      noArgs: await outcome(window.pelnix.invoke('echo')),
      fail: await outcome(window.pelnix.invoke('fail', {})),
      preferences: await outcome(window.pelnix.invoke('preferences')),
      badArgument: await outcome(window.pelnix.invoke('set_close_action', { action: 'sideways' })),
      unknown: await outcome(window.pelnix.invoke('Ping', {})),
      raw: await outcome(window.pelnix.invokeRaw('echo_raw', bytes, { 'pelnix-conversation': 'c-1' })),
      rawUnknown: await outcome(window.pelnix.invokeRaw('no_such_command', new Uint8Array([1]))),
    });
  },
  async 'invoke'({ name, args }) {
    report('invoked', { name, result: await outcome(window.pelnix.invoke(name, args)) });
  },
  async 'invoke-raw'({ name, bytes, headers }) {
    report('invoked-raw', { name, result: await outcome(window.pelnix.invokeRaw(name, new Uint8Array(bytes), headers)) });
  },
  async 'navigate'({ url }) {
    window.location.href = url;
    report('navigate-asked', { url });
  },
  async 'submit-form'({ url }) {
    const form = document.createElement('form');
    form.method = 'POST';
    form.action = url;
    document.body.append(form);
    document.addEventListener('securitypolicyviolation', (e) => {
      report('submit-form', { directive: e.effectiveDirective });
    }, { once: true });
    form.submit();
  },
  async 'open-window'({ url }) {
    const opened = window.open(url);
    report('open-window', { opened: opened !== null });
  },
  async 'fetch'({ url }) {
    report('fetch', { url, result: await outcome(fetch(url).then((r) => r.status)) });
  },
  async 'still-here'() {
    report('still-here', { href: window.location.href, token: loadToken });
  },
  async 'media'({ src }) {
    const image = document.getElementById('media');
    const loaded = await new Promise((resolve) => {
      image.onload = () => resolve(true);
      image.onerror = () => resolve(false);
      image.src = src;
    });
    report('media', { src, loaded });
  },
  async 'open-other'() {
    await window.pelnix.invoke('open_other');
  },
};

for (const name of ['attachment-drop', 'attachment-drop-error', 'attachment-drag', 'choose-close-action']) {
  window.pelnix.listen(name, (payload) => report('event', { event: name, payload }));
}
window.pelnix.listen('test-action', (payload) => {
  const action = actions[payload.do];
  if (action) action(payload).catch((error) => report('action-failed', { do: payload.do, error: String(error) }));
});

document.querySelector('[data-test=ping]').addEventListener('click', async () => {
  const answer = await outcome(window.pelnix.invoke('ping'));
  document.getElementById('answer').textContent = JSON.stringify(answer);
});

report('loaded', { window: window.pelnix.window, href: window.location.href, token: loadToken });
