// The page's first script: it tells the back end at once, then draws a little.
'use strict';
window.pelnix.invoke('first_script', {}).then(() => {
  document.getElementById('status').textContent = 'Ready';
});
const list = document.getElementById('list');
for (let i = 0; i < 200; i++) {
  const item = document.createElement('li');
  item.textContent = 'Conversation ' + (i + 1);
  list.appendChild(item);
}
