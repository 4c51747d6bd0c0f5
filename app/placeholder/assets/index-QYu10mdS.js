// Placeholder page script: shows the remote-control status line through the bridge.
const show = (text) => { document.getElementById('grpc').textContent = text; };
window.invoke('grpc_status').then(show, show);
