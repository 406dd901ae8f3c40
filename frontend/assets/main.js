// Fetches the fixture data and shows it on the page, then tells the core the page is up and
// keeps telling it, as a real front end does: a main page that never says so is reloaded by the
// boot watchdog, and one that falls silent or leaves the health pings unanswered is taken for hung.
const app = document.getElementById('app');
const shell = window.__TESSARY_SHELL__;

shell?.event.listen('tessary://ping', ({payload}) => {
  shell.invoke('ui_pong', {nonce: Number(payload)}).catch(() => {});
});

const heartbeat = () => {
  const visible = document.visibilityState === 'visible';
  shell?.invoke('ui_heartbeat', {visible}).catch(() => {});
};

fetch('/assets/data.json').then((response) => response.json()).then((data) => {
  app.textContent = `${data.greeting} (${data.items.length} items)`;
  app.dataset.ready = 'done';
  shell?.invoke('boot_stage', {stage: 'mounted'}).catch(() => {});
  setInterval(heartbeat, 5000);
  document.addEventListener('visibilitychange', heartbeat);
});
