// Settings page: reads the desktop state through the shell's command bridge.
const status = document.getElementById("settings-status");

async function load() {
  if (!window.quillory) return;
  try {
    const state = await window.quillory.invoke("get_desktop_state", {});
    status.textContent = `当前服务商：${state.provider}`;
  } catch (error) {
    status.textContent = String(error);
  }
}

load();
