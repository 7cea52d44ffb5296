// Two panes, each one human with a client of its own, on the channel given in the URL:
//   ?url=ws://HOST:PORT/ws&channel=network:ID&a=TOKEN&aName=NAME&b=TOKEN&bName=NAME
// (url2 gives the second pane another pod's URL.) scripts/dev prints such a URL.
import { PushClient } from '../client.js';

const params = new URLSearchParams(location.search);
const channel = params.get('channel') ?? '';
const humans = [
  { token: params.get('a'), name: params.get('aName') ?? 'first', url: params.get('url') },
  { token: params.get('b'), name: params.get('bName') ?? 'second', url: params.get('url2') ?? params.get('url') },
];

const panes = document.getElementById('panes');
if (!channel || humans.some((h) => !h.token || !h.url)) {
  document.getElementById('about').textContent =
    'Open the demo URL that scripts/dev prints: it names the channel, the pod and two tokens.';
} else {
  document.getElementById('about').textContent = `Channel ${channel}`;
  for (const h of humans) addPane(h);
}

/** @param {{token: string, name: string, url: string}} human */
function addPane(human) {
  const tpl = /** @type {HTMLTemplateElement} */ (document.getElementById('pane'));
  const pane = /** @type {HTMLElement} */ (tpl.content.firstElementChild.cloneNode(true));
  pane.dataset.human = human.name;
  pane.querySelector('.name').textContent = human.name;
  panes.append(pane);
  const state = pane.querySelector('.state');
  const presence = pane.querySelector('.presence');
  const log = pane.querySelector('.log');
  const present = pane.querySelector('.present');
  const notice = /** @type {HTMLElement} */ (pane.querySelector('.alert'));
  const form = pane.querySelector('form');
  const input = form.querySelector('input');
  const button = form.querySelector('button');

  const line = (cls, who, text) => {
    const li = document.createElement('li');
    li.className = cls;
    if (who) {
      const b = document.createElement('span');
      b.className = 'who';
      b.textContent = who;
      li.append(b);
    }
    li.append(text);
    log.append(li);
    log.scrollTop = log.scrollHeight;
    return li;
  };
  const setState = (s, title = '') => {
    state.textContent = s;
    state.className = `state ${s}`;
    state.title = title;
  };
  const seconds = (ms) => `${(ms / 1000).toFixed(1)} s`;

  // probe: a token the service refuses ends the retries instead of going on for ever.
  const client = new PushClient({ url: human.url, token: human.token, probe: true });
  client.on('open', ({ url }) => {
    setState('online');
    line('conn', '', `connected to ${url}`);
  });
  client.on('close', ({ code, reason, wasOpen }) => {
    // What was shown is no longer known to be true; the next "subscribed" replaces it.
    present.classList.add('stale');
    setState('offline');
    const why = reason ? `${code} ${reason}` : String(code);
    line('conn', '', wasOpen ? `connection lost (${why})` : `could not connect (${why})`);
  });
  client.on('reconnecting', ({ attempt, delay }) => {
    setState('offline', `retry in ${Math.round(delay)} ms`);
    line('conn', '', `reconnecting in ${seconds(delay)}${attempt ? ` (retry ${attempt})` : ''}`);
  });
  client.on('stopped', ({ reason, message }) => {
    setState('stopped');
    present.classList.add('stale');
    input.disabled = true;
    button.disabled = true;
    const text = stopText(reason, message);
    line('conn', '', `stopped: ${reason}`);
    const [before, after] = text.split('scripts/dev');
    const code = document.createElement('code');
    code.textContent = 'scripts/dev';
    notice.replaceChildren(before, ...(after === undefined ? [] : [code, after]));
    notice.hidden = false;
  });
  client.on('presence', ({ presence: set }) => {
    present.classList.remove('stale');
    presence.replaceChildren(...[...set].sort().map((id) => {
      const li = document.createElement('li');
      li.textContent = id;
      return li;
    }));
  });
  client.on('join', ({ humanId }) => line('note', '', `${humanId} joined`));
  client.on('leave', ({ humanId }) => line('note', '', `${humanId} left`));
  client.on('message', ({ humanId, payload }) => {
    const text = payload && typeof payload === 'object' && 'text' in payload
      ? String(payload.text) : JSON.stringify(payload);
    line('theirs', humanId, text);
  });
  client.on('error', ({ message }) => line('note', '', `error: ${message}`));

  form.addEventListener('submit', (ev) => {
    ev.preventDefault();
    const text = input.value.trim();
    if (!text) return;
    // Shown at once; while offline it waits in the client's queue, marked until it is sent.
    const li = line('mine pending', `${human.name} (you)`, text);
    const mark = document.createElement('span');
    mark.className = 'mark';
    mark.textContent = 'pending';
    li.append(mark);
    client.publish(channel, { text }).then(
      () => {
        li.classList.remove('pending');
        mark.remove();
      },
      (e) => {
        li.classList.replace('pending', 'failed');
        mark.textContent = `not sent: ${e.message}`;
      },
    );
    input.value = '';
  });

  setState('connecting');
  client.connect();
  client.subscribe(channel).catch((e) => {
    if (client.state !== 'stopped') line('note', '', `subscribe failed: ${e.message}`); // else the notice says it
  });
}

/** @param {string} reason @param {string | undefined} message */
function stopText(reason, message) {
  const fresh = 'Run scripts/dev again and open the link it prints for fresh tokens.';
  switch (reason) {
    case 'unauthorized':
      return `The service refused this pane's token, so it stopped trying. ${fresh}`;
    case 'revoked':
      return `The service ended this pane's session (${message || 'revoked'}). ${fresh}`;
    case 'refused':
      return `Could not connect: ${message || 'the connection was refused'}.`;
    default:
      return `Stopped (${reason}).`;
  }
}
