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
  const form = pane.querySelector('form');
  const input = form.querySelector('input');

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
  };
  const setState = (s, title = '') => {
    state.textContent = s;
    state.className = `state ${s}`;
    state.title = title;
  };

  const client = new PushClient({ url: human.url, token: human.token });
  client.on('open', () => setState('open'));
  client.on('reconnecting', ({ delay }) => setState('waiting', `retry in ${Math.round(delay)} ms`));
  client.on('stopped', ({ reason }) => {
    setState('stopped');
    line('note', '', reason === 'refused'
      ? 'the service refused the token or could not be reached'
      : `stopped: ${reason}`);
  });
  client.on('presence', ({ presence: set }) => {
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
    client.publish(channel, { text }).then(
      () => line('mine', `${human.name} (you)`, text),
      (e) => line('note', '', `not sent: ${e.message}`),
    );
    input.value = '';
  });

  setState('connecting');
  client.connect();
  client.subscribe(channel).catch((e) => line('note', '', `subscribe failed: ${e.message}`));
}
