// Stands in for the web UI until it is built: shows what the program says
// about itself, through the shell's bridge.
const shell = window.__TOVRELANDA__;
const facts = document.getElementById('facts');
if (!shell) {
  facts.textContent = 'Open this page in the Tovrelanda window.';
} else {
  Promise.all([shell.invoke('app_version'), shell.invoke('host_platform')])
    .then(([version, platform]) => { facts.textContent = `Version ${version} on ${platform}`; })
    .catch((e) => { facts.textContent = typeof e === 'string' ? e : e.message; });
}
